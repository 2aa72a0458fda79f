/*
 * Reduces a DER-encoded distinguished name to a 64-bit hash, so that names differing only in ASCII
 * case, white space or string type get the same value. canonicalNameKey walks the RDNs in order
 * and appends each attribute's type and value to one byte string, which it hashes at the end.
 * String values pass through codePoints and canonicalValue on the way; other values go in as their
 * raw bytes. Whatever cannot be reproduced here makes the whole result empty instead of yielding a
 * partial key.
 */
#include "credentials/name_key.h"

#include <string>
#include <string_view>

#include "common/text.h"
#include "credentials/der.h"

namespace credentials {
namespace {

// The white space OpenSSL's canonical form trims and collapses.
bool isSpace(char32_t c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Expects a Unicode scalar value, which codePoints ensures by rejecting surrogates and anything
// above 0x10FFFF. U+00E9 takes the two-byte branch and becomes C3 A9.
void appendUtf8(std::string &out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The code points of a string value, or nothing when it does not decode.
std::optional<std::u32string> codePoints(std::uint8_t tag, der::View content) {
    std::u32string out;
    switch (tag) {
    case der::tag::Utf8String: {
        std::string_view rest(reinterpret_cast<const char *>(content.data()), content.size());
        while (!rest.empty()) {
            char32_t c = 0;
            const std::size_t length = text::decodeRune(rest, c);
            if (length == 0)
                return std::nullopt;
            out += c;
            rest.remove_prefix(length);
        }
        return out;
    }
    case der::tag::PrintableString:
    case der::tag::Ia5String:
    case 0x1A: // VisibleString
    case der::tag::T61String:
        for (const std::uint8_t byte : content) {
            // OpenSSL reads T61String as Latin-1; outside ASCII leave it to OpenSSL.
            if (byte >= 0x80)
                return std::nullopt;
            out += static_cast<char32_t>(byte);
        }
        return out;
    case der::tag::BmpString:
        if (content.size() % 2 != 0)
            return std::nullopt;
        for (std::size_t i = 0; i < content.size(); i += 2) {
            const char32_t c = static_cast<char32_t>(content[i] << 8 | content[i + 1]);
            // Surrogates are refused even when they form a valid pair, so only characters of the
            // basic plane get through.
            if (c >= 0xD800 && c < 0xE000)
                return std::nullopt;
            out += c;
        }
        return out;
    case der::tag::UniversalString:
        if (content.size() % 4 != 0)
            return std::nullopt;
        for (std::size_t i = 0; i < content.size(); i += 4) {
            // The casts come before the shifts because a byte of 0x80 or more, promoted to int,
            // would not fit once shifted by 24.
            const char32_t c = static_cast<char32_t>(content[i]) << 24 |
                               static_cast<char32_t>(content[i + 1]) << 16 |
                               static_cast<char32_t>(content[i + 2]) << 8 | content[i + 3];
            if (c > 0x10FFFF || (c >= 0xD800 && c < 0xE000))
                return std::nullopt;
            out += c;
        }
        return out;
    default:
        return std::nullopt;
    }
}

// Must list the same tags as codePoints: one listed only here would end in its default branch and
// leave every name using it without a key.
bool isCanonicalisedType(std::uint8_t tag) {
    switch (tag) {
    case der::tag::Utf8String:
    case der::tag::PrintableString:
    case der::tag::Ia5String:
    case 0x1A: // VisibleString
    case der::tag::T61String:
    case der::tag::BmpString:
    case der::tag::UniversalString:
        return true;
    default:
        return false;
    }
}

// The canonical value: trimmed, inner white space collapsed, ASCII lower-cased, as UTF-8.
std::string canonicalValue(const std::u32string &value) {
    std::size_t first = 0;
    std::size_t last = value.size();
    // A value of nothing but white space ends with first equal to last and gives an empty string.
    while (first < last && isSpace(value[first]))
        ++first;
    while (last > first && isSpace(value[last - 1]))
        --last;
    std::string out;
    for (std::size_t i = first; i < last; ++i) {
        const char32_t c = value[i];
        if (isSpace(c)) {
            out += ' ';
            // Stops on the last character of the run, so the loop's own increment moves past it: "
            // Foo \t Bar " becomes "foo bar".
            while (i + 1 < last && isSpace(value[i + 1]))
                ++i;
        } else if (c >= 'A' && c <= 'Z') {
            out += static_cast<char>(c - 'A' + 'a');
        } else {
            appendUtf8(out, c);
        }
    }
    return out;
}

// The big-endian length prefix keeps neighbouring fields apart: "ab" then "c" cannot read like "a"
// then "bc". A field of 300 bytes starts with 01 2C.
void appendField(std::string &key, std::string_view field) {
    const std::size_t size = field.size();
    key += static_cast<char>(size >> 8);
    key += static_cast<char>(size & 0xFF);
    key.append(field);
}

} // namespace

std::optional<std::uint64_t> canonicalNameKey(std::span<const std::uint8_t> nameDer) {
    auto rdns = der::enterWholeSequence(nameDer);
    if (!rdns)
        return std::nullopt;
    std::string key;
    while (!rdns->empty()) {
        auto rdn = der::readContent(*rdns, der::tag::Set);
        if (!rdn)
            return std::nullopt;
        der::Cursor attributes = der::cursorOf(*rdn);
        auto attribute = der::readContent(attributes, der::tag::Sequence);
        // OpenSSL sorts the members of a multi-valued RDN; leave those to it.
        if (!attribute || !attributes.empty())
            return std::nullopt;
        der::Cursor fields = der::cursorOf(*attribute);
        auto type = der::readElement(fields, der::tag::Oid);
        auto value = der::readElement(fields);
        if (!type || !value || !fields.empty())
            return std::nullopt;
        appendField(key, text::asText(type->Content));
        // The marker 'c' replaces the tag for these types, so "ACME" as PrintableString and "acme"
        // as Utf8String agree. Other types keep their tag and must match byte for byte.
        if (isCanonicalisedType(value->Tag)) {
            const auto points = codePoints(value->Tag, value->Content);
            if (!points)
                return std::nullopt;
            key += 'c';
            appendField(key, canonicalValue(*points));
        } else {
            key += static_cast<char>(value->Tag);
            appendField(key, text::asText(value->Content));
        }
    }
    // Equal hashes suggest equal names but do not prove it, and std::hash promises the same value
    // only within one run of the program, so the result is not fit for storing.
    return std::hash<std::string>{}(key);
}

} // namespace credentials
