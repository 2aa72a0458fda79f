// The state endpoint table: each UF's numeric code and the URLs of its status services, NF-e and
// NFC-e, production and homologation, at its own authorizer or at its contingency one (SVC).
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "exchange/envelope.h"

namespace exchange {

// The invoice model whose authorizer is asked: NF-e (55) or NFC-e (65).
enum class InvoiceModel { Nfe, Nfce };

// Which status service of a state is asked. Without anything else: NF-e in production at the
// state's own authorizer.
struct Service {
    InvoiceModel Model = InvoiceModel::Nfe;
    ServiceEnvironment Environment = ServiceEnvironment::Production;
    // The state's contingency authorizer (SVC-AN or SVC-RS) instead of its own; NF-e only.
    bool Contingency = false;
};

// The service, or a one-line "Erro - " when there is none: there is no contingency authorizer
// for NFC-e.
common::Result<Service> makeService(InvoiceModel model, ServiceEnvironment environment,
                                    bool contingency);

struct StateRow {
    std::string_view Uf;
    std::string_view Code; // the two-digit numeric code, kept as text
    std::string Url;
    std::string_view ContingencyAuthorizer; // the state's SVC: "SVC-AN" or "SVC-RS"
};

struct RequestInformation {
    std::string Envelope;
    std::string Url;
    std::string_view ContingencyAuthorizer;
};

// Finds the row of a UF by exact, case-sensitive comparison, with the URL of the service asked
// (NF-e in production at the state's own authorizer when none is named); otherwise fails with a
// one-line "Erro - UF desconhecida" that quotes what was given.
common::Result<StateRow> findState(std::string_view uf, const Service &service = {});

// The request envelope for the UF's numeric code in the service's environment, and the URL of
// the service. The code is the state's own also when its contingency authorizer is asked.
common::Result<RequestInformation> getRequestInformation(std::string_view uf,
                                                         const Service &service = {});

} // namespace exchange
