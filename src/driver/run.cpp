#include "driver/run.h"

namespace driver {
int run(int, char**) { return 0; }
} // namespace driver
