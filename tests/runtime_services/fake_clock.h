// fake_clock.h - a settable wall clock for the runtime services' suites.
#pragma once

#include <atomic>
#include <cstdint>

#include "conveyor_plc.h"
#include "platform/platform.h"

namespace fake_clock {

// Milliseconds since 1970-01-01 UTC that the wall clock reports.
inline std::atomic<int64_t> now_ms{0};

inline plat::wall_time read() {
    const int64_t ms = now_ms.load();
    return plat::wall_time{ms / 1000, static_cast<uint16_t>(ms % 1000), 0, 0};
}

inline void install(int64_t ms) {
    now_ms.store(ms);
    plat::testing::set_wall_clock(&read);
}
inline void advance(int64_t ms) { now_ms.fetch_add(ms); }
inline void uninstall() { plat::testing::set_wall_clock(nullptr); }

// A clock reading as PLC_GetTime stamps it: the low 32 bits of the seconds.
inline IEC_TIME as_time(int64_t ms) {
    return IEC_TIME{static_cast<int32_t>(static_cast<uint32_t>(ms / 1000)), static_cast<int32_t>(ms % 1000) * 1000000};
}

// __tick as the scan thread writes it.
inline void set_tick(uint32_t t) { std::atomic_ref<uint32_t>(__tick).store(t); }

}  // namespace fake_clock
