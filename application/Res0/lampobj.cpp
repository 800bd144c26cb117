// lampobj.cpp - LAMPOBJ, the lamps: steady while a drive runs, flashing while
// it is requested but inhibited, dark without a request. The flashing comes
// from a free-running blinker: an on-delay timer of 1 s that restarts itself
// gives a one-scan PULSE, and a toggle on PULSE gives BLINK. The timer is the
// standard TON block, carried out in place, member by member.
#include "application/Config0/config0.h"
#include "conveyor_plc.h"
#include "iec/cells.h"
#include "application/Res0/programs.h"
#include "runtime/plc_runtime.h"

extern "C" {

// The timer's members are set one by one because the body carries the block out in place. PHASE 0
// and LAST_IN FALSE make the first scan with IN TRUE count as a rising edge.
void LAMPOBJ_init__(LAMPOBJ *data__, IEC_BOOL retain) {
    iec::bind(data__->G_SIO, __GET_GLOBAL_G_SIO(), retain);
    iec::bind(data__->G_SCNV, __GET_GLOBAL_G_SCNV(), retain);
    iec::init(data__->PULSE, iec::FALSE, retain);
    iec::init(data__->BLINK_TIMER.EN, iec::TRUE, retain);
    iec::init(data__->BLINK_TIMER.ENO, iec::TRUE, retain);
    iec::init(data__->BLINK_TIMER.IN, iec::FALSE, retain);
    iec::init(data__->BLINK_TIMER.PT, IEC_TIME{0, 0}, retain);
    iec::init(data__->BLINK_TIMER.Q, iec::FALSE, retain);
    iec::init(data__->BLINK_TIMER.ET, IEC_TIME{0, 0}, retain);
    iec::init(data__->BLINK_TIMER.PHASE, IEC_SINT{0}, retain);
    iec::init(data__->BLINK_TIMER.LAST_IN, iec::FALSE, retain);
    iec::init(data__->BLINK_TIMER.T_NOW, IEC_TIME{0, 0}, retain);
    iec::init(data__->BLINK_TIMER.T_START, IEC_TIME{0, 0}, retain);
    iec::init(data__->BLINK, iec::FALSE, retain);
    iec::init(data__->BLINK_RESET, iec::FALSE, retain);
}

}  // extern "C"

template <class P>
void res0::LAMPOBJ_body(LAMPOBJ *data__) {
    decltype(auto) G_SIO = iec::view<P>(data__->G_SIO);
    decltype(auto) G_SCNV = iec::view<P>(data__->G_SCNV);
    // PULSE still holds the value of the previous scan here. A pulse thus takes IN away for one
    // scan, which resets the timer, and the scan after that starts it again.
    iec::set<P>(data__->BLINK_TIMER.IN, [&] { return iec::boolean(!data__->PULSE.value); });
    iec::set<P>(data__->BLINK_TIMER.PT, [] { return iec::seconds(1); });

    // BLINK_TIMER(IN, PT): with EN FALSE only ENO changes.
    if (iec::enter_block<P>(data__->BLINK_TIMER)) {
        iec::set<P>(data__->BLINK_TIMER.T_NOW, [] { return plc::current_time(); });
        // PHASE is 0 when idle, 1 while timing and 2 when elapsed. If the clock moves 20 ms per
        // scan and timing starts in scan 0, Q comes on in scan 50, the reset is scan 51 and the
        // next start scan 52, so pulses are 52 scans or 1.04 s apart.
        if (data__->BLINK_TIMER.PHASE.value == 0 && !data__->BLINK_TIMER.LAST_IN.value &&
            data__->BLINK_TIMER.IN.value) {
            iec::set<P>(data__->BLINK_TIMER.PHASE, [] { return IEC_SINT{1}; });
            iec::set<P>(data__->BLINK_TIMER.Q, [] { return iec::FALSE; });
            iec::set<P>(data__->BLINK_TIMER.T_START, [&] { return data__->BLINK_TIMER.T_NOW.value; });
        } else if (!data__->BLINK_TIMER.IN.value) {
            iec::set<P>(data__->BLINK_TIMER.ET, [] { return IEC_TIME{0, 0}; });
            iec::set<P>(data__->BLINK_TIMER.Q, [] { return iec::FALSE; });
            iec::set<P>(data__->BLINK_TIMER.PHASE, [] { return IEC_SINT{0}; });
        } else if (data__->BLINK_TIMER.PHASE.value == 1) {
            // Elapsed once T_START + PT <= T_NOW, so reaching the limit exactly counts.
            if (iec::le_time(iec::TRUE, nullptr,
                             iec::time_add(data__->BLINK_TIMER.T_START.value, data__->BLINK_TIMER.PT.value),
                             data__->BLINK_TIMER.T_NOW.value)) {
                iec::set<P>(data__->BLINK_TIMER.PHASE, [] { return IEC_SINT{2}; });
                iec::set<P>(data__->BLINK_TIMER.Q, [] { return iec::TRUE; });
                // ET is set to PT and not to the measured time, so a late scan does not show more
                // than the preset.
                iec::set<P>(data__->BLINK_TIMER.ET, [&] { return data__->BLINK_TIMER.PT.value; });
            } else {
                iec::set<P>(data__->BLINK_TIMER.ET, [&] {
                    return iec::time_sub(data__->BLINK_TIMER.T_NOW.value, data__->BLINK_TIMER.T_START.value);
                });
            }
        }
        // Must come after the edge test above, which needs the IN of the previous scan.
        iec::set<P>(data__->BLINK_TIMER.LAST_IN, [&] { return data__->BLINK_TIMER.IN.value; });
    }

    iec::set<P>(data__->PULSE, [&] { return data__->BLINK_TIMER.Q.value; });
    // BLINK_RESET has to be taken from the old BLINK before the next step changes it. On a pulse,
    // BLINK FALSE gives reset FALSE and BLINK TRUE; BLINK TRUE gives reset TRUE and BLINK FALSE.
    // Without a pulse BLINK keeps its value.
    iec::set<P>(data__->BLINK_RESET, [&] { return iec::boolean(data__->BLINK.value && data__->PULSE.value); });
    iec::set<P>(data__->BLINK, [&] {
        return iec::boolean(!data__->BLINK_RESET.value && (data__->BLINK.value || data__->PULSE.value));
    });
    // Requests and inhibits are those CONVEROBJ wrote earlier in this cycle. With RUN_REQ_1 and
    // INHIBIT_1 both TRUE the lamp equals BLINK; with INHIBIT_1 FALSE it is on whatever BLINK is.
    iec::set<P>(G_SIO, config0::IS_GLOBAL_G_SIO_FORCED, &IO_IMAGE::DO_02, [&] {
        return iec::boolean(iec::get<P>(G_SCNV, &CONVEYOR_STATE::RUN_REQ_1) &&
                            (data__->BLINK.value || !iec::get<P>(G_SCNV, &CONVEYOR_STATE::INHIBIT_1)));
    });
    // Uses the same BLINK as the first lamp, so two inhibited drives flash in step.
    iec::set<P>(G_SIO, config0::IS_GLOBAL_G_SIO_FORCED, &IO_IMAGE::DO_03, [&] {
        return iec::boolean(iec::get<P>(G_SCNV, &CONVEYOR_STATE::RUN_REQ_2) &&
                            (data__->BLINK.value || !iec::get<P>(G_SCNV, &CONVEYOR_STATE::INHIBIT_2)));
    });
}
template void res0::LAMPOBJ_body<iec::checked>(LAMPOBJ *);
template void res0::LAMPOBJ_body<iec::unforced>(LAMPOBJ *);

extern "C" {

void LAMPOBJ_body__(LAMPOBJ *data__) { res0::LAMPOBJ_body<iec::checked>(data__); }

}  // extern "C"
