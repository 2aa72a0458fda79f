// Small text helpers shared by the subsystems.
#pragma once

#include <cstdint>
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
