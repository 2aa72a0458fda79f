/*
 * Climbs from a certificate to its issuers by searching the other certificates once per step, and
 * returns pointers into that span, so its storage must outlive the result.
 */
#include "x509/chain.h"

#include <algorithm>

#include "x509/signature.h"

namespace x509 {

std::vector<const Certificate *> issuingChain(const Certificate &leaf,
                                              std::span<const Certificate> others) {
    std::vector<const Certificate *> chain;
    const Certificate *current = &leaf;
    // A self-issued certificate is the end: its issuer is itself.
    while (current->Issuer.Raw != current->Subject.Raw) {
        // Excluding leaf and whatever is already in the chain ends the loop even when authorities
        // sign each other. signedBy comes last, so signatures are verified just for candidates
        // that pass the other tests.
        const auto issuer = std::ranges::find_if(others, [&](const Certificate &candidate) {
            return candidate.HasBasicConstraints && candidate.IsCA &&
                   candidate.Subject.Raw == current->Issuer.Raw && candidate.Raw != leaf.Raw &&
                   std::ranges::none_of(
                       chain, [&](const Certificate *c) { return c->Raw == candidate.Raw; }) &&
                   signedBy(*current, candidate);
        });
        if (issuer == others.end())
            break;
        chain.push_back(&*issuer);
        current = &*issuer;
    }
    return chain;
}

} // namespace x509
