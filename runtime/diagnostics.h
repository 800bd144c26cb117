// diagnostics.h - the one way the runtime core reports: its lifecycle's
// failures and the retain store's size on standard output, the retain
// store's failed creation on standard error (texts a host reads, so they
// keep their words and their stream), and failures inside the running
// system in the log.
#pragma once

#include <cstdint>

namespace plc::diagnostics {

enum class sink : uint8_t {
    standard_output,  // flushed at once
    standard_error,   // flushed at once
    log,              // at the level given, stamped as LogMessage stamps
};

// size bytes of text, as they are (a log message keeps a terminating zero
// when size counts it). Never allocates; the log never waits. Any thread,
// also the scan thread, which formats its own text beforehand.
void report(sink where, uint8_t level, const char *text, uint32_t size);

// A printf-style report to standard output or standard error, at any
// length; to the log, cut to 255 bytes. Host threads only: it formats with
// the C library.
#if defined(__GNUC__)
__attribute__((format(printf, 3, 4)))
#endif
void reportf(sink where, uint8_t level, const char *format, ...);

}  // namespace plc::diagnostics
