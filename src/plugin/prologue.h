// What both checks do before their own work, and the one way a step's failure ends a run.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "common/error.h"
#include "plugin/options.h"
#include "plugin/password.h"
#include "plugin/reporting.h"
#include "settings.h"

namespace plugin {

// How a check ends on a step's failure: its state and the failure's text as the line (or the
// out-of-memory ending). The status check says CRITICAL, the certificate check UNKNOWN.
using FailureEnding = Ending (*)(const common::Error &failure);

// A step's failure ends the run with the check's ending, returned at once; a success goes on.
// `result` is anything with operator bool and error() (a common::Result).
#define NFE_END_ON_FAILURE(result, failureEnding)                                                  \
    do {                                                                                           \
        if (auto &&nfe_step_ = (result); !nfe_step_)                                               \
            return (failureEnding)(nfe_step_.error());                                             \
    } while (false)

// What the two checks' prologues differ in.
template <class Options> struct CheckSetUp {
    std::string_view Name; // the program name when the command line has none
    Reading<Options> (*Parse)(std::span<const std::string_view> arguments);
    std::string (*Usage)(std::string_view programName);
    // The options a check cannot run without; the failure's text is the check's to word.
    common::Result<void> (*Required)(const Options &options);
    FailureEnding Failure;
    // After the usage listing was written: the ending of an unreadable command line (or a
    // request for the listing) and of a missing required option.
    Ending (*Unreadable)(const ReadingFailure &reading);
    Ending (*Missing)(const common::Error &missing);
};

// The command line read (the usage listing on standard error when it cannot be), the trace
// level set, -version answered, the password chosen (-password, else the environment) and the
// required options present: the options to run with, or the run's ending.
template <class Options>
std::variant<Options, Ending> prologue(int argc, char **argv, const CheckSetUp<Options> &setUp) {
    const auto [programName, arguments] = commandLine(argc, argv, setUp.Name);
    auto reading = setUp.Parse(arguments);
    if (!reading) {
        const auto *error = std::get_if<common::Error>(&reading.error());
        const std::string listing = setUp.Usage(programName);
        writeError(error == nullptr ? listing : error->text + "\n" + listing);
        return setUp.Unreadable(reading.error());
    }
    Options options = std::move(*reading);
    if constexpr (requires { options.Verbose; })
        setTraceLevel(options.Verbose);

    if (options.Version)
        return Ending{State::Ok, std::string("Version: ") + config::Version};

    auto chosen = choosePassword(std::move(options.Password));
    if (!chosen)
        return setUp.Failure(chosen.error());
    options.Password = std::move(*chosen);

    if (auto required = setUp.Required(options); !required) {
        writeError(setUp.Usage(programName));
        return setUp.Missing(required.error());
    }
    return options;
}

} // namespace plugin
