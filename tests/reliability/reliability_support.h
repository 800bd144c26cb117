// reliability_support.h - what the hostile suites share: whether this build
// runs under a sanitizer, and the byte pattern by which a suite recognises
// which save of its retained memory a start restored.
#pragma once

#include <cstdint>
#include <cstring>

namespace reliability {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool sanitized = true;
#else
inline constexpr bool sanitized = false;
#endif
#else
inline constexpr bool sanitized = false;
#endif

// Size bytes of retained memory that carry a save's generation: the
// generation itself in the first four bytes, then bytes derived from it, so
// that a torn or mixed restore is told from a whole one.
template <uint32_t Size, uint8_t DefaultByte>
struct generation_pattern {
    static void fill(uint8_t *a, uint32_t g) {
        std::memcpy(a, &g, 4);
        for (uint32_t i = 4; i < Size; ++i) a[i] = static_cast<uint8_t>(g * 37u + i);
    }
    // The generation the bytes hold: 0 for the defaults, -1 for damaged data.
    static int64_t generation_of(const uint8_t *a) {
        bool defaults = true;
        for (uint32_t i = 0; i < Size; ++i) defaults = defaults && a[i] == DefaultByte;
        if (defaults) return 0;
        uint32_t g = 0;
        std::memcpy(&g, a, 4);
        uint8_t want[Size];
        fill(want, g);
        return std::memcmp(want, a, Size) == 0 ? g : -1;
    }
};

}  // namespace reliability
