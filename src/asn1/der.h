// A strict DER reader: a cursor over bytes that can never read past its end. Only definite,
// minimally encoded lengths and single-byte tags are accepted; BER indefinite lengths, long
// forms that could have been short and leading zero length bytes are refused.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"

namespace asn1 {

using Bytes = std::vector<std::uint8_t>;
using View = std::span<const std::uint8_t>;

// Identifier octets of the tags we read (class, constructed bit and number in one byte).
namespace tag {
inline constexpr std::uint8_t Boolean = 0x01;
inline constexpr std::uint8_t Integer = 0x02;
inline constexpr std::uint8_t BitString = 0x03;
inline constexpr std::uint8_t OctetString = 0x04;
inline constexpr std::uint8_t Null = 0x05;
inline constexpr std::uint8_t Oid = 0x06;
inline constexpr std::uint8_t Utf8String = 0x0C;
inline constexpr std::uint8_t NumericString = 0x12;
inline constexpr std::uint8_t PrintableString = 0x13;
inline constexpr std::uint8_t T61String = 0x14;
inline constexpr std::uint8_t Ia5String = 0x16;
inline constexpr std::uint8_t UtcTime = 0x17;
inline constexpr std::uint8_t GeneralizedTime = 0x18;
inline constexpr std::uint8_t UniversalString = 0x1C;
inline constexpr std::uint8_t BmpString = 0x1E;
inline constexpr std::uint8_t Sequence = 0x30;
inline constexpr std::uint8_t Set = 0x31;
// [n] in the context-specific class, primitive or constructed.
constexpr std::uint8_t context(unsigned n) {
    return static_cast<std::uint8_t>(0x80 | n);
}
constexpr std::uint8_t contextConstructed(unsigned n) {
    return static_cast<std::uint8_t>(0xA0 | n);
}
} // namespace tag

// One encoded value: its tag, its content octets and the whole encoding (tag and length too).
struct Element {
    std::uint8_t Tag = 0;
    View Content;
    View Whole;
};

struct BitString {
    View Bytes;
    unsigned UnusedBits = 0;
};

// The unread rest of some bytes. Reads advance it only on success.
struct Cursor {
    View Rest;
    bool empty() const { return Rest.empty(); }
};

inline Cursor cursorOf(View bytes) {
    return Cursor{bytes};
}

// Any element.
common::Result<Element> readElement(Cursor &cursor);
// An element that must carry the given tag; returns the whole element.
common::Result<Element> readElement(Cursor &cursor, std::uint8_t expectedTag);
// The content of an element that must carry the given tag.
common::Result<View> readContent(Cursor &cursor, std::uint8_t expectedTag);
// True when the next element carries the tag (false at the end).
bool peekTag(const Cursor &cursor, std::uint8_t expectedTag);
// The content of an element with the given tag when it comes next, else nothing (not an error).
common::Result<std::optional<View>> readOptional(Cursor &cursor, std::uint8_t expectedTag);

// INTEGER as its two's-complement content octets, minimal encoding enforced.
common::Result<View> readIntegerBytes(Cursor &cursor);
// INTEGER that must fit a signed 64-bit value.
common::Result<std::int64_t> readInt64(Cursor &cursor);
// Checks the content octets of an INTEGER (non-empty, minimal).
common::Result<void> checkInteger(View content);
// Interprets checked INTEGER content octets as a signed 64-bit value.
common::Result<std::int64_t> integerValue(View content);

// OBJECT IDENTIFIER in dotted decimal ("1.2.840.113549.1.1.1").
common::Result<std::string> readOid(Cursor &cursor);
common::Result<std::string> oidText(View content);

// BOOLEAN: DER allows only 0x00 and 0xFF.
common::Result<bool> readBoolean(Cursor &cursor);
common::Result<View> readOctetString(Cursor &cursor);
common::Result<BitString> readBitString(Cursor &cursor);
common::Result<void> readNull(Cursor &cursor);

// Fails with the trailing-data message when anything is left.
common::Result<void> expectEnd(const Cursor &cursor);
// Exactly one element covering all of the bytes.
common::Result<Element> readSingle(View bytes);
// A cursor over the content of the one SEQUENCE that covers all of the bytes.
common::Result<Cursor> enterWholeSequence(View bytes);

// The reader's messages, exposed so that callers and tests can name them.
inline constexpr const char *TruncatedText = "asn1: syntax error: data truncated";
inline constexpr const char *TrailingText = "asn1: syntax error: trailing data";

} // namespace asn1
