// A key for finding certificates by subject the way OpenSSL compares names: two names are equal
// when their canonical forms are (string values turned into UTF-8, leading and trailing white
// space dropped, inner runs of white space collapsed to one blank, ASCII letters lower-cased;
// other value types compared as encoded). Used to narrow a search before OpenSSL has the last
// word, without decoding every name through OpenSSL, which costs about ten microseconds each.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace credentials {

// The key of a DER-encoded Name, or nothing when the name is of a shape whose canonical form
// this does not reproduce with certainty (a multi-valued RDN, a T61String outside ASCII, a
// value that does not decode, a malformed encoding): such names must be compared by OpenSSL.
// Names equal by OpenSSL's rules get equal keys; unequal names get unequal keys but for hash
// collisions, which the final comparison removes.
std::optional<std::uint64_t> canonicalNameKey(std::span<const std::uint8_t> nameDer);

} // namespace credentials
