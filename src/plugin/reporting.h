// The routines through which every run reports and ends, and the trace record.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace plugin {

// The states a monitoring engine reads from a check's exit status.
enum class State : int { Ok = 0, Warning = 1, Critical = 2, Unknown = 3 };

// How a run ends: its state, and the line for standard output (none when the run has already
// printed what it had to, as the usage listing and the certificate report do). A line holds no
// NUL byte: none of its sources (our texts, libcurl's, the answer's XML text) can carry one.
struct Ending {
    State Status = State::Critical;
    std::optional<std::string> Line; // without the newline
};

// The -verbose level that decides which trace records are written.
void setTraceLevel(std::int64_t level);

// One trace record: local date and time, the message, then an empty line.
std::string traceRecord(std::string_view message, const std::tm &localTime);

// Writes the record to standard error in a single write.
void trace(std::string_view message);

// Writes the message as a trace record when the -verbose level reaches `level`.
void debug(std::string_view message, std::int64_t level);

// The out-of-memory ending (the line ProcessStart prepared, and its state) when an allocation
// has failed in this process (common::allocationFailed), else nothing. An ending made from a
// step's error asks this first: a library that ran out of memory often says something else (a
// password that does not open the container, a host that does not resolve).
[[nodiscard]] std::optional<Ending> outOfMemoryEnding();

// The ending of a run that a step's failure stops, in the status check: CRITICAL with the
// failure's text alone as its line, made one line by oneLine, or the out-of-memory ending.
Ending criticalEnding(const common::Error &failure);

// The one way a run ends: its line (if any) printed on standard output through the reporting's
// own exit and exitf (every line is written by one routine), then the process ends with the
// state at once, running nothing else of the run.
[[noreturn]] void end(const Ending &ending);

// Writes text to standard error (usage listing, reading messages) without ending anything.
void writeError(std::string_view text);

// What each check does first, as a static object made before any other: the standard descriptors
// made valid, the process kept out of core files and other processes' reach, and running out of
// memory ending the run with the prefix and the system's reason ("cannot allocate memory") as its
// line and with this status, `cleanUp` (when given, allocating nothing) first, instead of an
// abort with no line at all. A fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT), in any
// thread, ends it the same way with the internal-failure prefix and " (sinal N)" as its line,
// written with write(2) alone; builds with the sanitizers keep the sanitizers' own handlers.
struct ProcessStart {
    ProcessStart(const char *outOfMemoryPrefix, const char *internalFailurePrefix, State status,
                 void (*cleanUp)() = nullptr);
};

} // namespace plugin
