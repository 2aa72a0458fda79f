// Properties of the running process itself.
#pragma once

#include <cstdint>

namespace common {

// From here on the process's memory, which holds the container's password and, once decoded, the
// client's private key, is written to no core file (a crash, a SIGQUIT) and can be read by no
// other process of the same user (/proc/PID/mem, ptrace): the process is made non-dumpable and
// its core size limit 0. Failures are ignored; the run goes on as it would have.
void keepMemoryPrivate();

// Opens /dev/null on each of the standard descriptors 0, 1 and 2 that is closed, so that no file
// the run opens later (the credentials file) can become one of them and receive what is meant for
// standard output or error. Failures are ignored.
void openStandardDescriptors();

// A seed for a generator whose draws need only differ between runs started at the same moment:
// the real-time clock in nanoseconds and the process id.
std::uint64_t clockAndPidSeed();

} // namespace common
