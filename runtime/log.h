// log.h - what the log offers beyond its exports (LogMessage, GetLogCount,
// GetLogMessage, ResetLogCount, whose contracts are in conveyor_plc.h): the
// seam through which tests hold a writer between its reservation and its
// copy.
#pragma once

#include <cstdint>

namespace plc::log::testing {

// Called by LogMessage on the writer's own thread, after the message has its
// number and its place in the ring and before any of its bytes are written,
// with the level and that number. A hook may block (to freeze the writer
// there); the writer then resumes where it stopped. Null (the default)
// removes it. Any thread may set it; a writer reads it once per message.
using reserved_hook = void (*)(uint8_t level, uint32_t number);
void set_reserved_hook(reserved_hook hook);

}  // namespace plc::log::testing
