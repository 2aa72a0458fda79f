// The certificate expiry check: from the command line to its ending.
#pragma once

#include "plugin/reporting.h"

namespace cert_check {

// Runs one check and returns how it ends; the caller ends the process with it.
plugin::Ending runCertificateCheck(int argc, char **argv);

} // namespace cert_check
