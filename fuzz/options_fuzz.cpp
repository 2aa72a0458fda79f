// The option reader on arbitrary command lines: NUL bytes separate the arguments.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "status_check/options.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    // Starts with one empty argument, so back() and front() hold even for empty input.
    std::vector<std::string> arguments(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            // Empty arguments are kept: "a", NUL, NUL, "b" gives "a", "" and "b".
            arguments.emplace_back();
        } else {
            arguments.back().push_back(static_cast<char>(data[i]));
        }
    }
    // The views point into arguments, which must not change from here on.
    const std::vector<std::string_view> views(arguments.begin(), arguments.end());
    (void)status_check::parseOptions(views);
    (void)status_check::usageListing(arguments.front());
    return 0;
}
