/*
 * conveyor_plc.h - the one public interface of the conveyor PLC library.
 *
 * Every function and datum that a host process may use is declared here,
 * once, with plain C linkage and C types. The library's own sources include
 * this header, so a definition cannot drift from its declaration, and the
 * build hides every symbol that is not declared here.
 *
 * Storage forms: every IEC variable lives in a cell that pairs its value
 * with a flags byte (bit value 2: forced, bit value 4: retained). A variable
 * that refers to a configuration global is a reference cell: the global's
 * address, the reference's own flags byte and a forced-value copy.
 *
 * Forcing: a host forces through the debugger (RegisterDebugVariable), which
 * sets and clears the force bits between cycles and counts them. While it
 * holds no force, the cycle (__run, config_run__, RES0_run__) runs its
 * programs without any force test. A force bit that a host writes into a
 * flags byte itself is not counted: the per-program <PROGRAM>_body__
 * functions honour it, the cycle only while some debugger force is applied.
 *
 * Sections, in order: the application's records and globals, the program
 * instances, the configuration frame, the standard functions (all of them
 * generated code of the configuration); then the runtime's lifecycle and
 * scan cycle, host synchronisation, tick alignment, the atomic primitives,
 * the debugger, the retain store, the log, the Python bridge and blocks, and
 * the extensions. The value types are in conveyor_plc_types.h. Each export
 * states its results, the thread that calls it and whether it blocks; where
 * it says nothing of blocking, it does not block.
 */
#ifndef CONVEYOR_PLC_H
#define CONVEYOR_PLC_H

#include <stdint.h>
/* FILE, for CheckFileCRC: the C library's own type, which no forward
 * declaration can name portably. */
#include <stdio.h>

#include "conveyor_plc_types.h"

#if defined(_WIN32)
#  if defined(CONVEYOR_PLC_BUILD)
#    define PLC_API __declspec(dllexport)
#  else
#    define PLC_API __declspec(dllimport)
#  endif
#else
#  define PLC_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------ */
/* Application records and the configuration globals                  */
/* ------------------------------------------------------------------ */

typedef struct {
    IEC_BOOL DI_00, DI_01, DI_02, DI_03, DI_04, DI_05, DI_06, DI_07;
    IEC_BOOL DI_08, DI_09, DI_10, DI_11, DI_12, DI_13, DI_14, DI_15;
    IEC_BOOL DO_00, DO_01, DO_02, DO_03, DO_04, DO_05, DO_06, DO_07;
    IEC_BOOL DO_08, DO_09, DO_10, DO_11, DO_12, DO_13, DO_14, DO_15;
} IO_IMAGE;

typedef struct {
    IEC_BOOL RUN_REQ_1, RUN_REQ_2, INHIBIT_1, INHIBIT_2;
} CONVEYOR_STATE;

typedef struct {
    IEC_BOOL MANUAL_1, MANUAL_2;
} MANUAL_COMMANDS;

typedef struct { IO_IMAGE value;        uint8_t flags; } plc_cell_IO_IMAGE;
typedef struct { CONVEYOR_STATE value;  uint8_t flags; } plc_cell_CONVEYOR_STATE;
typedef struct { MANUAL_COMMANDS value; uint8_t flags; } plc_cell_MANUAL_COMMANDS;

/* Reference cells: value pointer, flags byte, forced-value copy. */
typedef struct { IO_IMAGE *value;        uint8_t flags; IO_IMAGE fvalue; }        plc_ref_IO_IMAGE;
typedef struct { CONVEYOR_STATE *value;  uint8_t flags; CONVEYOR_STATE fvalue; }  plc_ref_CONVEYOR_STATE;
typedef struct { MANUAL_COMMANDS *value; uint8_t flags; MANUAL_COMMANDS fvalue; } plc_ref_MANUAL_COMMANDS;

PLC_API extern plc_cell_IO_IMAGE        CONFIG0__G_SIO;
PLC_API extern plc_cell_CONVEYOR_STATE  CONFIG0__G_SCNV;
PLC_API extern plc_cell_MANUAL_COMMANDS CONFIG0__G_SMANU;

PLC_API void             __INIT_GLOBAL_G_SIO(IO_IMAGE value);
PLC_API IEC_BOOL         __IS_GLOBAL_G_SIO_FORCED(void);
PLC_API IO_IMAGE        *__GET_GLOBAL_G_SIO(void);
PLC_API void             __INIT_GLOBAL_G_SCNV(CONVEYOR_STATE value);
PLC_API IEC_BOOL         __IS_GLOBAL_G_SCNV_FORCED(void);
PLC_API CONVEYOR_STATE  *__GET_GLOBAL_G_SCNV(void);
PLC_API void             __INIT_GLOBAL_G_SMANU(MANUAL_COMMANDS value);
PLC_API IEC_BOOL         __IS_GLOBAL_G_SMANU_FORCED(void);
PLC_API MANUAL_COMMANDS *__GET_GLOBAL_G_SMANU(void);

/* ------------------------------------------------------------------ */
/* Program instance records, in declaration order                     */
/* ------------------------------------------------------------------ */

typedef struct {
    plc_ref_IO_IMAGE G_SIO;
    plc_cell_BOOL INPUT_00, INPUT_01, INPUT_02, INPUT_03, INPUT_04, INPUT_05, INPUT_06, INPUT_07;
    plc_cell_BOOL INPUT_08, INPUT_09, INPUT_10, INPUT_11, INPUT_12, INPUT_13, INPUT_14, INPUT_15;
} INTERFACEIN;

typedef struct {
    plc_ref_MANUAL_COMMANDS G_SMANU;
    plc_ref_IO_IMAGE G_SIO;
} MANUCONT;

typedef struct {
    plc_ref_CONVEYOR_STATE G_SCNV;
    plc_ref_MANUAL_COMMANDS G_SMANU;
    plc_ref_IO_IMAGE G_SIO;
} CONVEROBJ;

/* The standard on-delay timer, carried out in place inside LAMPOBJ. */
typedef struct {
    plc_cell_BOOL EN;
    plc_cell_BOOL ENO;
    plc_cell_BOOL IN;
    plc_cell_TIME PT;
    plc_cell_BOOL Q;
    plc_cell_TIME ET;
    plc_cell_SINT PHASE;     /* 0 idle, 1 timing, 2 elapsed */
    plc_cell_BOOL LAST_IN;
    plc_cell_TIME T_NOW;
    plc_cell_TIME T_START;
} TON;

typedef struct {
    plc_ref_IO_IMAGE G_SIO;
    plc_ref_CONVEYOR_STATE G_SCNV;
    plc_cell_BOOL PULSE;
    TON BLINK_TIMER;
    plc_cell_BOOL BLINK;
    plc_cell_BOOL BLINK_RESET;
} LAMPOBJ;

typedef struct {
    plc_ref_IO_IMAGE G_SIO;
    plc_cell_BOOL OUTPUT_00, OUTPUT_01, OUTPUT_02, OUTPUT_03, OUTPUT_04;
    plc_cell_BOOL OUTPUT_05, OUTPUT_06, OUTPUT_07, OUTPUT_08, OUTPUT_09;
    plc_cell_BOOL OUTPUT_10, OUTPUT_11, OUTPUT_12, OUTPUT_13, OUTPUT_14;
} INTERFACEOUT;

/* <PROGRAM>_init__: the instance's initial values and reference bindings,
 * the retain flag on its cells when retain is TRUE. <PROGRAM>_body__: one
 * run of the program, every assignment skipped while its target is forced.
 * The thread that runs the cycles (init: the one that runs __init). */
PLC_API void INTERFACEIN_init__(INTERFACEIN *data__, IEC_BOOL retain);
PLC_API void INTERFACEIN_body__(INTERFACEIN *data__);
PLC_API void MANUCONT_init__(MANUCONT *data__, IEC_BOOL retain);
PLC_API void MANUCONT_body__(MANUCONT *data__);
PLC_API void CONVEROBJ_init__(CONVEROBJ *data__, IEC_BOOL retain);
PLC_API void CONVEROBJ_body__(CONVEROBJ *data__);
PLC_API void LAMPOBJ_init__(LAMPOBJ *data__, IEC_BOOL retain);
PLC_API void LAMPOBJ_body__(LAMPOBJ *data__);
PLC_API void INTERFACEOUT_init__(INTERFACEOUT *data__, IEC_BOOL retain);
PLC_API void INTERFACEOUT_body__(INTERFACEOUT *data__);

/* ------------------------------------------------------------------ */
/* Configuration, resource and task                                   */
/* ------------------------------------------------------------------ */

PLC_API extern IEC_BOOL TASK0;
PLC_API extern INTERFACEIN  RES0__INSTANCE0;
PLC_API extern MANUCONT     RES0__INSTANCE1;
PLC_API extern CONVEROBJ    RES0__INSTANCE2;
PLC_API extern LAMPOBJ      RES0__INSTANCE3;
PLC_API extern INTERFACEOUT RES0__INSTANCE4;

/* The globals' values (never their flags), then RES0_init__. Called by
 * __init; the thread that starts. */
PLC_API void config_init__(void);
/* One run of the tasks due at tick (RES0_run__). The thread that runs the
 * cycles, from __run. */
PLC_API void config_run__(uint32_t tick);
/* TASK0 FALSE, then every program instance's init. */
PLC_API void RES0_init__(void);
/* TASK0 TRUE, then the five programs in order; a TASK0 made FALSE meanwhile
 * ends the run after the current program. */
PLC_API void RES0_run__(uint32_t tick);

/* ------------------------------------------------------------------ */
/* Standard functions: EN, ENO (may be null), input count, inputs...  */
/* ------------------------------------------------------------------ */

/* With EN FALSE: *ENO FALSE and FALSE or 0, the inputs not looked at;
 * else *ENO TRUE and the result over the count inputs. Pure; any thread. */
PLC_API IEC_BOOL LE_TIME(IEC_BOOL EN, IEC_BOOL *ENO, IEC_UINT count, IEC_TIME first, ...);
PLC_API IEC_UINT ADD__UINT__UINT(IEC_BOOL EN, IEC_BOOL *ENO, IEC_UINT count, IEC_UINT first, ...);
PLC_API IEC_BOOL EQ__BOOL__UINT(IEC_BOOL EN, IEC_BOOL *ENO, IEC_UINT count, IEC_UINT first, ...);
PLC_API IEC_BOOL AND__BOOL__BOOL(IEC_BOOL EN, IEC_BOOL *ENO, IEC_UINT count, IEC_BOOL first, ...);

/* ------------------------------------------------------------------ */
/* Runtime lifecycle and scan cycle                                   */
/* ------------------------------------------------------------------ */

/* The clock reading record: 32-bit seconds, milliseconds, zone fields. */
typedef struct {
    int32_t  time;
    uint16_t millitm;
    int16_t  timezone;
    int16_t  dstflag;
} plc_timeb;

/* Starts the runtime: creates the four semaphores and the timer,
 * initialises the configuration, the debugger (which releases every force
 * left from a run before) and the Python bridge, arms the timer and starts
 * the scan thread, which runs one cycle every common_ticktime__. argc and
 * argv carry the start options (see the task monitor below). Results:
 *   0  the scan thread runs;
 *   1  it is already running (a message on standard output), an option is
 *      bad (nothing created), or a step failed: its message (with the
 *      system's error code) is on standard output, and everything the
 *      start had created is released, so that
 *      host threads waiting in GetDebugData or PythonIterator return with
 *      a failure and a later startPLC starts afresh.
 * Host control thread (any one thread at a time). startPLC and stopPLC are
 * serialised: a call made while the other one runs waits for it. Blocks
 * only for the start itself.
 * On Windows, call stopPLC before FreeLibrary: a DLL's unload runs inside
 * the loader lock, where the scan thread cannot be stopped. On POSIX
 * systems unloading the library (or exiting) stops a running scan first;
 * host threads must have returned from the library's calls by then. */
PLC_API int      startPLC(int argc, char **argv);
/* Stops the runtime: the scan thread runs one final cycle (PLC_shutdown 1
 * during it, so a due retain save is made) and ends; then the Python
 * bridge and the debugger wake their host threads (PythonIterator returns
 * null, GetDebugData the final trace or size 0), and the semaphores, the
 * timer and the thread handle are released (their globals null again) and
 * PLC_shutdown is 0 again. Results: 1 when it stopped a running scan, 0
 * when nothing was running (never started, a failed start, stopped
 * already). Host control thread; blocks until the final cycle has ended
 * (about one period), and waits for a startPLC in progress on another
 * thread. */
PLC_API int      stopPLC(void);
/* Initialises the configuration, the debugger and the Python bridge, as
 * startPLC does, without semaphores, timer or thread: a host may then run
 * the cycles itself, writing __CURRENT_TIME and calling __run for each (see
 * GetDebugData for their traces), and end with __cleanup. 0 on success.
 * One host thread, while no scan thread runs. */
PLC_API int      __init(int argc, char **argv);
PLC_API void     __cleanup(void);
/* One scan cycle without the time stamp. Does nothing before the first
 * __init. The thread that runs the cycles; never blocks. */
PLC_API void     __run(void);
/* The scan thread's body: one cycle per timer expiry, then the final cycle
 * once the timer is closed. Returns PLC_shutdown. Started by startPLC; a
 * host does not call it. Blocks in the timer's wait. */
PLC_API uint32_t PlcLoop(void *param);
/* One cycle with its time stamp: __CURRENT_TIME from the wall clock, then
 * __run. The thread that runs the cycles. */
PLC_API void     PLC_timer_notify(void);
/* The wall clock (1 ms resolution) into *now (when not null), mirrored in
 * timetmp. Any thread. */
PLC_API void     PLC_GetTime(IEC_TIME *now);
/* PLC_SetTimer(next, period), both in nanoseconds: re-arms the scan timer.
 * The first expiry comes next ns from now (at once when next, taken as
 * signed, is below 100 ns), then one every period, held to 1 ms at least and
 * 2^31-1 ms at most. On POSIX the period is armed to the nanosecond; on
 * Windows in whole milliseconds, rounded down (18.8 ms runs as 18 ms). A
 * failure prints "SetWaitableTimer failed (%d)\n". Any thread; never blocks. */
PLC_API void     PLC_SetTimer(uint64_t next, uint64_t period);
/* 1 during the final cycle of stopPLC (a due retain save is made then),
 * else 0. Any thread. */
PLC_API int      ForceSaveRetainReq(void);

PLC_API extern uint32_t   __tick;
PLC_API extern IEC_TIME   __CURRENT_TIME;
PLC_API extern uint64_t   common_ticktime__;
PLC_API extern uint32_t   greatest_tick_count__;
PLC_API extern char      *PLC_ID;
PLC_API extern plc_handle PLC_timer;
PLC_API extern plc_handle PLC_thread;
PLC_API extern int        PLC_shutdown;
PLC_API extern plc_timeb  timetmp;

/* ------------------------------------------------------------------ */
/* Host synchronisation                                               */
/* ------------------------------------------------------------------ */

/* The semaphores exist from startPLC to stopPLC; on a null or closed one a
 * take fails at once and a give does nothing. */

/* 1 when the debug section was taken (debugging on), else 0. Scan thread;
 * never blocks. */
PLC_API int  TryEnterDebugSection(void);
/* Gives the debug section back. */
PLC_API void LeaveDebugSection(void);
/* Wakes the host's debug thread (debug_wait_sem). Never blocks. */
PLC_API void InitiateDebugTransfer(void);
/* Waits for a hand-over: 0 when woken (*tick, when not null, the tick
 * handed over), 1 when the semaphore is closed or absent. Host debug
 * thread; blocks. */
PLC_API int  WaitDebugData(uint32_t *tick);
/* Takes the debug section (waits for the cycle's bookkeeping) and sets
 * debugging on when disable is 0, keeping the section until resumeDebug;
 * with disable non-zero debugging goes off and the section is given back.
 * Returns 0. Host control thread; blocks briefly. */
PLC_API int  suspendDebug(int disable);
/* Debugging on, and the debug section given back. Host control thread. */
PLC_API void resumeDebug(void);
/* 1 when the Python lock was taken, else 0. Never blocks. */
PLC_API int  TryLockPython(void);
/* Takes the Python lock. Host Python thread; blocks. */
PLC_API void LockPython(void);
/* Gives the Python lock back. */
PLC_API void UnLockPython(void);
/* Waits for a posted request: 0 when woken, 1 when the semaphore is
 * closed or absent. Host Python thread; blocks. */
PLC_API int  WaitPythonCommands(void);
/* Wakes the host's Python thread. Never blocks. */
PLC_API void UnBlockPythonCommands(void);

/* A signal (a semaphore created raised) from its own heap block; null,
 * with a level-0 message naming it, when either cannot be made. Host
 * thread.
 *
 * The host's signals and the runtime share one table of
 * PLC_OBJECT_TABLE_SIZE kernel objects (semaphores, timers, threads) in the
 * process, on POSIX and Windows alike. A start takes a few of them (its
 * timer, its scan thread, the debug, Python and synchronisation
 * semaphores); a host that makes signals without deleting them fills the
 * table, and then startPLC fails and create_RT_to_nRT_signal returns null.
 * plc_task_stats.objects_open says how many are open. */
#define PLC_OBJECT_TABLE_SIZE 1024
PLC_API void *create_RT_to_nRT_signal(char *name);
/* Closes and frees a signal (null: nothing). Host thread, once no thread
 * waits on it. */
PLC_API void  delete_RT_to_nRT_signal(void *signal);
/* Waits for the signal: 0 when taken, 1 for null or a closed signal.
 * Blocks. */
PLC_API int   wait_RT_to_nRT_signal(void *signal);
/* Raises the signal: 1 when raised, 0 when it already was, or for null.
 * Any thread, also the scan thread; never blocks. */
PLC_API int   unblock_RT_to_nRT_signal(void *signal);
/* Yields the processor. */
PLC_API void  nRT_reschedule(void);

PLC_API extern plc_handle debug_sem;
PLC_API extern plc_handle debug_wait_sem;
PLC_API extern plc_handle python_sem;
PLC_API extern plc_handle python_wait_sem;
PLC_API extern IEC_BOOL   __DEBUG;

/* ------------------------------------------------------------------ */
/* Tick alignment                                                     */
/* ------------------------------------------------------------------ */

/* Called at each event of an outside periodic clock. A negative ratio is a
 * calibration event: the outside period is learnt from their spacing. A
 * ratio of 0 and up is an alignment event: it re-arms the scan timer so
 * that the cycle starts drift back to the phase the ratio asks for and, on
 * average, a whole number of ticks fits into each outside period. One host
 * thread at a time; never blocks. */
PLC_API void align_tick(int sync_align_ratio);

/* ------------------------------------------------------------------ */
/* Atomic exchange primitives                                         */
/* ------------------------------------------------------------------ */

/* Stores exchange into *atomicvar when it holds compared; returns the
 * value it held before. Any thread; the 64-bit form on a word not aligned
 * for a lock-free exchange holds Atomic64CS around it (briefly). */
PLC_API int32_t AtomicCompareExchange(int32_t *atomicvar, int32_t compared, int32_t exchange);
PLC_API int64_t AtomicCompareExchange64(int64_t *atomicvar, int64_t compared, int64_t exchange);

PLC_API extern plc_critical_section Atomic64CS;

/* ------------------------------------------------------------------ */
/* Debugger                                                           */
/* ------------------------------------------------------------------ */

/* One row of the debug variable table: the cell's address and its type
 * code (family * 20 + base kind; 60 is the no-type code). */
typedef struct {
    void    *ptr;
    uint32_t type;
} dbgvardsc_t;

typedef struct {
    uint32_t idx;     /* debug index of the forced variable */
    void    *saved;   /* reference kinds: the value pointer before forcing */
} force_list_entry_t;

#define PLC_TRACE_LIST_ENTRIES  1024
#define PLC_FORCE_LIST_ENTRIES  256
#define PLC_FORCE_BUFFER_SIZE   1024
#define PLC_TRACE_BUFFER_SIZE   4096

/* Calls visitor with each row of the debug table in index order, skipping
 * rows of the no-type code (null visitor: nothing). Any thread. */
PLC_API void __for_each_variable_do(void (*visitor)(const dbgvardsc_t *row));

/* Adds the variable of debug index idx to the trace list and, when force is
 * not null, forces it to the value that force points to (a block of the
 * variable's value size, native byte order; copied, so the host's block may
 * go at once). Results:
 *   0  done; also for an index beyond the table (nothing registered) and for
 *      a row of the no-type code (traced, not forced);
 *   1  the trace list is full (1024 entries),
 *   2  the force list is full (256 entries),
 *   3  the forced value does not fit in what is left of force_buffer;
 *      on 1 to 3 every registration since the last reset is undone (every
 *      force released). A trace that the host holds stays the host's until
 *      its FreeDebugData.
 * Host thread, between suspendDebug(0) and resumeDebug (ResetDebugVariables
 * first). Never blocks beyond a cycle's short bookkeeping. The lists change
 * at once; the cells change between two cycles, before the programs of the
 * next cycle, so that its trace already shows the outputs computed from the
 * new forces. Outside a session (before __init, after stopPLC or __cleanup)
 * and on the thread that runs the cycles, the cells change at once. */
PLC_API int  RegisterDebugVariable(uint32_t idx, void *force);
/* Releases every force (flag cleared, a redirected reference put back; a
 * value cell keeps its forced value until the program writes it) and
 * empties both lists; applied to the cells as RegisterDebugVariable is.
 * Same thread and protocol as RegisterDebugVariable. */
PLC_API void ResetDebugVariables(void);
/* A session begins: every force of a run before released, both lists
 * empty, the retain store opened and checked (valid memory read back, else
 * a level-1 message). Called by __init; the thread that starts. */
PLC_API void __init_debug(void);
/* The session ends: registrations still pending applied, a debug thread
 * waiting in GetDebugData woken, the retain store closed. Called by
 * __cleanup; the thread that stops. */
PLC_API void __cleanup_debug(void);
/* Scan cycle, before the programs: applies pending registrations. */
PLC_API void __retrieve_debug(void);
/* Scan cycle, after the programs: publishes the traced values. */
PLC_API void __publish_debug(void);
/* Hands the host the trace of one cycle: *tick the cycle's __tick, *size
 * its length in bytes, *buffer trace_buffer, which the host reads until its
 * FreeDebugData; no trace is published meanwhile. Host debug thread.
 * While a scan thread of startPLC runs it blocks until a cycle publishes a
 * trace, and returns 0. At stopPLC a waiting call returns 0 with the final
 * cycle's trace when that cycle published one the host had not taken yet,
 * else 0 with size 0; a call after stopPLC, or before any start, returns
 * non-zero at once, without writing size or buffer.
 * Host-driven cycles (after __init, no startPLC): it never blocks; 0 with
 * the trace that the last cycles published and the host has not given back
 * (so call it after __run, on any thread), non-zero when there is none. */
PLC_API int  GetDebugData(uint32_t *tick, uint32_t *size, void **buffer);
/* Gives the trace back to the debugger. A call without a trace held
 * changes nothing. Host debug thread. */
PLC_API void FreeDebugData(void);

PLC_API extern uint32_t           trace_list[PLC_TRACE_LIST_ENTRIES];
PLC_API extern force_list_entry_t force_list[PLC_FORCE_LIST_ENTRIES];
PLC_API extern uint8_t            force_buffer[PLC_FORCE_BUFFER_SIZE];
PLC_API extern uint8_t            trace_buffer[PLC_TRACE_BUFFER_SIZE];

/* ------------------------------------------------------------------ */
/* Retain store                                                       */
/* ------------------------------------------------------------------ */

typedef struct {
    uint32_t retain_size;     /* total size of the retained variables */
    uint32_t hash_size;       /* bytes of the identifier hash */
    uint8_t *hash;            /* identifier hash, owned by the store */
    uint32_t header_offset;   /* hash_size + 8 */
    uint32_t header_crc;      /* CRC-32 of the header bytes */
} retain_info_t;

/*
 * The file rb_file with its previous generation rb_file_bckp, in the current
 * directory: retained size (4 bytes), hash size N (4), the hash of PLC_ID
 * (N), the retained data, the CRC-32 of all bytes before (little-endian). A
 * file is valid when it is a regular file with the current retained size
 * and hash, exactly 8 + N + size + 4 bytes long, and its CRC-32 holds; a
 * check of a file by name never waits for a FIFO or a device and reads no
 * further than that.
 * With a retained size of 0 (this application) no file is ever touched.
 *
 * The debugger calls InitRetain and CheckRetainBuffer at start, in every
 * cycle InValidateRetainBuffer, the Retain walk and ValidateRetainBuffer on
 * the scan thread (one save when one is due: more than 1 s after the last,
 * or in the final cycle), and CleanupRetain at stop. A save checks every
 * step; a failed one is logged once at level 0 and never replaces the last
 * complete save, which stays under one of the two names. An object under
 * rb_file that is not a regular file (a directory, a FIFO, a device) is
 * never renamed or removed: every save fails while it is there, and a start
 * restores from rb_file_bckp.
 *
 * The open file belongs to one call at a time. CheckRetainFile,
 * CheckFilehash and CheckFileCRC (on the store's own stream) return 0 and
 * Remind reads nothing, at once, while a save holds it; while another
 * thread's single call holds it (a check, or the scan thread closing the
 * file a check left open) they wait (yielding) until that call ends.
 * Retain and ValidateRetainBuffer of a thread other than the save's do
 * nothing, at once. InitRetain, CheckRetainBuffer and CleanupRetain are
 * start and stop calls: they wait (yielding) while another thread's check
 * or save, each bounded, holds the file. No call of the scan thread waits.
 */

/* Prints "Retain size %d \n" (flushed) and returns the retained size. */
PLC_API int      GetRetainSize(void);
/* Fills retain_info from GetRetainSize and PLC_ID (the hash: sscanf "%02X"
 * of each pair of characters; no memory for it counts as an empty hash). */
PLC_API void     InitRetain(void);
/* Frees the hash and empties the identifier fields; closes a check's file;
 * makes a final save that a host's check put off. */
PLC_API void     CleanupRetain(void);
/* 1: retained memory valid (size 0, or the primary or else the backup is
 * valid and stays open for Remind), 0: not. */
PLC_API int      CheckRetainBuffer(void);
/* 1: the file is valid and stays open as retain_buffer; 0: not, or refused. */
PLC_API int      CheckRetainFile(const char *file);
/* 1: what remains of the stream from its position to its end has the CRC-32
 * residue; 0 otherwise, or on a read error. A host's own stream is read to
 * its end (a stream without end, such as a FIFO's, blocks as long as it
 * lasts); the store's own file (retain_buffer as CheckRetainFile left it) is
 * read no further than a valid file of the current layout reaches. */
PLC_API int      CheckFileCRC(FILE *file_buffer);
/* 1: the hash of the open file is the current one; 0 otherwise. */
PLC_API int      CheckFilehash(void);
/* 1: a save is due now (and counts as made), 0: not. */
PLC_API int      RetainSaveNeeded(void);
/* Scan thread: opens a save when one is due. */
PLC_API void     InValidateRetainBuffer(void);
/* Ends the save: 0 when it completed or none was open, EOF when it failed;
 * without a save, closes a check's file (the result of its close). */
PLC_API int      ValidateRetainBuffer(void);
/* In a save: count bytes from p at offset; the calls must cover the data
 * from 0 upwards without gap, else (or for a null p) the save fails. */
PLC_API void     Retain(uint32_t offset, uint32_t count, void *p);
/* From the file a check left open: count bytes at offset into p; nothing
 * for a null p, a range outside the retained data, or no such file. */
PLC_API void     Remind(uint32_t offset, uint32_t count, void *p);
/* The CRC-32 (zlib's) continued from init over len bytes; any thread. */
PLC_API uint32_t GenerateCRC32Sum(const void *buf, uint32_t len, uint32_t init);

PLC_API extern retain_info_t retain_info;
PLC_API extern FILE         *retain_buffer;
PLC_API extern uint32_t      retain_crc;
PLC_API extern const char    rb_file[];
PLC_API extern const char    rb_file_bckp[];

/* ------------------------------------------------------------------ */
/* Log                                                                */
/* ------------------------------------------------------------------ */

/*
 * Four levels, 0 to 3 (0: the runtime's own failures, 1: the retained-memory
 * warning, 2: the LOGGER default). A level numbers its messages 0, 1, 2, ...
 * and holds the newest ones that fit in 16384 bytes, each message taking its
 * size plus 20 bytes: message n is held while the messages n to count - 1
 * take together no more than 16384 bytes. A message is a byte string of 0 to
 * 16363 bytes, stored and returned byte for byte (no terminating zero).
 *
 * All four functions may be called on any thread at any time, also before
 * startPLC and after stopPLC. The log takes no lock, allocates nothing and
 * never waits for another thread: a writer only retries its reservation when
 * another writer of its level got in first. It uses at most a few hundred
 * bytes of the caller's stack. The log is empty at load and is emptied only
 * by ResetLogCount.
 *
 * Calls on one thread behave exactly as described. When calls overlap, each
 * takes effect at one instant within it, and in addition a message is not
 * found while its writer is still copying it, nor ever when its writer was
 * held up until newer messages had taken its room. A reader never gets
 * anything but the bytes of the one message it asked for.
 */

/* Logs size bytes from buf at level. Returns 1 when the message was taken:
 * it has the next number, and is stamped with __tick and the wall-clock
 * time taken at the call. Returns 0, and numbers nothing, when level is above
 * 3, when buf is null and size is not 0, or when size is above 16363; in
 * that last case (at a valid level) level 0 gets the 32-byte message
 * "Logging error : message too big" with its terminating zero. */
PLC_API int      LogMessage(uint8_t level, const char *buf, uint32_t size);

/* The number of messages logged at level since load or the last
 * ResetLogCount (modulo 2^32): the number the next message gets. 0 for a
 * level above 3. */
PLC_API uint32_t GetLogCount(uint8_t level);

/* Message msgidx of level. When it is held: copies min(max_size, its size)
 * bytes of it into buf (nothing when buf is null), stores its tick, seconds
 * and nanoseconds through the non-null out-parameters, and returns its full
 * size; a message of size 0 thus returns 0 with its stamps stored. Otherwise
 * (level above 3, msgidx at or above the count, overwritten, or not written
 * yet) returns 0 and stores nothing through the out-parameters; buf is left
 * untouched too, except when the message was found but turned out to be
 * written over part way through its copy: then buf holds the bytes copied
 * before that. Finds the message, or its absence, in constant time; the
 * copy takes time in proportion to its bytes. The newest message is
 * count - 1; none more than 819 numbers back is ever held. */
PLC_API uint32_t GetLogMessage(uint8_t level, uint32_t msgidx, char *buf, uint32_t max_size,
                               uint32_t *tick, uint32_t *tv_sec, uint32_t *tv_nsec);

/* Every level's count back to 0: no message logged before is found any
 * more, and the next message of each level is number 0. A message that a
 * writer numbered before the reset and copies after it is not found either. */
PLC_API void     ResetLogCount(void);

typedef struct {
    plc_cell_BOOL   EN;
    plc_cell_BOOL   ENO;
    plc_cell_BOOL   TRIGGER;
    plc_cell_STRING MESSAGE;
    plc_cell_DINT   LOG_LEVEL;
    plc_cell_BOOL   TRIGGER_LAST;
} LOGGER;

/* LOGGER_init__: the initial values (EN, ENO TRUE; TRIGGER FALSE; MESSAGE
 * empty; LOG_LEVEL 2; TRIGGER_LAST FALSE), and the retain flag on every cell
 * when retain is TRUE. LOGGER_body__: with EN TRUE, on a rising edge of
 * TRIGGER logs MESSAGE's characters (its length, at most 126; a negative
 * length is refused as too big) at LOG_LEVEL; a LOG_LEVEL outside 0 to 3
 * logs at level 3. Runs on whatever thread calls it (the scan thread in a
 * program), never blocks. */
PLC_API void LOGGER_init__(LOGGER *data__, IEC_BOOL retain);
PLC_API void LOGGER_body__(LOGGER *data__);

/* ------------------------------------------------------------------ */
/* Python bridge and blocks                                           */
/* ------------------------------------------------------------------ */

/* The evaluation block record of PYTHON_EVAL and PYTHON_POLL. */
typedef struct {
    plc_cell_BOOL   EN;
    plc_cell_BOOL   ENO;
    plc_cell_BOOL   TRIGGER;
    plc_cell_STRING COMMAND;
    plc_cell_BOOL   DONE;
    plc_cell_STRING REPLY;
    plc_cell_DINT   REQUEST_STATE;  /* 0 idle, 1 posted, 2 taken, 3 answered */
    plc_cell_STRING TRANSFER;
    plc_cell_STRING CAPTURED;
    plc_cell_BOOL   TRIGGER_LAST;
    plc_cell_BOOL   ARMED;
    /* Not a variable: the zero-terminated request text that the host
     * borrows from PythonIterator. It has room for 126 characters and the
     * terminator, so TRANSFER's flags byte is never touched. */
    char request_text[PLC_STRING_MAX + 1];
} PYTHON_EVAL;

typedef PYTHON_EVAL PYTHON_POLL;

typedef struct {
    plc_cell_BOOL   EN;
    plc_cell_BOOL   ENO;
    plc_cell_UINT   PERIOD;
    plc_cell_BOOL   TRIGGER;
    plc_cell_STRING COMMAND;
    plc_cell_BOOL   DONE;
    plc_cell_STRING REPLY;
    PYTHON_EVAL     EVALUATOR;
    plc_cell_UINT   COUNTER;
    plc_cell_UINT   NEXT_COUNT;
    plc_cell_BOOL   AT_PERIOD;
    plc_cell_UINT   NEW_COUNT;
    plc_cell_BOOL   FIRE;
} PYTHON_GEAR;

/* Hands result (the answer to the request of the previous call; ignored on
 * the first) back and returns the next request's text, *id its block; the
 * text stays the host's until the next call. Null once the bridge is torn
 * down (stopPLC) or its semaphores are gone. Host Python thread; blocks on
 * the Python lock and until a request is posted. */
PLC_API const char *PythonIterator(const char *result, void **id);
/* The evaluation block's exchange, once per run of the block (poll: 1 for
 * PYTHON_POLL). Scan thread; never blocks. */
PLC_API void __PythonEvalFB(int poll, PYTHON_EVAL *data__);
/* Empties the request table; 0. Called by __init. */
PLC_API int  __init_py_ext(void);
/* Tears the bridge down and wakes the host's Python thread, whose
 * PythonIterator then returns null. Called by __cleanup. */
PLC_API void __cleanup_py_ext(void);
/* Scan cycle, before the programs: tries the Python lock. Never blocks. */
PLC_API void __retrieve_py_ext(void);
/* Scan cycle, after the programs: wakes the host when a request was
 * posted, and gives the lock back. Never blocks. */
PLC_API void __publish_py_ext(void);

PLC_API void PYTHON_EVAL_init__(PYTHON_EVAL *data__, IEC_BOOL retain);
PLC_API void PYTHON_EVAL_body__(PYTHON_EVAL *data__);
PLC_API void PYTHON_POLL_init__(PYTHON_POLL *data__, IEC_BOOL retain);
PLC_API void PYTHON_POLL_body__(PYTHON_POLL *data__);
PLC_API void PYTHON_GEAR_init__(PYTHON_GEAR *data__, IEC_BOOL retain);
PLC_API void PYTHON_GEAR_body__(PYTHON_GEAR *data__);

/* ------------------------------------------------------------------ */
/* Extensions: the task monitor                                       */
/* ------------------------------------------------------------------ */
/*
 * Beyond the interface above, every extension's name begins with plc_.
 *
 * The scan thread measures each cycle that a timer expiry starts (not the
 * final cycle of stopPLC, nor cycles a host runs itself with __run):
 *
 *  - lateness: the cycle's start on the monotonic clock against its ideal
 *    start, first expiry + n * period, from the last arming of the timer
 *    (startPLC, or PLC_SetTimer through align_tick). A cycle that starts
 *    more than a period late has collapsed the expiries it overslept into
 *    one: it is measured against the latest of them, and the others count
 *    as missed ticks. A start before its ideal time (a coarse system timer)
 *    counts as negative lateness;
 *  - execution time: from that start (time stamp, __run and its hooks) to
 *    the end of the cycle.
 *
 * The watchdog: a cycle whose execution time exceeds the threshold (by
 * default the scan period) starts an episode, which logs one level-0
 * message with the measured time; the episode lasts until a cycle runs
 * within the threshold again.
 *
 * startPLC(argc, argv) takes these options, one per argv element. Only
 * elements that begin with "--plc-" are the runtime's: every other element
 * (a program name in argv[0], the host's own command line) is ignored. A
 * "--plc-" element that is none of these options is ignored too, with one
 * level-2 log message (a host may pass options of a newer runtime); one of
 * them in a bad form or with a bad value makes startPLC print one line
 * "startPLC: ..." and return 1 before it creates anything:
 *
 *   --plc-rt-priority=N  the scan thread runs SCHED_FIFO at priority N
 *                        (1 to 99). Without the right to it (root or
 *                        CAP_SYS_NICE, or RLIMIT_RTPRIO), the scan runs at
 *                        normal priority and one level-0 message says so;
 *                        the start goes on. Windows:
 *                        THREAD_PRIORITY_TIME_CRITICAL.
 *   --plc-cpu=K          the scan thread runs on CPU K only (0-based).
 *   --plc-lock-memory    every page of the process is locked in memory
 *                        (mlockall, current and future), until the process
 *                        ends. Windows: accepted and ignored.
 *   --plc-watchdog-us=U  the watchdog's threshold in microseconds (0: the
 *                        scan period, the default).
 *
 * On Linux the scan thread also always sets its timer slack to 1 ns. A
 * setting that fails (no such CPU, no right to lock memory) is reported by
 * one level-0 message and never fails the start.
 *
 * Histogram buckets, the same for both series, by value v in nanoseconds:
 * bucket 0 holds v < 1024 (and every negative lateness); bucket
 * PLC_TASK_STATS_BUCKETS - 1 holds v >= 2^27 (134.2 ms); bucket i in
 * between holds v from (8 + s) * 2^(e - 3) up to (9 + s) * 2^(e - 3), where
 * e = 10 + (i - 1) / 8 and s = (i - 1) % 8: eight buckets per octave, so a
 * value read from a bucket's bounds is within 12.5 percent.
 */

#define PLC_TASK_STATS_VERSION 1
#define PLC_TASK_STATS_BUCKETS 138

/* Flags of plc_task_stats.flags: what the scan thread's set-up achieved. */
#define PLC_TASK_REALTIME      1u   /* real-time scheduling in force */
#define PLC_TASK_RT_DENIED     2u   /* asked for, without the right to it */
#define PLC_TASK_TIMER_SLACK   4u   /* timer slack set to 1 ns */
#define PLC_TASK_CPU_BOUND     8u   /* bound to the CPU in plc_task_stats.cpu */
#define PLC_TASK_MEMORY_LOCKED 16u  /* process memory locked */

/* One measured quantity. Every field is a multiple of 8 bytes from the
 * start of the record, on every platform. */
typedef struct {
    uint64_t count;    /* cycles measured */
    int64_t  min_ns;   /* 0 while count is 0 */
    int64_t  max_ns;
    int64_t  mean_ns;  /* sum_ns / count, rounded toward zero */
    int64_t  last_ns;  /* the latest cycle's value */
    int64_t  sum_ns;
    uint32_t histogram[PLC_TASK_STATS_BUCKETS];
} plc_task_series;

typedef struct plc_task_stats {
    uint32_t size;                   /* bytes filled by plc_get_task_stats */
    uint32_t version;                /* PLC_TASK_STATS_VERSION */
    uint64_t period_ns;              /* the timer's period */
    uint64_t missed_ticks;           /* expiries collapsed into a late cycle */
    uint64_t watchdog_threshold_ns;
    uint64_t watchdog_cycles;        /* cycles over the threshold */
    uint64_t watchdog_episodes;      /* runs of such cycles; one message each */
    uint64_t reserved0;
    int32_t  rt_priority;            /* real-time priority in force, 0: normal */
    int32_t  cpu;                    /* the CPU it is bound to, -1: none */
    uint32_t flags;                  /* PLC_TASK_* */
    uint32_t objects_open;           /* of the PLC_OBJECT_TABLE_SIZE kernel objects (see create_RT_to_nRT_signal) */
    plc_task_series lateness;
    plc_task_series execution;
} plc_task_stats;

/* A consistent snapshot of the statistics, from any thread; it never blocks
 * (it copies again when the scan thread was updating meanwhile, which takes
 * it a few tens of nanoseconds). Fills the first min(size,
 * sizeof(plc_task_stats)) bytes of out and sets out->size to that number,
 * so an older host with a shorter record gets what it knows of. Returns 0,
 * or -1 (out untouched) for a null out or a size below 8. The figures start
 * at zero at each startPLC and stay readable after stopPLC. */
PLC_API int  plc_get_task_stats(plc_task_stats *out, uint32_t size);
/* Sets the figures back to zero, from any thread, without blocking: while
 * the scan runs, the scan thread starts afresh at its next cycle and reads
 * return zero figures until then. The set-up fields stay. */
PLC_API void plc_reset_task_stats(void);

#ifdef __cplusplus
}
#endif

#endif /* CONVEYOR_PLC_H */
