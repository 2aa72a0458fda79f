/*
 * Reads DER elements strictly, refusing encodings that BER would allow but DER does not. The typed
 * readers all end in the one-argument readElement, which checks the tag and length and hands out
 * views into the caller's bytes; nothing is copied, so those bytes must outlive the views. Readers
 * that check the content after the element has been read run inside probe, so a refusal leaves the
 * caller's cursor unmoved.
 */
#include "asn1/der.h"

#include <cstdio>

namespace asn1 {
namespace {

std::string hexTag(std::uint8_t t) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02x", t);
    return buf;
}

// Reads with `read` from a copy of the cursor and moves the cursor on only when the read
// succeeds, so that a failed read leaves the cursor where it was.
template <class Read> auto probe(Cursor &cursor, Read read) -> decltype(read(cursor)) {
    Cursor copy = cursor;
    auto result = read(copy);
    if (result)
        cursor = copy;
    return result;
}

} // namespace

// The cursor moves only once every check has passed, so this reader needs no probe.
common::Result<Element> readElement(Cursor &cursor) {
    const View in = cursor.Rest;
    if (in.size() < 2)
        return common::fail(TruncatedText);
    const std::uint8_t t = in[0];
    // Five low bits all set (0x1F, 0x3F, 0xBF) mean that the tag number continues in further
    // bytes.
    if ((t & 0x1F) == 0x1F)
        return common::fail("asn1: structure error: high-tag-number form not supported");
    std::size_t header = 2;
    std::size_t length = in[1];
    // Long form: the low seven bits count the length bytes that follow. 82 01 00 gives a length of
    // 256 and a header of 4 bytes, tag included.
    if (length & 0x80) {
        const std::size_t lengthBytes = length & 0x7F;
        if (lengthBytes == 0)
            return common::fail("asn1: syntax error: indefinite length found (not DER)");
        if (lengthBytes > 4)
            return common::fail("asn1: structure error: length too large");
        if (in.size() < 2 + lengthBytes)
            return common::fail(TruncatedText);
        if (in[2] == 0)
            return common::fail("asn1: structure error: superfluous leading zeros in length");
        length = 0;
        for (std::size_t i = 0; i < lengthBytes; ++i)
            length = (length << 8) | in[2 + i];
        // Lengths below 128 must use the short form, so 81 7F is refused; with the leading-zero
        // check, each length has a single accepted encoding.
        if (length < 0x80)
            return common::fail("asn1: structure error: non-minimal length");
        header += lengthBytes;
    }
    // Compared by subtraction, since header + length could wrap where size_t is 32 bits; in.size()
    // is already known to be at least header.
    if (in.size() - header < length)
        return common::fail(TruncatedText);
    Element element{t, in.subspan(header, length), in.subspan(0, header + length)};
    cursor.Rest = in.subspan(header + length);
    return element;
}

// The inner read has passed the element before its tag is compared, so probe is what keeps the
// cursor in place on a mismatch.
common::Result<Element> readElement(Cursor &cursor, std::uint8_t expectedTag) {
    return probe(cursor, [expectedTag](Cursor &at) -> common::Result<Element> {
        NFE_ASSIGN_OR_RETURN(auto element, readElement(at));
        if (element.Tag != expectedTag) {
            return common::fail("asn1: structure error: tags don't match (expected " +
                                hexTag(expectedTag) + ", found " + hexTag(element.Tag) + ")");
        }
        return element;
    });
}

common::Result<View> readContent(Cursor &cursor, std::uint8_t expectedTag) {
    NFE_ASSIGN_OR_RETURN(auto element, readElement(cursor, expectedTag));
    return element.Content;
}

bool peekTag(const Cursor &cursor, std::uint8_t expectedTag) {
    return !cursor.Rest.empty() && cursor.Rest[0] == expectedTag;
}

// Only another tag or the end of input counts as absent; the expected tag on a malformed element
// is an error.
common::Result<std::optional<View>> readOptional(Cursor &cursor, std::uint8_t expectedTag) {
    if (!peekTag(cursor, expectedTag))
        return std::optional<View>{};
    NFE_ASSIGN_OR_RETURN(auto content, readContent(cursor, expectedTag));
    return std::optional<View>{content};
}

common::Result<void> checkInteger(View content) {
    if (content.empty())
        return common::fail("asn1: syntax error: empty integer");
    // The first nine bits may not all be equal: 00 7F and FF 80 are refused, while 00 80 (128) and
    // FF 7F (-129) need both bytes.
    if (content.size() > 1 && ((content[0] == 0x00 && !(content[1] & 0x80)) ||
                               (content[0] == 0xFF && (content[1] & 0x80)))) {
        return common::fail("asn1: structure error: integer not minimally-encoded");
    }
    return {};
}

// Returns the two's complement bytes at any length, with the leading 00 of a positive number whose
// top bit is set.
common::Result<View> readIntegerBytes(Cursor &cursor) {
    return probe(cursor, [](Cursor &at) -> common::Result<View> {
        NFE_ASSIGN_OR_RETURN(auto content, readContent(at, tag::Integer));
        NFE_TRY(checkInteger(content));
        return content;
    });
}

common::Result<std::int64_t> integerValue(View content) {
    NFE_TRY(checkInteger(content));
    if (content.size() > 8)
        return common::fail("asn1: structure error: integer too large");
    // Starting from all ones extends the sign: the single byte 80 becomes -128. checkInteger has
    // refused empty content, so content[0] exists.
    std::uint64_t value = (content[0] & 0x80) ? ~std::uint64_t{0} : 0;
    for (std::uint8_t b : content)
        value = (value << 8) | b;
    return static_cast<std::int64_t>(value);
}

common::Result<std::int64_t> readInt64(Cursor &cursor) {
    return probe(cursor, [](Cursor &at) -> common::Result<std::int64_t> {
        NFE_ASSIGN_OR_RETURN(auto content, readContent(at, tag::Integer));
        return integerValue(content);
    });
}

common::Result<std::string> oidText(View content) {
    if (content.empty())
        return common::fail("asn1: syntax error: zero length OBJECT IDENTIFIER");
    std::string out;
    std::size_t i = 0;
    bool first = true;
    while (i < content.size()) {
        // An arc starting with 80 has a leading zero digit in base 128.
        if (content[i] == 0x80)
            return common::fail("asn1: structure error: non-minimal OID arc");
        std::uint64_t arc = 0;
        bool done = false;
        for (; i < content.size(); ++i) {
            // The top seven bits must be clear, or the next shift would lose them.
            if (arc > (~std::uint64_t{0} >> 7))
                return common::fail("asn1: structure error: OID arc too large");
            arc = (arc << 7) | (content[i] & 0x7F);
            if (!(content[i] & 0x80)) {
                ++i;
                done = true;
                break;
            }
        }
        // The content ended on a byte whose continuation bit was still set.
        if (!done)
            return common::fail(TruncatedText);
        if (first) {
            // The first number packs two arcs as top * 40 + second: 2A (42) gives 1.2, and 55 (85)
            // gives 2.5. Only under 2 may the second arc exceed 39.
            const std::uint64_t top = arc < 40 ? 0 : (arc < 80 ? 1 : 2);
            out = std::to_string(top) + "." + std::to_string(arc - top * 40);
            first = false;
        } else {
            out += "." + std::to_string(arc);
        }
    }
    return out;
}

common::Result<std::string> readOid(Cursor &cursor) {
    return probe(cursor, [](Cursor &at) -> common::Result<std::string> {
        NFE_ASSIGN_OR_RETURN(auto content, readContent(at, tag::Oid));
        return oidText(content);
    });
}

common::Result<bool> readBoolean(Cursor &cursor) {
    return probe(cursor, [](Cursor &at) -> common::Result<bool> {
        NFE_ASSIGN_OR_RETURN(auto content, readContent(at, tag::Boolean));
        if (content.size() != 1 || (content[0] != 0x00 && content[0] != 0xFF)) {
            return common::fail("asn1: syntax error: invalid boolean");
        }
        return content[0] == 0xFF;
    });
}

common::Result<View> readOctetString(Cursor &cursor) {
    return readContent(cursor, tag::OctetString);
}

common::Result<BitString> readBitString(Cursor &cursor) {
    return probe(cursor, [](Cursor &at) -> common::Result<BitString> {
        NFE_ASSIGN_OR_RETURN(auto content, readContent(at, tag::BitString));
        if (content.empty())
            return common::fail("asn1: syntax error: zero length BIT STRING");
        const unsigned unused = content[0];
        // The first byte counts the unused low bits of the last byte, and these must be zero: with
        // 3 unused the mask is 07, so A8 passes and A9 does not. A lone count byte must be 0.
        if (unused > 7 || (content.size() == 1 && unused != 0) ||
            (unused != 0 && (content[content.size() - 1] & ((1u << unused) - 1)) != 0)) {
            return common::fail("asn1: syntax error: invalid padding bits in BIT STRING");
        }
        return BitString{content.subspan(1), unused};
    });
}

common::Result<void> readNull(Cursor &cursor) {
    return probe(cursor, [](Cursor &at) -> common::Result<void> {
        NFE_ASSIGN_OR_RETURN(auto content, readContent(at, tag::Null));
        if (!content.empty())
            return common::fail("asn1: syntax error: NULL with content");
        return {};
    });
}

common::Result<void> expectEnd(const Cursor &cursor) {
    if (!cursor.Rest.empty())
        return common::fail(TrailingText);
    return {};
}

common::Result<Element> readSingle(View bytes) {
    Cursor cursor{bytes};
    NFE_ASSIGN_OR_RETURN(auto element, readElement(cursor));
    NFE_TRY(expectEnd(cursor));
    return element;
}

// Only bytes after the sequence are refused here; the caller reads the returned cursor and checks
// its end with expectEnd.
common::Result<Cursor> enterWholeSequence(View bytes) {
    Cursor outer{bytes};
    NFE_ASSIGN_OR_RETURN(auto content, readContent(outer, tag::Sequence));
    NFE_TRY(expectEnd(outer));
    return Cursor{content};
}

} // namespace asn1
