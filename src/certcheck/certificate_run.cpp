#include "certcheck/certificate_run.h"

#include <ctime>
#include <string>
#include <vector>

#include "certcheck/certificate_options.h"
#include "certcheck/expiry.h"
#include "common/password.h"
#include "credentials/container.h"
#include "credentials/container_file.h"
#include "credentials/verify.h"
#include "driver/reporting.h"
#include "settings.h"

namespace certcheck {
namespace {

[[noreturn]] void finish(const driver::Ending &ending) {
    driver::exit(ending.Status, ending.Line);
}

} // namespace

void runCertificateCheck(int argc, char **argv) {
    const std::string programName = argc > 0 ? argv[0] : "check_nfe_certificate";
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);

    // Whatever keeps the check from judging is UNKNOWN, never OK: a misconfigured check must
    // show in the monitoring system.
    const CertificateOptionsReading reading = parseCertificateOptions(arguments);
    if (reading.Failed) {
        const std::string listing = certificateUsageListing(programName);
        if (reading.Message.empty()) {
            driver::writeError(listing);
            finish(unknownEnding("uso pedido (-help); nenhuma verificação feita"));
        }
        driver::writeError(reading.Message + "\n" + listing);
        finish(unknownEnding("linha de comando inválida: " + reading.Message));
    }
    CertificateOptions options = reading.Values;

    if (options.Version)
        driver::exit(0, std::string("Version: ") + config::Version);

    // -password, else the environment; a password file that cannot be used ends the run here.
    auto chosen = password::choosePassword(std::move(options.Password));
    if (!chosen)
        finish(unknownEnding(chosen.error().text));
    options.Password = std::move(*chosen);

    if (const auto problem = optionsProblem(options)) {
        driver::writeError(certificateUsageListing(programName));
        finish(unknownEnding(*problem));
    }

    // The container is found, read and decoded exactly as the status check does it, and its
    // first certificate is the one the status check would present.
    const auto data = credentials::getPkcs12Data(options.Certificate);
    if (!data)
        finish(unknownEnding(data.error().text));
    const auto decoded = credentials::decodeContainer(*data, options.Password);
    if (!decoded)
        finish(unknownEnding(decoded.error().text));
    const credentials::Certificate &client = decoded->Certificates.front();

    const auto verified = credentials::verify(client);
    const std::optional<Error> refusal =
        verified ? std::nullopt : std::optional<Error>(verified.error());
    finish(
        judgeCertificate(client, refusal, std::time(nullptr), {options.Warning, options.Critical}));
}

} // namespace certcheck
