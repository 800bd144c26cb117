// Placeholder definitions so that the library links while this part is
// being written; the owner of this file replaces all of it.
#include "conveyor_plc.h"

extern "C" {
const char * PythonIterator(const char * /*result*/, void ** /*id*/) { return {}; }
void __PythonEvalFB(int /*poll*/, PYTHON_EVAL * /*data__*/) {}
int __init_py_ext(void) { return {}; }
void __cleanup_py_ext(void) {}
void __retrieve_py_ext(void) {}
void __publish_py_ext(void) {}
}
