// Small text helpers shared by the subsystems.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace common {

// Bytes seen as the characters they encode, without copying.
inline std::string_view asText(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char *>(bytes.data()), bytes.size()};
}

// Decodes one UTF-8 sequence at the front of s (shortest form, scalar values only); returns
// its length, or 0 when the front of s is not a valid sequence.
std::size_t decodeRune(std::string_view s, char32_t &rune);

// The UTF-8 form of big-endian code units of `width` bytes each: 2 for a BMPString (UTF-16, a
// surrogate pair standing for a character beyond the basic plane) and 4 for a UniversalString
// (UTF-32). Nothing when the bytes do not decode: a length that is not a whole number of units,
// a lone surrogate, a value beyond Unicode, or NUL, which no line may hold.
std::optional<std::string> utf8FromBigEndianUnits(std::span<const std::uint8_t> bytes,
                                                  std::size_t width);

// A text in double quotes with backslash escapes for quotes, backslashes and characters that
// cannot be printed; bytes that are not UTF-8 are shown as \xNN. Used wherever a message quotes
// a value the user or a peer supplied.
std::string quote(std::string_view value);

// Reads a signed 64-bit integer: an optional sign, then decimal digits. With allowPrefixes,
// "0x"/"0X" introduces hexadecimal digits and a leading "0" octal digits. The error names the
// reader, quotes the value and gives the reason: `parseInt: parsing "08": invalid syntax`, or
// "value out of range" for a well-formed value beyond 64 bits.
common::Result<std::int64_t> parseInt64(std::string_view value, bool allowPrefixes);

} // namespace common
