// Placeholder definitions so that the library links while this part is
// being written; the owner of this file replaces all of it.
#include "conveyor_plc.h"

extern "C" {
void align_tick(int /*sync_align_ratio*/) {}
}
