#include "cert_check/run.h"

#include <ctime>
#include <string>
#include <variant>
#include <vector>

#include "cert_check/expiry.h"
#include "cert_check/options.h"
#include "pkcs12/container.h"
#include "plugin/container_file.h"
#include "plugin/password.h"
#include "plugin/prologue.h"
#include "plugin/reporting.h"
#include "settings.h"
#include "trust/verify.h"

namespace cert_check {
namespace {

// Whatever keeps the check from judging is UNKNOWN, never OK: a misconfigured check must show
// in the monitoring system.
plugin::Ending unknownFailure(const common::Error &failure) {
    return unknownEnding(failure.text);
}

plugin::Ending unreadable(const plugin::ReadingFailure &reading) {
    if (const auto *error = std::get_if<common::Error>(&reading))
        return unknownEnding("linha de comando inválida: " + error->text);
    return unknownEnding("uso pedido (-help); nenhuma verificação feita");
}

const plugin::CheckSetUp<CertificateOptions> SetUp{"check_nfe_certificate", parseCertificateOptions,
                                                   certificateUsageListing, checkOptions,
                                                   unknownFailure,          unreadable,
                                                   unknownFailure};

} // namespace

plugin::Ending runCertificateCheck(int argc, char **argv) {
    auto start = plugin::prologue(argc, argv, SetUp);
    if (auto *ending = std::get_if<plugin::Ending>(&start))
        return std::move(*ending);
    const CertificateOptions options = std::move(std::get<CertificateOptions>(start));

    // The container is found, read and decoded exactly as the status check does it, and its
    // first certificate is the one the status check would present.
    const auto data = plugin::getPkcs12Data(options.Certificate);
    NFE_END_ON_FAILURE(data, unknownFailure);
    const auto decoded = pkcs12::decodeContainer(*data, options.Password.text());
    NFE_END_ON_FAILURE(decoded, unknownFailure);
    const x509::Certificate &client = decoded->Certificates.front();

    // A refusal that running out of memory caused is no judgement of the certificate.
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const auto validity = trust::screenClientCertificate(client);
    if (!validity) {
        if (auto lackOfMemory = plugin::outOfMemoryEnding())
            return *std::move(lackOfMemory);
    }
    return judgeCertificate(client, validity, static_cast<std::int64_t>(now.tv_sec), options.Days,
                            now.tv_nsec);
}

} // namespace cert_check
