#include "x509/algorithm.h"

namespace credentials {

Result<AlgorithmIdentifier> readAlgorithmIdentifier(der::Cursor &cursor, AfterParameters after) {
    der::Cursor probe = cursor;
    NFE_ASSIGN_OR_RETURN(auto sequence, der::readContent(probe, der::tag::Sequence));
    der::Cursor fields = der::cursorOf(sequence);
    AlgorithmIdentifier algorithm;
    NFE_ASSIGN_OR_RETURN(algorithm.Algorithm, der::readOid(fields));
    if (!fields.empty()) {
        NFE_ASSIGN_OR_RETURN(auto parameters, der::readElement(fields));
        algorithm.Parameters = Bytes(parameters.Whole.begin(), parameters.Whole.end());
    }
    if (after == AfterParameters::Refused)
        NFE_TRY(der::expectEnd(fields));
    cursor = probe;
    return algorithm;
}

} // namespace credentials
