// The run sequence: one check from the command line to its ending.
#pragma once

#include "plugin/reporting.h"

namespace status_check {

// Runs one check within `transferTimeout` seconds of transfer (0: no limit) and returns how it
// ends; the caller ends the process with it. Writes trace records, the usage listing and the
// certificate report on the way.
plugin::Ending run(int argc, char **argv, long transferTimeout);

} // namespace status_check
