#include "driver/run.h"

#include <string>
#include <vector>

#include "common/password.h"
#include "credentials/cert_info.h"
#include "credentials/container.h"
#include "credentials/container_file.h"
#include "credentials/credentials_file.h"
#include "credentials/verify.h"
#include "driver/options.h"
#include "driver/outcome.h"
#include "driver/reporting.h"
#include "exchange/response.h"
#include "exchange/server_trust.h"
#include "exchange/states.h"
#include "exchange/transfer.h"
#include "settings.h"

namespace driver {
namespace {

std::optional<Error> errorOf(const auto &result) {
    if (result)
        return std::nullopt;
    return result.error();
}

} // namespace

int run(int argc, char **argv) {
    const std::string programName = argc > 0 ? argv[0] : "check_nfe_status";
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);

    const OptionsReading reading = parseOptions(arguments);
    if (reading.Failed) {
        writeError(reading.Message.empty() ? usageListing(programName)
                                           : reading.Message + "\n" + usageListing(programName));
        endProcess(2);
    }
    Options options = reading.Values;
    setTraceLevel(options.Verbose);

    if (options.Version)
        exit(0, std::string("Version: ") + config::Version);

    // -password, else the environment; a password file that cannot be used ends the run here.
    auto chosen = password::choosePassword(std::move(options.Password));
    debug(errorOf(chosen), "", 0);
    options.Password = std::move(*chosen);

    // A check that cannot run because it is misconfigured must never show as OK in the
    // monitoring system, so a missing required option ends with CRITICAL, not 0.
    if (options.Certificate.empty() || options.Password.empty() || options.Uf.empty()) {
        writeError(usageListing(programName));
        endProcess(2);
    }

    debug(std::nullopt, "CERTIFICATE: " + options.Certificate, 1);
    debug(std::nullopt, "UF: " + options.Uf, 1);

    const auto data = credentials::getPkcs12Data(options.Certificate);
    debug(errorOf(data), "", 0);

    const auto decoded = credentials::decodeContainer(*data, options.Password);
    debug(errorOf(decoded), "", 0);
    const credentials::Certificate &client = decoded->Certificates.front();

    if (options.InfoCert) {
        credentials::showCertInfo(client);
        endProcess(0);
    }

    debug(errorOf(credentials::verify(client)), "", 0);

    CURL *handle = exchange::createHandle();
    if (handle == nullptr)
        debug(Error{"Erro - não foi possível iniciar a transferência HTTPS"}, "", 0);
    // The handshake reads the authorities the validity check has just indexed, on demand.
    const auto &store = credentials::systemTrustStore();
    exchange::trustServerOnDemand(handle, store ? &*store : nullptr);

    const auto request = exchange::getRequestInformation(options.Uf);
    debug(errorOf(request), "", 0);
    debug(std::nullopt, "REQUEST:\n" + request->Envelope, 2);

    // The transfer library reads the key from a PEM file, and only an RSA key is written there.
    if (decoded->Key.Kind != credentials::KeyKind::Rsa) {
        debug(Error{"Erro - a chave privada do certificado não é RSA; apenas chaves RSA são "
                    "suportadas na conexão"},
              "", 0);
    }

    const auto path = credentials::storeCert(client, decoded->Key, options.Password);
    debug(errorOf(path), "", 0);

    // Nothing may end the run between here and the removal of the credentials file.
    exchange::configureTransfer(
        handle, {request->Url, *path, options.Password, request->Envelope, options.Verbose});
    const exchange::TransferOutcome transfer = exchange::doRequest(handle);
    credentials::removeCredentialsFile(*path);

    exchange::Result record;
    debug(transfer.Failure, "RESPONSE:\n" + transfer.Body, 2);

    const auto parsed = exchange::parseResponse(transfer.Body, record);
    debug(errorOf(parsed), "XML PARSED:\n" + exchange::dumpRecord(record), 3);

    const Ending ending = judgeOutcome(record.Msg.CStat, record.Msg.XMotivo, record.Msg.TMed,
                                       {[handle] { return exchange::responseCode(handle); },
                                        [handle] { return exchange::totalTime(handle); }});
    exit(ending.Status, ending.Line);
}

} // namespace driver
