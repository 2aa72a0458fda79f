#include "common/process.h"

#include <sys/prctl.h>
#include <sys/resource.h>

namespace process {

void keepMemoryPrivate() {
    // Non-dumpable alone already suppresses the core file, whatever the core pattern (a pipe to a
    // crash collector included); the zero limit also covers a kernel that would still dump.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    rlimit none{};
    if (::getrlimit(RLIMIT_CORE, &none) == 0) {
        none.rlim_cur = 0;
        ::setrlimit(RLIMIT_CORE, &none);
    }
}

} // namespace process
