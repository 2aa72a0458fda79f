/*
 * Converts between bytes, code points and numbers. quote walks arbitrary bytes with decodeRune and
 * escapes what is malformed or not printable, so its result can go into a message whatever the
 * input held. The conversion from big-endian units joins surrogate pairs, checks each code point
 * and only then encodes it as UTF-8. parseInt64 reports its failures through quote, so a faulty
 * number is shown escaped as well. The functions share no state, and bad input comes back as a
 * zero length, an empty optional or an error.
 */
#include "common/text.h"

#include <array>
#include <cstdio>

namespace common {
namespace {

// Printable: letters, marks, numbers, punctuation, symbols and the ASCII space. Without the
// full Unicode tables we treat the control, format, separator, surrogate, private-use and
// non-character ranges as not printable and everything else as printable.
bool isPrintable(char32_t r) {
    if (r < 0x20 || r == 0x7F)
        return false;
    if (r < 0x7F)
        return true;
    if (r >= 0x80 && r <= 0xA0)
        return false;
    if (r == 0xAD || r == 0x061C || r == 0x06DD || r == 0x070F || r == 0x180E)
        return false;
    if (r >= 0x0600 && r <= 0x0605)
        return false;
    if (r == 0x1680 || (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F))
        return false;
    if ((r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF)
        return false;
    // The format characters outside the blocks above.
    if (r == 0x0890 || r == 0x0891 || r == 0x08E2 || r == 0x110BD || r == 0x110CD)
        return false;
    if ((r >= 0x13430 && r <= 0x1343F) || (r >= 0x1BCA0 && r <= 0x1BCA3) ||
        (r >= 0x1D173 && r <= 0x1D17A))
        return false;
    if (r >= 0xE000 && r <= 0xF8FF)
        return false;
    if (r >= 0xFFF9 && r <= 0xFFFB)
        return false;
    // The mask drops the plane number, so this catches the last two code points of every plane,
    // 0x1FFFE as well as 0xFFFE.
    if ((r & 0xFFFE) == 0xFFFE || (r >= 0xFDD0 && r <= 0xFDEF))
        return false;
    if (r >= 0xF0000)
        return false;
    if (r == 0xE0001 || (r >= 0xE0020 && r <= 0xE007F))
        return false;
    return true;
}

} // namespace

// Decodes the first code point of s and returns how many bytes it took. Zero means empty or
// malformed input, and rune may then hold a half-built value, so callers must look at the length
// first.
std::size_t decodeRune(std::string_view s, char32_t &rune) {
    if (s.empty())
        return 0;
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) {
        rune = b0;
        return 1;
    }
    std::size_t len = 0;
    // The smallest value that needs this many bytes. It exposes overlong forms: C0 80 decodes to
    // 0, which is below 0x80, and is refused.
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, rune = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, rune = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, rune = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (s.size() < len)
        return 0;
    for (std::size_t i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if ((b & 0xC0) != 0x80)
            return 0;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        rune = (rune << 6) | (b & 0x3F);
    }
    if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF))
        return 0;
    return len;
}

namespace {

// Checks nothing itself: the caller must already have excluded surrogates and values above
// 0x10FFFF.
void appendUtf8(std::string &out, char32_t rune) {
    if (rune < 0x80) {
        out.push_back(static_cast<char>(rune));
    } else if (rune < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (rune >> 6)));
        out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
    } else if (rune < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (rune >> 12)));
        out.push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (rune >> 18)));
        out.push_back(static_cast<char>(0x80 | ((rune >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
    }
}

bool isSurrogate(char32_t unit) {
    return unit >= 0xD800 && unit <= 0xDFFF;
}

} // namespace

std::optional<std::string> utf8FromBigEndianUnits(std::span<const std::uint8_t> bytes,
                                                  std::size_t width) {
    // Empty input passes and gives an empty string, while a trailing partial unit refuses the
    // whole text. unitAt relies on this to stay within the bytes.
    if ((width != 2 && width != 4) || bytes.size() % width != 0)
        return std::nullopt;
    const auto unitAt = [&](std::size_t at) {
        char32_t unit = 0;
        for (std::size_t i = 0; i < width; ++i)
            unit = (unit << 8) | bytes[at + i];
        return unit;
    };
    std::string out;
    for (std::size_t at = 0; at < bytes.size(); at += width) {
        char32_t rune = unitAt(at);
        // The length is a multiple of two here, so at + 2 inside the bytes means a whole second
        // unit is there. D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600, and the extra step of
        // two skips the low half.
        if (width == 2 && rune >= 0xD800 && rune <= 0xDBFF && at + 2 < bytes.size()) {
            const char32_t low = unitAt(at + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                rune = 0x10000 + ((rune - 0xD800) << 10) + (low - 0xDC00);
                at += 2;
            }
        }
        // A surrogate still here had no partner. Zero is refused too, so a returned string never
        // contains a NUL.
        if (rune == 0 || rune > 0x10FFFF || isSurrogate(rune))
            return std::nullopt;
        appendUtf8(out, rune);
    }
    return out;
}

std::string quote(std::string_view value) {
    std::string out;
    out.reserve(value.size() + 2);
    out.push_back('"');
    std::array<char, 16> buf{};
    while (!value.empty()) {
        char32_t rune = 0;
        const std::size_t len = decodeRune(value, rune);
        // Only one byte is consumed on failure, so decoding picks up again at the very next one:
        // the byte FF followed by "a" becomes \xffa.
        if (len == 0) {
            std::snprintf(buf.data(), buf.size(), "\\x%02x", static_cast<unsigned char>(value[0]));
            out += buf.data();
            value.remove_prefix(1);
            continue;
        }
        if (rune == '"' || rune == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(rune));
        } else if (isPrintable(rune)) {
            out.append(value.substr(0, len));
        } else {
            switch (rune) {
            case '\a':
                out += "\\a";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\v':
                out += "\\v";
                break;
            default:
                if (rune < 0x20 || rune == 0x7F) {
                    std::snprintf(buf.data(), buf.size(), "\\x%02x", static_cast<unsigned>(rune));
                } else if (rune < 0x10000) {
                    std::snprintf(buf.data(), buf.size(), "\\u%04x", static_cast<unsigned>(rune));
                } else {
                    std::snprintf(buf.data(), buf.size(), "\\U%08x", static_cast<unsigned>(rune));
                }
                out += buf.data();
            }
        }
        value.remove_prefix(len);
    }
    out.push_back('"');
    return out;
}

namespace {

std::unexpected<common::Error> intError(std::string_view value, std::string_view reason) {
    return common::fail("parseInt: parsing " + quote(value) + ": " + std::string(reason));
}

} // namespace

// Takes one optional sign, then an optional prefix, then digits to the end; spaces and separators
// are syntax errors. With allowPrefixes "-0x10" is -16 and "010" is 8; without it "010" is 10 and
// "0x10" is refused at the x.
common::Result<std::int64_t> parseInt64(std::string_view value, bool allowPrefixes) {
    constexpr std::string_view Syntax = "invalid syntax";
    std::string_view s = value;
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    unsigned base = 10;
    // A lone "0" is too short for either branch and stays decimal. A bare "0x" loses both
    // characters and fails the empty check below.
    if (allowPrefixes && s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
    } else if (allowPrefixes && s.size() >= 2 && s[0] == '0') {
        base = 8;
        s.remove_prefix(1);
    }
    if (s.empty())
        return intError(value, Syntax);
    // Accumulate the magnitude; a value past 2^63 is out of range, but only once the whole
    // text is known to be well-formed (a syntax fault wins over a range fault).
    constexpr std::uint64_t limit = std::uint64_t{1} << 63;
    std::uint64_t magnitude = 0;
    bool overflow = false;
    for (char c : s) {
        unsigned digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return intError(value, Syntax);
        }
        // Letters are accepted as digits above whatever the base, so this is what refuses "a" in
        // decimal and "8" in octal.
        if (digit >= base)
            return intError(value, Syntax);
        if (overflow)
            continue;
        // Tested by division so that the product cannot wrap. In decimal, 922337203685477580 may
        // still take the digit 8, which makes exactly 2^63, but not 9.
        if (magnitude > (limit - digit) / base) {
            overflow = true;
            continue;
        }
        magnitude = magnitude * base + digit;
    }
    // A magnitude of exactly 2^63 is valid only with a minus sign, as the lowest 64-bit value.
    if (overflow || magnitude > limit || (!negative && magnitude == limit))
        return intError(value, "value out of range");
    // Negated while unsigned, because 2^63 has no positive signed counterpart: 0 - 2^63 wraps to
    // 2^63, which converts to the minimum.
    return negative ? static_cast<std::int64_t>(0 - magnitude)
                    : static_cast<std::int64_t>(magnitude);
}

} // namespace common
