/*
 * A host that links the library instead of loading it: the public header,
 * the library found by the build system, nothing resolved by hand. It drives
 * cycles itself: __init, then __run with __CURRENT_TIME advanced, first
 * unforced, then with INPUT_05 forced TRUE (drive 1's run request), and
 * checks drive 1's output OUTPUT_00 after each.
 */
#include <stdio.h>

#include "conveyor_plc.h"

#ifdef CONVEYOR_PLC_BUILD
#error "the library's build-only define reached a consumer"
#endif

static int cycles(int n) {
    for (int i = 0; i < n; ++i) {
        __CURRENT_TIME.tv_nsec += 20000000;
        if (__CURRENT_TIME.tv_nsec >= 1000000000) {
            __CURRENT_TIME.tv_nsec -= 1000000000;
            __CURRENT_TIME.tv_sec += 1;
        }
        __run();
    }
    return RES0__INSTANCE4.OUTPUT_00.value;
}

int main(void) {
    static IEC_BOOL on = 1;
    if (__init(0, NULL) != 0) {
        fprintf(stderr, "__init failed\n");
        return 1;
    }
    int failures = 0;
    if (cycles(3) != 0) {
        fprintf(stderr, "OUTPUT_00 is TRUE without a run request\n");
        ++failures;
    }
    suspendDebug(0);
    ResetDebugVariables();
    const int rc = RegisterDebugVariable(5, &on); /* INPUT_05 */
    resumeDebug();
    if (rc != 0) {
        fprintf(stderr, "RegisterDebugVariable(5) returned %d\n", rc);
        ++failures;
    }
    if (cycles(3) != 1) {
        fprintf(stderr, "OUTPUT_00 stayed FALSE with INPUT_05 forced\n");
        ++failures;
    }
    __cleanup();
    if (failures == 0) printf("consumer: OUTPUT_00 follows INPUT_05 (tick %u)\n", (unsigned)__tick);
    return failures == 0 ? 0 : 1;
}
