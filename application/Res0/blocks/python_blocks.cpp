// python_blocks.cpp - PYTHON_EVAL, PYTHON_POLL and PYTHON_GEAR: function
// blocks through which a program has the host evaluate Python text. The
// exchange itself is the bridge's __PythonEvalFB.
#include "conveyor_plc.h"
#include "iec/cells.h"
#include "python/py_ext.h"

using iec::FALSE;
using iec::TRUE;

namespace {

// PYTHON_EVAL and PYTHON_POLL both hand their data pointer here without a cast, so PYTHON_POLL
// must stay usable as a PYTHON_EVAL. PYTHON_GEAR gets here as well, through the init of its nested
// EVALUATOR, so each of the three blocks is noted with the bridge.
void evaluation_block_init(PYTHON_EVAL *data__, IEC_BOOL retain) {
    // From now on the cycles take the Python lock for the exchange.
    plc::python::note_block();
    iec::init(data__->EN, TRUE, retain);
    iec::init(data__->ENO, TRUE, retain);
    iec::init(data__->TRIGGER, FALSE, retain);
    iec::init(data__->COMMAND, iec::empty_string(), retain);
    iec::init(data__->DONE, FALSE, retain);
    iec::init(data__->REPLY, iec::empty_string(), retain);
    iec::init(data__->REQUEST_STATE, IEC_DINT{0}, retain);
    iec::init(data__->TRANSFER, iec::empty_string(), retain);
    iec::init(data__->CAPTURED, iec::empty_string(), retain);
    iec::init(data__->TRIGGER_LAST, FALSE, retain);
    iec::init(data__->ARMED, FALSE, retain);
}

}  // namespace

extern "C" {

void PYTHON_EVAL_init__(PYTHON_EVAL *data__, IEC_BOOL retain) {
    evaluation_block_init(data__, retain);
}

void PYTHON_EVAL_body__(PYTHON_EVAL *data__) {
    if (!iec::enter_block(*data__)) return;
    __PythonEvalFB(0, data__);
}

void PYTHON_POLL_init__(PYTHON_POLL *data__, IEC_BOOL retain) {
    evaluation_block_init(data__, retain);
}

// Differs from PYTHON_EVAL_body__ only in the first argument to the bridge, 1 instead of 0; the
// enable test and the record are the same.
void PYTHON_POLL_body__(PYTHON_POLL *data__) {
    if (!iec::enter_block(*data__)) return;
    __PythonEvalFB(1, data__);
}

void PYTHON_GEAR_init__(PYTHON_GEAR *data__, IEC_BOOL retain) {
    iec::init(data__->EN, TRUE, retain);
    iec::init(data__->ENO, TRUE, retain);
    iec::init(data__->PERIOD, IEC_UINT{0}, retain);
    iec::init(data__->TRIGGER, FALSE, retain);
    iec::init(data__->COMMAND, iec::empty_string(), retain);
    iec::init(data__->DONE, FALSE, retain);
    iec::init(data__->REPLY, iec::empty_string(), retain);
    PYTHON_EVAL_init__(&data__->EVALUATOR, retain);
    iec::init(data__->COUNTER, IEC_UINT{0}, retain);
    iec::init(data__->NEXT_COUNT, IEC_UINT{0}, retain);
    iec::init(data__->AT_PERIOD, FALSE, retain);
    iec::init(data__->NEW_COUNT, IEC_UINT{0}, retain);
    iec::init(data__->FIRE, FALSE, retain);
}

void PYTHON_GEAR_body__(PYTHON_GEAR *data__) {
    if (!iec::enter_block(*data__)) return;
    // COUNTER counts enabled calls and returns to 0 on the call where the count reaches PERIOD.
    // With PERIOD 3 and COUNTER 0, three calls give NEXT_COUNT 1, 2, 3 and leave COUNTER at 1, 2,
    // 0, so AT_PERIOD is TRUE on the third.
    iec::set(data__->NEXT_COUNT, [&] {
        return ADD__UINT__UINT(TRUE, nullptr, 2, data__->COUNTER.value, IEC_UINT{1});
    });
    iec::set(data__->AT_PERIOD, [&] {
        return EQ__BOOL__UINT(TRUE, nullptr, 2, data__->PERIOD.value, data__->NEXT_COUNT.value);
    });
    iec::set(data__->NEW_COUNT, [&] {
        return data__->AT_PERIOD.value ? IEC_UINT{0} : data__->NEXT_COUNT.value;
    });
    iec::set(data__->COUNTER, [&] { return data__->NEW_COUNT.value; });
    // The count runs on whatever TRIGGER is; TRIGGER matters only on the call that ends a period.
    iec::set(data__->FIRE, [&] {
        return AND__BOOL__BOOL(TRUE, nullptr, 2, data__->AT_PERIOD.value, data__->TRIGGER.value);
    });
    // The nested block runs on every enabled call, also with FIRE FALSE, so it sees its trigger
    // fall again. Its inputs must be set before the call and its results copied out after it.
    iec::set(data__->EVALUATOR.TRIGGER, [&] { return data__->FIRE.value; });
    iec::set(data__->EVALUATOR.COMMAND, [&] { return iec::copy(data__->COMMAND.value); });
    PYTHON_EVAL_body__(&data__->EVALUATOR);
    iec::set(data__->DONE, [&] { return data__->EVALUATOR.DONE.value; });
    iec::set(data__->REPLY, [&] { return iec::copy(data__->EVALUATOR.REPLY.value); });
}

}  // extern "C"
