// forces.cpp - the count of forced cells (see cells.h).
#include "iec/cells.h"

namespace iec {

std::atomic<uint32_t> forced_cells{0};

}  // namespace iec
