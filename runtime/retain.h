// retain.h - what the retain store offers the debugger beyond its exports:
// the two walks over the retained variables that frame a start and a save,
// and the seams through which tests give the store retained memory and make
// its file operations fail.
//
// The store's exports (conveyor_plc.h) in short, with the rules that hold
// whatever a host calls, on whatever thread:
//
//  - A file is valid only when it is a regular file whose stored retained
//    size and identifier hash are the current ones, whose length is exactly
//    what that header announces (header, data, checksum), and whose CRC-32
//    holds. A check of a file by name (CheckRetainFile, the start's check)
//    reads no more than that length and one byte past it, and never waits
//    for a FIFO or a device: it refuses them. CheckFileCRC on a stream a
//    host opened itself reads that stream to its end.
//  - A save is one sequence, from InValidateRetainBuffer to
//    ValidateRetainBuffer on one thread (the scan thread): make room for the
//    new primary (a complete primary is renamed to the backup name, an
//    incomplete one removed; an object under the primary's name that is not
//    a regular file, such as a directory or a FIFO, is neither: the save
//    fails, logged, and the object stays), create the primary, write the header, one write
//    per Retain call, the checksum, flush, close. Every step is checked. The
//    primary counts as complete only once its close succeeded after every
//    step did, and the Retain calls covered the retained data from offset 0
//    upwards without gap; otherwise the save has failed, the primary is not
//    complete, and the next save removes it instead of renaming it over the
//    backup, which so keeps the last complete save. The first failure after a
//    completed save (or since the start) is logged once at level 0.
//  - The open file (retain_buffer) belongs to one call at a time. A check,
//    Remind or CheckFilehash that finds a save holding it refuses at once:
//    CheckRetainFile, CheckFileCRC and CheckFilehash return 0, Remind reads
//    nothing. One that finds another thread's single call at work on it (a
//    check, or the scan thread closing the file a check left open) yields
//    until that call ends, which it does by itself in a bounded time: a
//    valid file is never reported invalid only because of it. Retain and
//    ValidateRetainBuffer of a thread other than the save's do nothing (0),
//    at once. A save that finds another thread's check holding it is put off
//    to the next cycle (in the final cycle, to CleanupRetain). The scan
//    thread's calls never wait.
//  - InitRetain, CheckRetainBuffer, CleanupRetain and restore_values run at
//    start and stop, never on the scan thread: they wait (yielding) while
//    another thread's check or save holds the file, which each end by
//    themselves in a bounded time; a save that the calling thread itself
//    left open is finished first.
#pragma once

#include <cstdint>

namespace plc::retain {

// At start, after CheckRetainBuffer reported valid memory: reads every
// retained variable back (Remind) and then closes the file that the check
// left open, so that no save ever finds it still open. Start thread; waits
// as InitRetain does.
void restore_values();

// In a cycle's publication step, between InValidateRetainBuffer and
// ValidateRetainBuffer: writes every retained variable (Retain), from offset 0
// upwards without gaps, as the file's checksum requires. Scan thread; never
// waits.
void save_values();

// In a cycle's publication step, before InValidateRetainBuffer: false when
// the three retain steps of the cycle would find nothing to do (no retained
// memory, and no file of the store open or in use), so that the cycle may
// skip them. Scan thread; never waits; reads no state another thread writes
// without an atomic.
bool cycle_has_work();

namespace testing {

// Gives the store size bytes of retained memory, read from and restored to
// the bytes at area (null: the walks do nothing, only GetRetainSize and the
// file mechanism see the size). Size 0 restores the application's own
// (none). Takes effect at the next InitRetain.
void set_retained(void *area, uint32_t size);

// Back to the state at load: no retained memory, no save decided yet
// (last_save zero), nothing remembered from a start's check or a save, no
// file open, no injected failure, no observer. Not while another thread
// uses the store.
void reset();

// ---- the store's file operations, for injected failures and power cuts ----
enum class file_op : uint8_t {
    check_open,   // opening a file to check it
    check_read,   // each read of a check (header, checksum pass, hash)
    save_rename,  // renaming the primary to the backup name
    save_remove,  // removing the backup (where rename does not replace it),
                  // or an incomplete primary
    save_create,  // creating the primary anew
    save_write,   // each write of a save: the sizes, the hash, each Retain,
                  // the checksum
    save_flush,
    save_close,
};

// The nth call (1 = the next one) of op fails with errno error_code: it does
// nothing (a write writes nothing, a rename renames nothing), except that a
// failing close still releases the stream. Any thread.
void fail_nth(file_op which, int nth, int error_code);
// Removes every pending injected failure.
void clear_failures();

// Called before every file operation of the store, on the thread that makes
// it, whether or not it is to fail (null: no observer). A power-cut test
// ends a child process here.
using file_op_observer = void (*)(file_op);
void set_file_op_observer(file_op_observer fn);

}  // namespace testing
}  // namespace plc::retain
