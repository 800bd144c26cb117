// Placeholder: the POSIX backend; its owner replaces it.
#include "platform/platform.h"
