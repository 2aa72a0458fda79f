#include "status_check/run.h"

#include <span>
#include <string>
#include <variant>
#include <vector>

#include "exchange/credentials_file.h"
#include "exchange/response.h"
#include "exchange/states.h"
#include "exchange/transfer.h"
#include "pkcs12/container.h"
#include "plugin/cert_info.h"
#include "plugin/container_file.h"
#include "plugin/password.h"
#include "plugin/prologue.h"
#include "settings.h"
#include "status_check/options.h"
#include "status_check/outcome.h"
#include "trust/verify.h"
#include "x509/chain.h"

namespace status_check {
namespace {

using plugin::criticalEnding;
using plugin::debug;
using plugin::Ending;
using plugin::State;

// A check that cannot run because it is misconfigured must never show as OK in the monitoring
// system, so a missing required option ends with CRITICAL, not 0, after the usage listing.
common::Result<void> requiredOptions(const Options &options) {
    if (options.Certificate.empty() || options.Password.empty() || options.Uf.empty())
        return common::fail("");
    return {};
}

// Once the usage listing is written (a command line that cannot be read, a help request, a
// missing required option) the run ends CRITICAL without a line, whatever the reason.
template <class Reason> Ending withoutLine(const Reason &) {
    return {State::Critical, std::nullopt};
}

// The transfer library reads the key from a PEM file, and only an RSA key is written there.
common::Result<void> usableForTheTransfer(const pkcs12::PrivateKey &key) {
    if (key.Kind != pkcs12::KeyKind::Rsa)
        return common::fail("Erro - a chave privada do certificado não é RSA; apenas chaves RSA "
                            "são suportadas na conexão");
    return {};
}

// The credentials file stored, the transfer made, the file removed: the file lives as long as
// `stored`, whichever way this returns. libcurl's SSL context callback removes it already once it
// has loaded the key; its end here is for the transfers that fail before.
common::Result<exchange::TransferOutcome>
transferWithCredentials(exchange::Transfer &transfer, const x509::Certificate &client,
                        const pkcs12::PrivateKey &key, exchange::IssuingChain chain,
                        const Options &options, const std::string &url, const std::string &envelope,
                        long transferTimeout) {
    NFE_ASSIGN_OR_RETURN(const exchange::CredentialsFile stored,
                         exchange::storeCert(client, key, options.Password.text(), chain));
    NFE_TRY(exchange::configureTransfer(transfer, {url, stored.Path, options.Password.text(),
                                                   envelope, options.Verbose, transferTimeout,
                                                   config::ServerAuthorities}));
    return exchange::doRequest(transfer.Handle.get());
}

const plugin::CheckSetUp<Options> SetUp{
    "check_nfe_status",        parseOptions,   usageListing,
    requiredOptions,           criticalEnding, withoutLine<plugin::ReadingFailure>,
    withoutLine<common::Error>};

} // namespace

Ending run(int argc, char **argv, long transferTimeout) {
    auto start = plugin::prologue(argc, argv, SetUp);
    if (auto *ending = std::get_if<Ending>(&start))
        return std::move(*ending);
    const Options options = std::move(std::get<Options>(start));
    // A value that names no service ends the run before anything is read or sent.
    const auto service = chooseService(options);
    NFE_END_ON_FAILURE(service, criticalEnding);

    debug("CERTIFICATE: " + options.Certificate, 1);
    debug("UF: " + options.Uf, 1);

    const auto data = plugin::getPkcs12Data(options.Certificate);
    NFE_END_ON_FAILURE(data, criticalEnding);

    const auto decoded = pkcs12::decodeContainer(*data, options.Password.text());
    NFE_END_ON_FAILURE(decoded, criticalEnding);
    const x509::Certificate &client = decoded->Certificates.front();

    if (options.InfoCert) {
        plugin::showCertInfo(client);
        return {State::Ok, std::nullopt};
    }

    NFE_END_ON_FAILURE(trust::screenClientCertificate(client), criticalEnding);

    auto transfer = exchange::createTransfer();
    NFE_END_ON_FAILURE(transfer, criticalEnding);

    const auto request = exchange::getRequestInformation(options.Uf, *service);
    NFE_END_ON_FAILURE(request, criticalEnding);
    if (options.ServiceNamed)
        debug("SERVICE: " + describeService(*service, *request), 1);
    debug("REQUEST:\n" + request->Envelope, 2);

    NFE_END_ON_FAILURE(usableForTheTransfer(decoded->Key), criticalEnding);

    // The container's other certificates that issued the client's go with it: an authorizer
    // that knows only the root (GO's) refuses a client certificate sent alone.
    const auto chain = x509::issuingChain(client, std::span(decoded->Certificates).subspan(1));
    const auto outcome = transferWithCredentials(*transfer, client, decoded->Key, chain, options,
                                                 request->Url, request->Envelope, transferTimeout);
    NFE_END_ON_FAILURE(outcome, criticalEnding);
    NFE_END_ON_FAILURE(outcome->Status, criticalEnding);
    debug("RESPONSE:\n" + outcome->Body, 2);

    exchange::Result record;
    const auto parsed = exchange::parseResponse(outcome->Body, record);
    NFE_END_ON_FAILURE(parsed, criticalEnding);
    debug("XML PARSED:\n" + exchange::dumpRecord(record), 3);

    CURL *handle = transfer->Handle.get();
    return judgeOutcome(record.Msg.CStat, record.Msg.XMotivo, record.Msg.TMed,
                        {[handle] { return exchange::responseCode(handle); },
                         [handle] { return exchange::totalTime(handle); }});
}

} // namespace status_check
