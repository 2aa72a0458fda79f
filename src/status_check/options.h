// The status check's command line.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "plugin/options.h"

namespace status_check {

struct Options {
    std::string Certificate;
    std::string Password;
    std::string Uf;
    bool InfoCert = false;
    bool Version = false;
    std::int64_t Verbose = 0;
};

// Reads the arguments that follow the program name (see plugin::readOptions for the failures).
common::Result<Options> parseOptions(std::span<const std::string> arguments);

// The usage listing, headed by the program name exactly as it was invoked.
std::string usageListing(std::string_view programName);

} // namespace status_check
