// The command line of either check: options with one or two dashes read by a table of the
// check's own, the usage listing and the reading messages.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plugin {

// The reader itself, for any program of this family: a table of options, each bound to the
// field that receives its value.
enum class OptionKind { Text, Boolean, Integer };

struct OptionDefinition {
    std::string_view Name;
    OptionKind Kind;
    std::string_view Usage;
    // Where the value goes: the one matching Kind.
    std::string *Text = nullptr;
    bool *Flag = nullptr;
    std::int64_t *Integer = nullptr;
};

struct ReadingFailure {
    bool Failed = false;
    // The reading message; empty for a help request, which fails without one.
    std::string Message;
};

// Reads the arguments into the table's fields. The table is listed in byte order of the names.
ReadingFailure readOptions(std::span<const OptionDefinition> table,
                           std::span<const std::string> arguments);

// The usage listing of a table, headed by the program name.
std::string listUsage(std::string_view programName, std::span<const OptionDefinition> table);

// A check's options as read: its values, or the failure.
template <class Values> struct Reading {
    Values Read;
    bool Failed = false;
    // The reading message; empty for a help request, which fails without one.
    std::string Message;
};

// Reads the arguments through a check's table, which `tableOf` binds to a set of values.
template <class Values, class TableOf>
Reading<Values> readWith(TableOf tableOf, std::span<const std::string> arguments) {
    Reading<Values> reading;
    const auto table = tableOf(reading.Read);
    ReadingFailure failed = readOptions(table, arguments);
    reading.Failed = failed.Failed;
    reading.Message = std::move(failed.Message);
    return reading;
}

// The usage listing of a check's table.
template <class Values, class TableOf>
std::string listUsageWith(TableOf tableOf, std::string_view programName) {
    Values unused;
    return listUsage(programName, tableOf(unused));
}

// The program name as invoked (or the check's own name when there is none) and the arguments
// after it.
struct CommandLine {
    std::string ProgramName;
    std::vector<std::string> Arguments;
};
CommandLine commandLine(int argc, char **argv, std::string_view fallbackName);

} // namespace plugin
