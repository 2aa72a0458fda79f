#include "cert_check/run.h"

#include <ctime>
#include <string>
#include <vector>

#include "cert_check/expiry.h"
#include "cert_check/options.h"
#include "pkcs12/container.h"
#include "plugin/container_file.h"
#include "plugin/password.h"
#include "plugin/reporting.h"
#include "settings.h"
#include "trust/verify.h"

namespace cert_check {

plugin::Ending runCertificateCheck(int argc, char **argv) {
    const auto [programName, arguments] = plugin::commandLine(argc, argv, "check_nfe_certificate");

    // Whatever keeps the check from judging is UNKNOWN, never OK: a misconfigured check must
    // show in the monitoring system.
    auto reading = parseCertificateOptions(arguments);
    if (!reading) {
        const std::string listing = certificateUsageListing(programName);
        if (plugin::isHelpRequest(reading.error())) {
            plugin::writeError(listing);
            return unknownEnding("uso pedido (-help); nenhuma verificação feita");
        }
        plugin::writeError(reading.error().text + "\n" + listing);
        return unknownEnding("linha de comando inválida: " + reading.error().text);
    }
    CertificateOptions options = std::move(*reading);

    if (options.Version)
        return {plugin::State::Ok, std::string("Version: ") + config::Version};

    // -password, else the environment; a password file that cannot be used ends the run here.
    auto chosen = plugin::choosePassword(std::move(options.Password));
    if (!chosen)
        return unknownEnding(chosen.error().text);
    options.Password = std::move(*chosen);

    if (const auto usable = checkOptions(options); !usable) {
        plugin::writeError(certificateUsageListing(programName));
        return unknownEnding(usable.error().text);
    }

    // The container is found, read and decoded exactly as the status check does it, and its
    // first certificate is the one the status check would present.
    const auto data = plugin::getPkcs12Data(options.Certificate);
    if (!data)
        return unknownEnding(data.error().text);
    const auto decoded = pkcs12::decodeContainer(*data, options.Password);
    if (!decoded)
        return unknownEnding(decoded.error().text);
    const x509::Certificate &client = decoded->Certificates.front();

    // A refusal that running out of memory caused is no judgement of the certificate.
    const auto validity = trust::verify(client);
    if (!validity) {
        if (auto lackOfMemory = plugin::outOfMemoryEnding())
            return *std::move(lackOfMemory);
    }
    return judgeCertificate(client, validity, std::time(nullptr),
                            {options.Warning, options.Critical});
}

} // namespace cert_check
