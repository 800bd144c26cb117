// retain.h - what the retain store offers the debugger beyond its exports:
// the two walks over the retained variables that frame a start and a save,
// and the seam through which tests give the store retained memory.
#pragma once

#include <cstdint>

namespace plc::retain {

// At start, after CheckRetainBuffer reported valid memory: reads every
// retained variable back (Remind) and then closes the file that the check
// left open, so that no save ever finds it still open.
void restore_values();

// In a cycle's publication step, between InValidateRetainBuffer and
// ValidateRetainBuffer: writes every retained variable (Retain), from offset 0
// upwards without gaps, as the file's checksum requires.
void save_values();

namespace testing {

// Gives the store size bytes of retained memory, read from and restored to
// the bytes at area (null: the walks do nothing, only GetRetainSize and the
// file mechanism see the size). Size 0 restores the application's own
// (none). Takes effect at the next InitRetain.
void set_retained(void *area, uint32_t size);

// Back to the state at load: no retained memory, no save decided yet
// (last_save zero), nothing remembered from a start's check.
void reset();

}  // namespace testing
}  // namespace plc::retain
