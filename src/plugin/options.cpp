/*
 * Reads command-line options against a table supplied by the caller. readOptions looks each name
 * up and writes its value straight through the pointers in the matching entry, so fields set
 * before a failure stay set. listUsage prints the same table, and commandLine splits argv into the
 * program name and views of the arguments that readOptions takes.
 */
#include "plugin/options.h"

#include "common/text.h"

namespace plugin {
namespace {

const OptionDefinition *findOption(std::span<const OptionDefinition> table, std::string_view name) {
    for (const auto &option : table)
        if (option.Name == name)
            return &option;
    return nullptr;
}

// Accepts exactly these spellings, so "yes" or "tRUE" is refused; `out` is left untouched on
// refusal.
bool parseBoolean(std::string_view value, bool &out) {
    for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
        if (value == t)
            return out = true, true;
    for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
        if (value == f)
            return out = false, true;
    return false;
}

} // namespace

Reading<void> readOptions(std::span<const OptionDefinition> table,
                          std::span<const std::string_view> arguments) {
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view argument = arguments[i];
        // The first argument that is not an option, a lone "-" included, ends the reading
        // successfully; whatever follows it is not looked at.
        if (argument.size() < 2 || argument[0] != '-')
            break;
        std::string_view name = argument;
        name.remove_prefix(1);
        if (name[0] == '-') {
            name.remove_prefix(1);
            if (name.empty())
                break; // "--" ends the options and is itself consumed
        }
        // One or two dashes are gone by now, so this refuses "---x", "-=x" and "--=x".
        if (name.empty() || name[0] == '-' || name[0] == '=')
            return common::fail("bad flag syntax: " + std::string(argument));
        std::string_view value;
        bool hasValue = false;
        // Only the first "=" splits, so "-a=b=c" gives the name "a" and the value "b=c". hasValue
        // tells "-a=", an empty value, from "-a", no value.
        if (const auto eq = name.find('='); eq != std::string_view::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            hasValue = true;
        }
        const OptionDefinition *option = findOption(table, name);
        if (option == nullptr) {
            // Tested only after the lookup, so a table may define "help" or "h" as options of its
            // own.
            if (name == "help" || name == "h")
                return std::unexpected(HelpRequest{});
            return common::fail("flag provided but not defined: -" + std::string(name));
        }
        // Set before the value is read, so it is true even when the value is then refused.
        if (option->Given != nullptr)
            *option->Given = true;
        // A boolean never takes the next argument: in "-v false" the flag becomes true, and
        // "false" ends the reading as a non-option.
        if (option->Kind == OptionKind::Boolean) {
            bool flag = true;
            if (hasValue && !parseBoolean(value, flag)) {
                return common::fail("invalid boolean value " + common::quote(value) + " for -" +
                                    std::string(name) + ": parseBool: parsing " +
                                    common::quote(value) + ": invalid syntax");
            }
            *option->Flag = flag;
            continue;
        }
        if (!hasValue) {
            // A text or integer option takes the next argument whatever it looks like.
            if (i + 1 >= arguments.size())
                return common::fail("flag needs an argument: -" + std::string(name));
            // Advancing `i` here keeps the loop from reading the value as an option of its own.
            value = arguments[++i];
        }
        // Booleans have been dealt with, so anything but an integer is text. Secret is tested
        // before Text, so an entry that sets Secret can leave Text null.
        if (option->Kind == OptionKind::Integer) {
            NFE_ASSIGN_OR_RETURN_WITH("invalid value " + common::quote(value) + " for flag -" +
                                          std::string(name) + ": ",
                                      *option->Integer, common::parseInt64(value, true));
        } else if (option->Secret != nullptr) {
            *option->Secret = common::Secret(value);
        } else {
            *option->Text = value;
        }
    }
    return {};
}

std::string listUsage(std::string_view programName, std::span<const OptionDefinition> table) {
    std::string listing = "Usage of ";
    listing += programName;
    listing += ":\n";
    for (const auto &option : table) {
        listing += "  -";
        listing += option.Name;
        if (option.Kind == OptionKind::Text)
            listing += " string";
        if (option.Kind == OptionKind::Integer)
            listing += " int";
        listing += "\n    \t";
        // A line break inside the usage text is followed by the same indent, which keeps
        // continuation lines in the description column.
        for (char c : option.Usage) {
            listing += c;
            if (c == '\n')
                listing += "    \t";
        }
        listing += '\n';
    }
    return listing;
}

CommandLine commandLine(int argc, char **argv, std::string_view fallbackName) {
    // argc may be 0, when argv[0] is no program name; the range is then empty.
    return {argc > 0 ? std::string(argv[0]) : std::string(fallbackName),
            std::vector<std::string_view>(argv + (argc > 0 ? 1 : 0), argv + argc)};
}

} // namespace plugin
