/*
 * Parses through a copy of the caller's cursor and commits the position at the end, so a failed
 * read changes nothing.
 */
#include "x509/algorithm.h"

namespace x509 {

common::Result<AlgorithmIdentifier> readAlgorithmIdentifier(asn1::Cursor &cursor,
                                                            AfterParameters after) {
    asn1::Cursor probe = cursor;
    NFE_ASSIGN_OR_RETURN(auto sequence, asn1::readContent(probe, asn1::tag::Sequence));
    asn1::Cursor fields = asn1::cursorOf(sequence);
    AlgorithmIdentifier algorithm;
    NFE_ASSIGN_OR_RETURN(algorithm.Algorithm, asn1::readOid(fields));
    if (!fields.empty()) {
        NFE_ASSIGN_OR_RETURN(auto parameters, asn1::readElement(fields));
        // Tag and length are kept too, so an explicit NULL stays different from absent parameters.
        algorithm.Parameters = asn1::Bytes(parameters.Whole.begin(), parameters.Whole.end());
    }
    if (after == AfterParameters::Refused)
        NFE_TRY(asn1::expectEnd(fields));
    cursor = probe;
    return algorithm;
}

} // namespace x509
