// The command line of either check: options with one or two dashes read by a table of the
// check's own, the usage listing and the reading messages.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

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
};

// Reads the arguments into the table's fields. The table is listed in byte order of the names.
// Fails with the reading message, or with an empty text for a help request (-help, -h), which
// has no message of its own.
common::Result<void> readOptions(std::span<const OptionDefinition> table,
                                 std::span<const std::string> arguments);

// The failure of a reading is a help request rather than a reading error.
inline bool isHelpRequest(const common::Error &failure) {
    return failure.text.empty();
}

// The usage listing of a table, headed by the program name.
std::string listUsage(std::string_view programName, std::span<const OptionDefinition> table);

// Reads the arguments through a check's table, which `tableOf` binds to a set of values: the
// values as read, or the failure as readOptions gives it.
template <class Values, class TableOf>
common::Result<Values> readWith(TableOf tableOf, std::span<const std::string> arguments) {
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
// after it.
struct CommandLine {
    std::string ProgramName;
    std::vector<std::string> Arguments;
};
CommandLine commandLine(int argc, char **argv, std::string_view fallbackName);

} // namespace plugin
