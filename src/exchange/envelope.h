// The SOAP 1.2 status request for one state's numeric code, and the HTTP headers it is sent with.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace exchange {

// The environment a request is for: its tpAmb, 1 in production and 2 in homologation.
enum class ServiceEnvironment { Production, Homologation };

// One line of UTF-8, no trailing newline; only the two digits of the code and the one of the
// environment vary.
std::string buildEnvelope(std::string_view stateCode,
                          ServiceEnvironment environment = ServiceEnvironment::Production);

// The request's headers, in the order they are sent: the SOAP 1.2 content type and the
// SOAPAction.
std::vector<std::string> requestHeaders();

} // namespace exchange
