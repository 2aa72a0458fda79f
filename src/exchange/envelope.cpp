/*
 * Builds the status request body by plain string concatenation and supplies the HTTP headers that
 * go with it. Nothing is XML-escaped, so the state code must already be bare digits, as
 * getRequestInformation ensures by passing a code from its fixed table.
 */
#include "exchange/envelope.h"

#include "settings.h"

namespace exchange {

std::string buildEnvelope(std::string_view stateCode, ServiceEnvironment environment) {
    const std::string nfe = config::NfeNamespace;
    std::string envelope;
    envelope.reserve(512);
    envelope += "<?xml version=\"1.0\" encoding=\"utf-8\"?>";
    envelope += "<soap:Envelope xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
                " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\""
                " xmlns:soap=\"http://www.w3.org/2003/05/soap-envelope\">";
    envelope += "<soap:Body>";
    envelope += "<nfeDadosMsg xmlns=\"" + nfe + "/wsdl/NFeStatusServico4\">";
    // This default namespace replaces the WSDL one declared on the parent, so consStatServ, tpAmb,
    // cUF and xServ all belong to the bare NF-e namespace.
    envelope += "<consStatServ versao=\"4.00\" xmlns=\"" + nfe + "\">";
    // Any value but Homologation selects 1, production.
    envelope +=
        environment == ServiceEnvironment::Homologation ? "<tpAmb>2</tpAmb>" : "<tpAmb>1</tpAmb>";
    envelope += "<cUF>";
    envelope += stateCode;
    envelope += "</cUF>";
    envelope += "<xServ>STATUS</xServ>";
    envelope += "</consStatServ></nfeDadosMsg></soap:Body></soap:Envelope>";
    return envelope;
}

std::vector<std::string> requestHeaders() {
    // Deliberately the protocol-query operation (nfeConsultaNF), not the status one the envelope
    // carries: it is the action this check has always sent, for every state.
    return {
        "Content-Type: application/soap+xml; charset=utf-8",
        "SOAPAction: \"" + std::string(config::NfeNamespace) +
            "/wsdl/NFeConsultaProtocolo4/nfeConsultaNF\"",
    };
}

} // namespace exchange
