// The command line of either check: options with one or two dashes read by a table of the
// check's own, the usage listing and the reading messages.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.h"
#include "common/secret.h"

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
    // Set when the option is on the command line, whatever its value; optional.
    bool *Given = nullptr;
    common::Secret *Secret = nullptr; // instead of Text: the password
};

// A request for the usage listing (-help, -h, when the table has no such option): no reading
// error, and without a message of its own.
struct HelpRequest {};

// Why a command line was not read: the reading message, or a help request.
using ReadingFailure = std::variant<common::Error, HelpRequest>;
template <class T> using Reading = std::expected<T, ReadingFailure>;

// Reads the arguments into the table's fields. The table is listed in byte order of the names.
Reading<void> readOptions(std::span<const OptionDefinition> table,
                          std::span<const std::string_view> arguments);

// The usage listing of a table, headed by the program name.
std::string listUsage(std::string_view programName, std::span<const OptionDefinition> table);

// Reads the arguments through a check's table, which `tableOf` binds to a set of values: the
// values as read, or the failure as readOptions gives it.
template <class Values, class TableOf>
Reading<Values> readWith(TableOf tableOf, std::span<const std::string_view> arguments) {
    Values values;
    NFE_TRY(readOptions(tableOf(values), arguments));
    return values;
}

// The usage listing of a check's table.
template <class Values, class TableOf>
std::string listUsageWith(TableOf tableOf, std::string_view programName) {
    Values unused;
    return listUsage(programName, tableOf(unused));
}

// The program name as invoked (or the check's own name when there is none) and the arguments
// after it, seen where the process was given them: the password among them is not copied.
struct CommandLine {
    std::string ProgramName;
    std::vector<std::string_view> Arguments;
};
CommandLine commandLine(int argc, char **argv, std::string_view fallbackName);

} // namespace plugin
