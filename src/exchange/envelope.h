// The SOAP 1.2 status request for one state's numeric code, and the HTTP headers it is sent with.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace exchange {

// One line of UTF-8, no trailing newline; only the two digits of the code vary.
std::string buildEnvelope(std::string_view stateCode);

// The request's headers, in the order they are sent: the SOAP 1.2 content type and the
// SOAPAction.
std::vector<std::string> requestHeaders();

} // namespace exchange
