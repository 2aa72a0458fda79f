// The certificate expiry check: from the command line to the one line and the exit status.
#pragma once

namespace certcheck {

// Runs one check; every path ends the process.
[[noreturn]] void runCertificateCheck(int argc, char **argv);

} // namespace certcheck
