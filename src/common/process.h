// Properties of the running process itself.
#pragma once

namespace process {

// From here on the process's memory, which holds the container's password and, once decoded, the
// client's private key, is written to no core file (a crash, a SIGQUIT) and can be read by no
// other process of the same user (/proc/PID/mem, ptrace): the process is made non-dumpable and
// its core size limit 0. Failures are ignored; the run goes on as it would have.
void keepMemoryPrivate();

} // namespace process
