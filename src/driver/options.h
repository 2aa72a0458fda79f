// The command line: options with one or two dashes, the usage listing and the reading messages.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace driver {

struct Options {
    std::string Certificate;
    std::string Password;
    std::string Uf;
    bool InfoCert = false;
    bool Version = false;
    std::int64_t Verbose = 0;
};

struct OptionsReading {
    Options Values;
    bool Failed = false;
    // The reading message; empty for a help request, which fails without one.
    std::string Message;
};

// Reads the arguments that follow the program name.
OptionsReading parseOptions(std::span<const std::string> arguments);

// The usage listing, headed by the program name exactly as it was invoked.
std::string usageListing(std::string_view programName);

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

} // namespace driver
