#include "common/process.h"

#include <cerrno>
#include <ctime>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace common {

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

void openStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // The lowest free descriptor is the one just found closed.
        const int opened = ::open("/dev/null", O_RDWR);
        if (opened >= 0 && opened != fd)
            ::close(opened);
    }
}

std::uint64_t clockAndPidSeed() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const auto nanoseconds = static_cast<std::uint64_t>(now.tv_sec) * 1000000000u +
                             static_cast<std::uint64_t>(now.tv_nsec);
    return nanoseconds ^ static_cast<std::uint64_t>(getpid());
}

} // namespace common
