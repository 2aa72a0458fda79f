#include "status_check/run.h"

#include <span>
#include <string>
#include <vector>

#include "exchange/credentials_file.h"
#include "exchange/response.h"
#include "exchange/states.h"
#include "exchange/transfer.h"
#include "pkcs12/container.h"
#include "plugin/cert_info.h"
#include "plugin/container_file.h"
#include "plugin/password.h"
#include "settings.h"
#include "status_check/options.h"
#include "status_check/outcome.h"
#include "trust/verify.h"
#include "x509/chain.h"

namespace status_check {
namespace {

using plugin::debug;
using plugin::Ending;
using plugin::State;

// A step's error ends the run: debug turns it into the run's ending, returned at once.
#define END_ON_ERROR(result)                                                                       \
    do {                                                                                           \
        if (auto ending_ = debug((result), "", 0))                                                 \
            return *std::move(ending_);                                                            \
    } while (false)

} // namespace

Ending run(int argc, char **argv, long transferTimeout) {
    const auto [programName, arguments] = plugin::commandLine(argc, argv, "check_nfe_status");

    auto reading = parseOptions(arguments);
    if (!reading) {
        const std::string listing = usageListing(programName);
        plugin::writeError(plugin::isHelpRequest(reading.error())
                               ? listing
                               : reading.error().text + "\n" + listing);
        return {State::Critical, std::nullopt};
    }
    Options options = std::move(*reading);
    plugin::setTraceLevel(options.Verbose);

    if (options.Version)
        return {State::Ok, std::string("Version: ") + config::Version};

    // -password, else the environment; a password file that cannot be used ends the run here.
    auto chosen = plugin::choosePassword(std::move(options.Password));
    END_ON_ERROR(chosen);
    options.Password = std::move(*chosen);

    // A check that cannot run because it is misconfigured must never show as OK in the
    // monitoring system, so a missing required option ends with CRITICAL, not 0.
    if (options.Certificate.empty() || options.Password.empty() || options.Uf.empty()) {
        plugin::writeError(usageListing(programName));
        return {State::Critical, std::nullopt};
    }

    debug("CERTIFICATE: " + options.Certificate, 1);
    debug("UF: " + options.Uf, 1);

    const auto data = plugin::getPkcs12Data(options.Certificate);
    END_ON_ERROR(data);

    const auto decoded = pkcs12::decodeContainer(*data, options.Password);
    END_ON_ERROR(decoded);
    const x509::Certificate &client = decoded->Certificates.front();

    if (options.InfoCert) {
        plugin::showCertInfo(client);
        return {State::Ok, std::nullopt};
    }

    END_ON_ERROR(trust::verify(client));

    CURL *handle = exchange::createHandle();
    if (handle == nullptr)
        return {State::Critical, "Erro - não foi possível iniciar a transferência HTTPS"};

    const auto request = exchange::getRequestInformation(options.Uf);
    END_ON_ERROR(request);
    debug("REQUEST:\n" + request->Envelope, 2);

    // The transfer library reads the key from a PEM file, and only an RSA key is written there.
    if (decoded->Key.Kind != pkcs12::KeyKind::Rsa) {
        return {State::Critical, "Erro - a chave privada do certificado não é RSA; apenas chaves "
                                 "RSA são suportadas na conexão"};
    }

    // The container's other certificates that issued the client's go with it: an authorizer
    // that knows only the root (GO's) refuses a client certificate sent alone.
    const auto chain = x509::issuingChain(client, std::span(decoded->Certificates).subspan(1));
    const auto path = exchange::storeCert(client, decoded->Key, options.Password, chain);
    END_ON_ERROR(path);

    // Nothing may end the run between here and the removal of the credentials file.
    exchange::configureTransfer(handle,
                                {request->Url, *path, options.Password, request->Envelope,
                                 options.Verbose, transferTimeout, config::ServerAuthorities});
    const exchange::TransferOutcome transfer = exchange::doRequest(handle);
    // Removed already once libcurl had read it; here for the transfers that failed before.
    exchange::removeCredentialsFile(*path);

    if (auto ending = debug(transfer.Failure, "RESPONSE:\n" + transfer.Body, 2))
        return *std::move(ending);

    exchange::Result record;
    const auto parsed = exchange::parseResponse(transfer.Body, record);
    if (auto ending = debug(parsed, "XML PARSED:\n" + exchange::dumpRecord(record), 3))
        return *std::move(ending);

    return judgeOutcome(record.Msg.CStat, record.Msg.XMotivo, record.Msg.TMed,
                        {[handle] { return exchange::responseCode(handle); },
                         [handle] { return exchange::totalTime(handle); }});
}

} // namespace status_check
