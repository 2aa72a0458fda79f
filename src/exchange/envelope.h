// The SOAP 1.2 status request for one state's numeric code.
#pragma once

#include <string>
#include <string_view>

namespace exchange {

// One line of UTF-8, no trailing newline; only the two digits of the code vary.
std::string buildEnvelope(std::string_view stateCode);

} // namespace exchange
