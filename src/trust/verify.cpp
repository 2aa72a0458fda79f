#include "trust/verify.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <optional>
#include <string_view>
#include <vector>

#include "x509/name_constraints.h"
#include "x509/oids.h"
#include "x509/signature.h"

namespace trust {
namespace {

constexpr const char *UnhandledCriticalText = "x509: unhandled critical extension";
constexpr const char *ExpiredText = "x509: certificate has expired or is not yet valid";
constexpr const char *NameMismatchText =
    "x509: issuer name does not match subject from issuing certificate";
constexpr const char *SignatureLimitText =
    "x509: signature check attempts limit reached while verifying certificate chain";
constexpr const char *IncompatibleUsageText =
    "x509: certificate specifies an incompatible key usage";

// Bounds the work one pathological store can cause.
constexpr int MaxSignatureChecks = 100;

// A critical extension we do not act on means we cannot vouch for the certificate. Name kinds
// other than the four we check make the alternative names and name constraints such a case.
bool hasUnhandledCriticalExtension(const x509::Certificate &certificate) {
    static constexpr std::array<std::string_view, 8> handled{
        x509::oid::KeyUsage,
        x509::oid::BasicConstraints,
        x509::oid::SubjectKeyId,
        x509::oid::AuthorityKeyId,
        x509::oid::ExtKeyUsage,
        x509::oid::CertificatePolicies,
        x509::oid::CrlDistributionPoints,
        x509::oid::AuthorityInfoAccess,
    };
    const auto checked = [](const x509::GeneralSubtree &tree) {
        return x509::isCheckedNameKind(tree.Base.Kind);
    };
    for (const x509::Extension &extension : certificate.Extensions) {
        if (!extension.Critical)
            continue;
        if (std::ranges::find(handled, extension.Id) != handled.end())
            continue;
        if (extension.Id == x509::oid::SubjectAltName) {
            if (std::ranges::any_of(certificate.SubjectAltNames, [](const x509::GeneralName &n) {
                    return x509::isCheckedNameKind(n.Kind);
                })) {
                continue;
            }
            return true;
        }
        if (extension.Id == x509::oid::NameConstraints) {
            if (std::ranges::all_of(certificate.Constraints.Permitted, checked) &&
                std::ranges::all_of(certificate.Constraints.Excluded, checked)) {
                continue;
            }
            return true;
        }
        return true;
    }
    return false;
}

bool withinValidity(const x509::Certificate &certificate, std::int64_t now, long nanoseconds) {
    return x509::validityPhase(certificate, now, nanoseconds) == x509::ValidityPhase::Valid;
}

// RFC 5280 4.2.1.9 and 4.2.1.3: only an authority may sign certificates. Version 3 is written
// as 2.
bool entitledToSign(const x509::Certificate &candidate) {
    if (candidate.Version == 2 && !candidate.HasBasicConstraints)
        return false;
    if (candidate.HasBasicConstraints && !candidate.IsCA)
        return false;
    if (candidate.HasKeyUsage && (candidate.KeyUsage & x509::keyusage::KeyCertSign) == 0)
        return false;
    return true;
}

// A store certificate accepted as the issuer and trust anchor of the client certificate.
common::Result<void> validateAnchor(const x509::Certificate &anchor,
                                    const x509::Certificate &client, std::int64_t now,
                                    long nanoseconds) {
    if (hasUnhandledCriticalExtension(anchor))
        return common::fail(UnhandledCriticalText);
    if (anchor.Subject.Raw != client.Issuer.Raw)
        return common::fail(NameMismatchText);
    if (!withinValidity(anchor, now, nanoseconds))
        return common::fail(ExpiredText);
    if (anchor.HasNameConstraints)
        return x509::checkNameConstraints(anchor, client);
    return {};
}

// The outcome of looking for the client certificate's issuer in the store.
struct ChainSearch {
    bool ClientInStore = false;             // the one chain is the client certificate alone
    std::vector<x509::Certificate> Anchors; // else one chain per accepted issuer
    std::optional<common::Error> Failure;   // the last failure recorded; none: unknown authority
};

ChainSearch searchChains(const x509::Certificate &client, const TrustStore &store, std::int64_t now,
                         long nanoseconds) {
    ChainSearch search;
    if (containsCertificate(store, client)) {
        search.ClientInStore = true;
        return search;
    }
    int signatureChecks = 0;
    for (x509::Certificate &candidate : issuerCandidates(store, client)) {
        if (candidate.Raw == client.Raw)
            continue;
        if (++signatureChecks > MaxSignatureChecks) {
            search.Failure = common::Error{SignatureLimitText};
            continue;
        }
        if (!entitledToSign(candidate) || !x509::signedBy(client, candidate))
            continue;
        if (auto valid = validateAnchor(candidate, client, now, nanoseconds); !valid) {
            search.Failure = valid.error();
            continue;
        }
        search.Anchors.push_back(std::move(candidate));
    }
    return search;
}

// Server authentication is the usage asked for; the server-gated-crypto usages count as it, and
// a certificate without extended key usages or with "any" does not restrict the chain.
bool allowsServerAuth(const x509::Certificate &certificate) {
    if (certificate.ExtKeyUsage.empty())
        return true;
    return std::ranges::any_of(certificate.ExtKeyUsage, [](const std::string &usage) {
        return usage == x509::oid::AnyExtKeyUsage || usage == x509::oid::ServerAuth ||
               usage == x509::oid::MicrosoftServerGatedCrypto ||
               usage == x509::oid::NetscapeServerGatedCrypto;
    });
}

} // namespace

common::Result<void> screenClientCertificateWith(const x509::Certificate &client,
                                                 const TrustStore &store, std::int64_t nowUnix,
                                                 long nowNanoseconds) {
    if (hasUnhandledCriticalExtension(client))
        return common::fail(UnhandledCriticalText);
    if (!withinValidity(client, nowUnix, nowNanoseconds))
        return common::fail(ExpiredText);

    const ChainSearch search = searchChains(client, store, nowUnix, nowNanoseconds);
    if (!search.ClientInStore && search.Anchors.empty()) {
        if (search.Failure)
            return std::unexpected(*search.Failure);
        // The issuer is not in the store: nothing more can be checked, and that is accepted.
        return {};
    }
    // Each chain is the client certificate under one anchor (or alone).
    const bool usable =
        allowsServerAuth(client) &&
        (search.ClientInStore || std::ranges::any_of(search.Anchors, allowsServerAuth));
    if (!usable)
        return common::fail(IncompatibleUsageText);
    return {};
}

common::Result<void> screenClientCertificate(const x509::Certificate &client) {
    const common::Result<TrustStore> &store = systemTrustStore();
    NFE_TRY(store);
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return screenClientCertificateWith(client, *store, static_cast<std::int64_t>(now.tv_sec),
                                       now.tv_nsec);
}

} // namespace trust
