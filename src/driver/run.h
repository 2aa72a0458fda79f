// The run sequence: one check from the command line to the final line and exit status.
#pragma once

namespace driver {

// Runs one check; every path ends the process, so this returns only in tests' eyes.
int run(int argc, char **argv);

} // namespace driver
