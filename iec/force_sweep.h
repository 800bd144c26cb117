// force_sweep.h - one look at every flags byte of a record, for the cycle's
// choice between the force-checked and the unforced program variants.
//
// A record (a program instance, a global cell) has its flags bytes at fixed
// offsets. Where the record is aligned to a machine word, the bytes that
// share a word are read together: one relaxed atomic load of the word,
// masked to the force bits of its flags bytes, so that a sweep of the
// conveyor's 56 flags bytes takes some two dozen loads. The words and masks
// are worked out at compile time from the record's layout (offsetof), and
// every load lies wholly inside the record. A flags byte of a record aligned
// to less than a word is read on its own.
//
// The flags bytes are written by host threads as atomic bytes (cells.h);
// the sweep reads them atomically too, through wider loads that cover them
// and some value bytes beside them, which only the masks look at.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "iec/cells.h"

namespace iec::sweep {

using word = std::uintptr_t;
inline constexpr std::size_t word_size = sizeof(word);

// A word that may overlay any record's bytes (GCC and clang, as every
// target here builds with).
typedef word __attribute__((__may_alias__)) overlay_word;

// The force bit of the flags byte at byte k of a word, as the word reads.
constexpr word force_bit_at(std::size_t k) {
    const std::size_t shift = std::endian::native == std::endian::little ? 8 * k : 8 * (word_size - 1 - k);
    return static_cast<word>(force_flag) << shift;
}

// The loads that cover N flags bytes of a record: words, in groups that
// share one mask (a row of BOOL cells gives several words alike, ORed
// together before the one AND), then single bytes.
template <std::size_t N>
struct plan {
    std::size_t words = 0;
    std::size_t word_offset[N] = {};  // by group
    std::size_t groups = 0;
    std::size_t group_start[N] = {};
    std::size_t group_size[N] = {};
    word group_mask[N] = {};
    std::size_t bytes = 0;
    std::size_t byte_offset[N] = {};
};

// The plan for a record of the given size and alignment, with its flags
// bytes at the offsets given.
template <std::size_t N>
constexpr plan<N> plan_for(const std::size_t (&flags)[N], std::size_t size, std::size_t align) {
    plan<N> p;
    // The words that hold flags bytes, each with the force bits of its own.
    std::size_t offsets[N] = {};
    word masks[N] = {};
    std::size_t words = 0;
    for (std::size_t f : flags) {
        const std::size_t start = f - f % word_size;
        if (align % word_size != 0 || start + word_size > size) {
            p.byte_offset[p.bytes++] = f;
            continue;
        }
        std::size_t i = 0;
        while (i < words && offsets[i] != start) ++i;
        if (i == words) offsets[words++] = start;
        masks[i] |= force_bit_at(f - start);
    }
    // Grouped by mask, in the order the masks first appear.
    bool placed[N] = {};
    for (std::size_t i = 0; i < words; ++i) {
        if (placed[i]) continue;
        p.group_start[p.groups] = p.words;
        p.group_mask[p.groups] = masks[i];
        for (std::size_t j = i; j < words; ++j) {
            if (placed[j] || masks[j] != masks[i]) continue;
            placed[j] = true;
            p.word_offset[p.words++] = offsets[j];
            ++p.group_size[p.groups];
        }
        ++p.groups;
    }
    return p;
}

inline word load_word(const void *record, std::size_t offset) {
    const auto *at = reinterpret_cast<const overlay_word *>(static_cast<const unsigned char *>(record) + offset);
    return __atomic_load_n(at, __ATOMIC_RELAXED);
}

inline word load_byte(const void *record, std::size_t offset) {
    return flags_of(static_cast<const uint8_t *>(record)[offset]) & force_flag;
}

template <const auto &P, std::size_t G, std::size_t... I>
inline word group_bits(const void *record, std::index_sequence<I...>) {
    word any = 0;
    ((any |= load_word(record, P.word_offset[P.group_start[G] + I])), ...);
    return any & P.group_mask[G];
}

// Each load is ORed in as it comes, in order (a comma fold), so that no
// loaded value waits in a register or on the stack for the others.
template <const auto &P, std::size_t... G, std::size_t... B>
inline word forced_bits(const void *record, std::index_sequence<G...>, std::index_sequence<B...>) {
    word any = 0;
    ((any |= group_bits<P, G>(record, std::make_index_sequence<P.group_size[G]>{})), ...);
    ((any |= load_byte(record, P.byte_offset[B])), ...);
    return any;
}

// The force bits that the plan P finds set in the record: non-zero when any
// of its flags bytes carries the force bit. Every load is made, straight
// through, without a branch.
template <const auto &P>
inline word forced_bits(const void *record) {
    return forced_bits<P>(record, std::make_index_sequence<P.groups>{}, std::make_index_sequence<P.bytes>{});
}

// any |= the force bits of the record, computed here and now: the empty asm
// makes the sum a value in a register at this point, so that the compiler
// neither defers this record's ORs nor hoists the next record's loads above
// them, which would hold every loaded word at once (on the stack).
template <const auto &P>
inline void add_forced_bits(word &any, const void *record) {
    any |= forced_bits<P>(record);
    asm("" : "+r"(any));
}

}  // namespace iec::sweep
