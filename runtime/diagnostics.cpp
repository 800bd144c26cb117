// diagnostics.cpp - the runtime core's reports (see diagnostics.h).
#include "runtime/diagnostics.h"

#include <cstdarg>
#include <cstdio>

#include "conveyor_plc.h"

namespace plc::diagnostics {

namespace {

// Gives stdout for log too, so both callers branch off the log sink before they ask for a stream.
std::FILE *stream_of(sink where) { return where == sink::standard_error ? stderr : stdout; }

}  // namespace

void report(sink where, uint8_t level, const char *text, uint32_t size) {
    if (where == sink::log) {
        LogMessage(level, text, size);
        return;
    }
    std::FILE *out = stream_of(where);
    // Written by count, so text needs no terminating zero; level plays no part on a stream.
    std::fwrite(text, 1, size, out);
    std::fflush(out);
}

void reportf(sink where, uint8_t level, const char *format, ...) {
    std::va_list args;
    va_start(args, format);
    if (where == sink::log) {
        char text[256];
        const int n = std::vsnprintf(text, sizeof text, format, args);
        if (n >= 0) {
            // vsnprintf returns the uncut length: for 300 characters n is 300, but text holds 255
            // and a zero, so size becomes 255.
            const uint32_t size = n < static_cast<int>(sizeof text) ? static_cast<uint32_t>(n) : sizeof text - 1;
            LogMessage(level, text, size);
        }
    } else {
        std::FILE *out = stream_of(where);
        std::vfprintf(out, format, args);
        std::fflush(out);
    }
    va_end(args);
}

}  // namespace plc::diagnostics
