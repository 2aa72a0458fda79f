// The routines through which every run reports and ends, and the trace record.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace driver {

// The -verbose level that decides which trace records are written.
void setTraceLevel(std::int64_t level);
std::int64_t traceLevel();

// One trace record: local date and time, the message, then an empty line.
std::string traceRecord(std::string_view message, const std::tm &localTime);

// Writes the record to standard error in a single write.
void trace(std::string_view message);

// With an error: prints its text alone on standard output and ends with status 2. Without
// one: writes the message as a trace record when the level reaches `level`.
void debug(const std::optional<Error> &error, std::string_view message, std::int64_t level);

// Prints the message and a newline on standard output and ends the process at once.
[[noreturn]] void exit(int status, std::string_view message);

// Formats the arguments (printf conventions) with a newline appended, prints the result on
// standard output and ends the process at once.
[[noreturn]] void exitf(int status, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Writes text to standard error (usage listing, reading messages) without ending anything.
void writeError(std::string_view text);

// From here on, running out of memory anywhere in the run (an allocation that fails) ends it
// with the prefix and the system's reason ("cannot allocate memory") as its line on standard
// output and with this status, the credentials file removed if it exists, instead of an abort
// with no line at all. Allocates nothing itself, so it may be the program's very first step.
void endOnOutOfMemory(const char *prefix, int status);

// Flushes both streams and ends the process without running anything else of the run.
[[noreturn]] void endProcess(int status);

} // namespace driver
