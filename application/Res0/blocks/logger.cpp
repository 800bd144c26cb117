// logger.cpp - LOGGER: logs the text of its MESSAGE at LOG_LEVEL on each
// rising edge of TRIGGER.
#include <cstdint>

#include "conveyor_plc.h"
#include "iec/cells.h"

using iec::FALSE;
using iec::TRUE;

namespace {

// The size passed to the log: the length byte widened with its sign, so a
// negative length becomes a size that the log refuses as too big. A length
// above the 126 characters that the text holds is taken as 126, so the log
// never reads past the text.
uint32_t message_size(const IEC_STRING &s) {
    const int32_t length = s.len > PLC_STRING_MAX ? PLC_STRING_MAX : s.len;
    return static_cast<uint32_t>(length);
}

// The log level: LOG_LEVEL when it names one of the four levels, otherwise
// the highest, 3, so that a message with a bad level is kept, not dropped.
uint8_t log_level(IEC_DINT level) { return level >= 0 && level <= 3 ? static_cast<uint8_t>(level) : 3; }

}  // namespace

extern "C" {

void LOGGER_init__(LOGGER *data__, IEC_BOOL retain) {
    iec::init(data__->EN, TRUE, retain);
    iec::init(data__->ENO, TRUE, retain);
    iec::init(data__->TRIGGER, FALSE, retain);
    iec::init(data__->MESSAGE, iec::empty_string(), retain);
    iec::init(data__->LOG_LEVEL, IEC_DINT{2}, retain);
    iec::init(data__->TRIGGER_LAST, FALSE, retain);
}

void LOGGER_body__(LOGGER *data__) {
    if (!iec::enter_block(*data__)) return;
    if (data__->TRIGGER.value && !data__->TRIGGER_LAST.value) {
        LogMessage(log_level(data__->LOG_LEVEL.value), data__->MESSAGE.value.body,
                   message_size(data__->MESSAGE.value));
    }
    iec::set(data__->TRIGGER_LAST, [&] { return data__->TRIGGER.value; });
}

}  // extern "C"
