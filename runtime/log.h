// log.h - what the log offers beyond its exports (LogMessage, GetLogCount,
// GetLogMessage, ResetLogCount, whose contracts are in conveyor_plc.h): the
// seam through which tests hold a writer between its reservation and its
// copy.
#pragma once

#include <cstdint>

namespace plc::log::testing {

// Where a writer is when it calls the hook.
enum class stage {
    reserved,  // the message has its number and its place, nothing is checked or written yet
    writing,   // its record was found still held, and its first store comes next
};

// Called by LogMessage on the writer's own thread at each stage, with the
// level and the message's number. A hook may block (to freeze the writer
// there); the writer then resumes where it stopped. Null (the default)
// removes it. Any thread may set it; a writer reads it once per message.
using writer_hook = void (*)(uint8_t level, uint32_t number, stage at);
void set_writer_hook(writer_hook hook);

}  // namespace plc::log::testing
