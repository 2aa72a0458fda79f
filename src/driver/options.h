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

} // namespace driver
