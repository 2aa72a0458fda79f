/*
 * Turns a DER-encoded name into a 64-bit hash that ignores differences of string type, ASCII case
 * and spacing. canonicalNameKey walks the name attribute by attribute and feeds type and value
 * straight into a KeyHash. String values are first decoded by codePoints into a fixed buffer and
 * then normalised by addCanonicalValue; other values are hashed as encoded. Whatever cannot be
 * reproduced with certainty gives no key at all, since a wrong key would hide a matching
 * certificate from the search.
 */
#include "x509/name_key.h"

#include <array>
#include <string_view>

#include "asn1/der.h"
#include "common/text.h"

namespace credentials {
namespace {

constexpr std::uint8_t VisibleString = 0x1A;

// The white space OpenSSL's canonical form trims and collapses.
bool isSpace(char32_t c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// FNV-1a over the canonical form, fed as it is produced: no allocation per name, since every
// certificate of the system store gets a key.
struct KeyHash {
    // The 64-bit FNV offset basis. Each add depends on all bytes before it, so the order of the
    // calls is part of the key; the product wraps modulo 2^64.
    std::uint64_t Value = 14695981039346656037ull;
    void add(std::uint8_t byte) {
        Value ^= byte;
        Value *= 1099511628211ull;
    }
    void add(std::string_view bytes) {
        for (const char c : bytes)
            add(static_cast<std::uint8_t>(c));
    }
    // Expects a valid code point, as nothing is checked here. U+00E9 takes the two-byte branch:
    // 0xC0 | 3 and 0x80 | 0x29 give C3 A9.
    void addUtf8(char32_t c) {
        if (c < 0x80) {
            add(static_cast<std::uint8_t>(c));
        } else if (c < 0x800) {
            add(static_cast<std::uint8_t>(0xC0 | (c >> 6)));
            add(static_cast<std::uint8_t>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            add(static_cast<std::uint8_t>(0xE0 | (c >> 12)));
            add(static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F)));
            add(static_cast<std::uint8_t>(0x80 | (c & 0x3F)));
        } else {
            add(static_cast<std::uint8_t>(0xF0 | (c >> 18)));
            add(static_cast<std::uint8_t>(0x80 | ((c >> 12) & 0x3F)));
            add(static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F)));
            add(static_cast<std::uint8_t>(0x80 | (c & 0x3F)));
        }
    }
    // Four bytes, most significant first, so a length of 3 is fed as 00 00 00 03.
    void addLength(std::size_t length) {
        for (int shift = 24; shift >= 0; shift -= 8)
            add(static_cast<std::uint8_t>(length >> shift));
    }
};

// Longer values are rare enough to leave to OpenSSL.
constexpr std::size_t MaxValue = 256;
using CodePoints = std::array<char32_t, MaxValue>;

// The code points of a string value; false when it does not decode or is too long.
bool codePoints(std::uint8_t tag, der::View content, CodePoints &out, std::size_t &count) {
    count = 0;
    // The limit counts code points, not bytes: 256 fit and the next one makes the whole value
    // fail, as a truncated value could share a key with a different name.
    const auto push = [&](char32_t c) {
        if (count == out.size())
            return false;
        out[count++] = c;
        return true;
    };
    switch (tag) {
    case der::tag::Utf8String: {
        std::string_view rest = text::asText(content);
        while (!rest.empty()) {
            char32_t c = 0;
            const std::size_t length = text::decodeRune(rest, c);
            if (length == 0 || !push(c))
                return false;
            rest.remove_prefix(length);
        }
        return true;
    }
    case der::tag::PrintableString:
    case der::tag::Ia5String:
    case VisibleString:
    case der::tag::T61String:
        for (const std::uint8_t byte : content) {
            // OpenSSL reads T61String as Latin-1; outside ASCII leave it to OpenSSL.
            if (byte >= 0x80 || !push(byte))
                return false;
        }
        return true;
    case der::tag::BmpString:
        if (content.size() % 2 != 0)
            return false;
        for (std::size_t i = 0; i < content.size(); i += 2) {
            // Two bytes form one character, high byte first. Surrogates are refused, not paired.
            const char32_t c = static_cast<char32_t>(content[i] << 8 | content[i + 1]);
            if ((c >= 0xD800 && c < 0xE000) || !push(c))
                return false;
        }
        return true;
    case der::tag::UniversalString:
        if (content.size() % 4 != 0)
            return false;
        for (std::size_t i = 0; i < content.size(); i += 4) {
            // The bytes are widened before the shift, because a promoted int could overflow into
            // its sign bit at 24.
            const char32_t c = static_cast<char32_t>(content[i]) << 24 |
                               static_cast<char32_t>(content[i + 1]) << 16 |
                               static_cast<char32_t>(content[i + 2]) << 8 | content[i + 3];
            if (c > 0x10FFFF || (c >= 0xD800 && c < 0xE000) || !push(c))
                return false;
        }
        return true;
    default:
        return false;
    }
}

// Must list the same tags as codePoints. A tag found only here would leave its names without a
// key, and one found only there would be hashed as encoded.
bool isCanonicalisedType(std::uint8_t tag) {
    switch (tag) {
    case der::tag::Utf8String:
    case der::tag::PrintableString:
    case der::tag::Ia5String:
    case VisibleString:
    case der::tag::T61String:
    case der::tag::BmpString:
    case der::tag::UniversalString:
        return true;
    default:
        return false;
    }
}

// The canonical value: trimmed, inner white space collapsed, ASCII lower-cased, as UTF-8.
void addCanonicalValue(KeyHash &key, const CodePoints &value, std::size_t count) {
    std::size_t first = 0;
    std::size_t last = count;
    // Trimming comes first because a byte once hashed cannot be taken back. A value of nothing but
    // white space ends up empty.
    while (first < last && isSpace(value[first]))
        ++first;
    while (last > first && isSpace(value[last - 1]))
        --last;
    for (std::size_t i = first; i < last; ++i) {
        const char32_t c = value[i];
        if (isSpace(c)) {
            key.add(' ');
            // Stops on the last space of the run, and the loop's own increment then moves past it.
            // " Acme \t Corp " is hashed as "acme corp".
            while (i + 1 < last && isSpace(value[i + 1]))
                ++i;
        } else if (c >= 'A' && c <= 'Z') {
            key.add(static_cast<std::uint8_t>(c - 'A' + 'a'));
        } else {
            key.addUtf8(c);
        }
    }
}

} // namespace

std::optional<std::uint64_t> canonicalNameKey(std::span<const std::uint8_t> nameDer) {
    auto rdns = der::enterWholeSequence(nameDer);
    if (!rdns)
        return std::nullopt;
    KeyHash key;
    // Reused for every attribute without being cleared; only the first count entries are
    // meaningful after codePoints succeeds.
    CodePoints points;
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
        // The length in front fixes where the type ends and the value begins.
        key.addLength(type->Content.size());
        key.add(text::asText(type->Content));
        if (isCanonicalisedType(value->Tag)) {
            std::size_t count = 0;
            if (!codePoints(value->Tag, value->Content, points, count))
                return std::nullopt;
            // One marker stands for every string type, so a PrintableString "Acme" and a
            // Utf8String "acme" feed the same bytes. Other values are marked with their own tag
            // instead.
            key.add('c');
            addCanonicalValue(key, points, count);
        } else {
            key.add(value->Tag);
            key.add(text::asText(value->Content));
        }
        key.add(0xFF); // no canonical value holds this byte: it ends the attribute
    }
    return key.Value;
}

} // namespace credentials
