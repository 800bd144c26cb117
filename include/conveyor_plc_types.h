/*
 * conveyor_plc_types.h - the value types of the conveyor PLC library's
 * interface: the IEC elementary values and their cells, and the opaque
 * kernel object types. conveyor_plc.h includes it; the library's platform
 * layer includes it alone, for the handle and critical-section types.
 * Plain C types, no declarations of functions or data.
 */
#ifndef CONVEYOR_PLC_TYPES_H
#define CONVEYOR_PLC_TYPES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------ */
/* IEC elementary values                                              */
/* ------------------------------------------------------------------ */

typedef uint8_t  IEC_BOOL;   /* 0 FALSE, 1 TRUE; any nonzero byte reads TRUE */
typedef int8_t   IEC_SINT;
typedef uint16_t IEC_UINT;
typedef int32_t  IEC_DINT;

typedef struct {
    int32_t tv_sec;   /* seconds */
    int32_t tv_nsec;  /* nanoseconds */
} IEC_TIME;

#define PLC_STRING_MAX 126
typedef struct {
    int8_t len;                  /* signed length, 0 to 126 */
    char body[PLC_STRING_MAX];
} IEC_STRING;                    /* 127 bytes */

/* Flag bits of a cell's flags byte. */
#define PLC_FLAG_FORCE  2
#define PLC_FLAG_RETAIN 4

/* Value cells: the value, then the flags byte. */
typedef struct { IEC_BOOL value;   uint8_t flags; } plc_cell_BOOL;
typedef struct { IEC_SINT value;   uint8_t flags; } plc_cell_SINT;
typedef struct { IEC_UINT value;   uint8_t flags; } plc_cell_UINT;
typedef struct { IEC_DINT value;   uint8_t flags; } plc_cell_DINT;
typedef struct { IEC_TIME value;   uint8_t flags; } plc_cell_TIME;
typedef struct { IEC_STRING value; uint8_t flags; } plc_cell_STRING;

/* ------------------------------------------------------------------ */
/* Kernel objects                                                     */
/* ------------------------------------------------------------------ */

/* Opaque kernel object handle (semaphore, timer, thread). */
typedef void *plc_handle;

/* Storage for the platform's critical section (large enough for every
 * supported platform; the platform layer checks the size). */
typedef struct {
    void *opaque[8];
} plc_critical_section;

#ifdef __cplusplus
}
#endif

#endif /* CONVEYOR_PLC_TYPES_H */
