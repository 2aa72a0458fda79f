// The state endpoint table: each UF's numeric code and the URL of its status service.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace exchange {

struct StateRow {
    std::string_view Uf;
    std::string_view Code; // the two-digit numeric code, kept as text
    std::string Url;
};

struct RequestInformation {
    std::string Envelope;
    std::string Url;
};

// Finds the row of a UF by exact, case-sensitive comparison; otherwise fails with a one-line
// "Erro - UF desconhecida" that quotes what was given.
common::Result<StateRow> findState(std::string_view uf);

// The request envelope for the UF's numeric code and the endpoint URL.
common::Result<RequestInformation> getRequestInformation(std::string_view uf);

} // namespace exchange
