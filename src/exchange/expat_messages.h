// expat's errors in the answer reader's own words: the fixed messages and the line they name.
#pragma once

#include <cstddef>
#include <string_view>

#include <expat.h>

#include "common/error.h"

namespace exchange {

// The message for expat's error `code`; `at` is the body offset expat points at, `openElement`
// the name of the innermost element open then (for a mismatched end tag). Errors without a
// message of our own keep expat's text.
common::Error expatError(std::string_view body, std::size_t at, XML_Error code,
                         std::string_view openElement);

} // namespace exchange
