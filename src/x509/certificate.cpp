/*
 * Turns DER bytes into a Certificate that owns copies of its data, and places an instant within
 * its validity period. parseCertificate opens the outer SEQUENCE; readTbs drives walkTbs, which
 * hands the fields in order to readTbsField, and readExtensions passes the extensions to
 * decodeExtension. readIndexKeys runs the same walk with a lighter reader, so both agree on the
 * field order. Cursors passed by reference carry the position from step to step, which is why the
 * reads cannot be reordered. The first failure ends a parse.
 */
#include "x509/certificate.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "x509/oids.h"

namespace x509 {
namespace {

using asn1::Cursor;
using asn1::View;
namespace tag = asn1::tag;

// The context of a reader's failure inside a part: "x509: malformed <part>: " and its text.
std::string malformedIn(std::string_view what) {
    return "x509: malformed " + std::string(what) + ": ";
}
std::unexpected<common::Error> malformed(std::string_view what) {
    return common::fail("x509: malformed " + std::string(what));
}

// The readers hand out views of the input, so what the certificate keeps goes through this copy;
// without it the fields would depend on the caller's buffer staying alive.
asn1::Bytes copyOf(View bytes) {
    return asn1::Bytes(bytes.begin(), bytes.end());
}

// Reads a whole SEQUENCE and returns a cursor over its content.
common::Result<Cursor> enter(Cursor &cursor, std::uint8_t expectedTag = tag::Sequence) {
    // The outer cursor ends up past the element and the returned one spans its content alone.
    // Leftover content is not noticed here: a caller that allows none must finish with expectEnd
    // or loop until the cursor is empty.
    NFE_ASSIGN_OR_RETURN(auto content, asn1::readContent(cursor, expectedTag));
    return asn1::cursorOf(content);
}

// Errors from the DER reader leave here without a part name, because issuer and subject share this
// function and their callers add the context. An empty SEQUENCE succeeds and gives no Rdns.
common::Result<Name> readName(Cursor &cursor) {
    NFE_ASSIGN_OR_RETURN(auto element, asn1::readElement(cursor, tag::Sequence));
    Name name{copyOf(element.Whole), {}};
    Cursor rdns = asn1::cursorOf(element.Content);
    while (!rdns.empty()) {
        NFE_ASSIGN_OR_RETURN(auto set, enter(rdns, tag::Set));
        std::vector<AttributeTypeAndValue> rdn;
        while (!set.empty()) {
            NFE_ASSIGN_OR_RETURN(auto pair, enter(set));
            NFE_ASSIGN_OR_RETURN(auto type, asn1::readOid(pair));
            NFE_ASSIGN_OR_RETURN(auto value, asn1::readElement(pair));
            NFE_TRY(asn1::expectEnd(pair));
            rdn.push_back({type, value.Tag, copyOf(value.Content)});
        }
        name.Rdns.push_back(std::move(rdn));
    }
    return name;
}

// Reads exactly count decimal digits from position at; signs, spaces and a text that is too short
// give false. "07" gives 0 * 10 + 0, then 0 * 10 + 7 = 7. On a bad character out may already hold
// a partial number, so callers must drop it.
bool digits(std::string_view text, std::size_t at, std::size_t count, int &out) {
    if (at + count > text.size())
        return false;
    out = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        out = out * 10 + (text[i] - '0');
    }
    return true;
}

bool leapYear(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// The month must already be known to lie in 1 to 12, since it indexes the table with no check of
// its own.
int daysInMonth(int year, int month) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && leapYear(year) ? 29 : days[month - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t year, int month, int day) {
    // Counts years from March, so that the leap day comes last and January and February belong to
    // the year before. For 1970-01-01 the year becomes 1969, era 4, yoe 369, doy 306 and doe
    // 135080; 4 * 146097 + 135080 - 719468 = 0.
    year -= month <= 2;
    // An era is 400 years, or 146097 days. Division truncates toward zero, so negative years are
    // shifted by 399 first to round down, which keeps yoe within 0 to 399.
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t yoe = year - era * 400;
    // Months are renumbered from March = 0 to February = 11, and (153 * m + 2) / 5 gives the days
    // before month m: 0 for March, 31 for April, 61 for May.
    const std::int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// UTCTime "YYMMDDHHMM[SS]" or GeneralizedTime "YYYYMMDDHHMMSS", then "Z" or "+hhmm"/"-hhmm".
common::Result<Time> parseTime(std::uint8_t timeTag, View content) {
    const std::string_view text(reinterpret_cast<const char *>(content.data()), content.size());
    const bool utc = timeTag == tag::UtcTime;
    Time t;
    std::size_t at = 0;
    if (utc) {
        if (!digits(text, 0, 2, t.Year))
            return malformed("validity");
        // Two-digit years below 50 fall in the 2000s: "49" is 2049 and "50" is 1950.
        t.Year += t.Year < 50 ? 2000 : 1900;
        at = 2;
    } else {
        if (!digits(text, 0, 4, t.Year))
            return malformed("validity");
        at = 4;
    }
    if (!digits(text, at, 2, t.Month) || !digits(text, at + 2, 2, t.Day) ||
        !digits(text, at + 4, 2, t.Hour) || !digits(text, at + 6, 2, t.Minute)) {
        return malformed("validity");
    }
    at += 8;
    // Seconds may be left out only in UTCTime.
    if (at < text.size() && text[at] >= '0' && text[at] <= '9') {
        if (!digits(text, at, 2, t.Second))
            return malformed("validity");
        at += 2;
    } else if (!utc) {
        return malformed("validity");
    }
    // The zone is mandatory, and this test also guards the text[at] reads below, which do no
    // bounds check.
    if (at >= text.size())
        return malformed("validity");
    if (text[at] == 'Z') {
        ++at;
    } else if (text[at] == '+' || text[at] == '-') {
        int hours = 0, minutes = 0;
        if (!digits(text, at + 1, 2, hours) || !digits(text, at + 3, 2, minutes) || hours > 23 ||
            minutes > 59) {
            return malformed("validity");
        }
        t.OffsetSeconds = (hours * 3600 + minutes * 60) * (text[at] == '-' ? -1 : 1);
        at += 5;
    } else {
        return malformed("validity");
    }
    if (at != text.size())
        return malformed("validity");
    // digits accepts any two figures, so the ranges are checked here. Order matters: daysInMonth
    // is reached only with a month from 1 to 12. A leap second written as 60 is refused.
    if (t.Month < 1 || t.Month > 12 || t.Day < 1 || t.Day > daysInMonth(t.Year, t.Month) ||
        t.Hour > 23 || t.Minute > 59 || t.Second > 59) {
        return malformed("validity");
    }
    // The written fields are local to the zone, so the offset is taken off to reach UTC: 12:00 at
    // "-0300" subtracts -10800 and counts as 15:00Z.
    t.Unix = daysFromCivil(t.Year, t.Month, t.Day) * 86400 + t.Hour * 3600 + t.Minute * 60 +
             t.Second - t.OffsetSeconds;
    return t;
}

common::Result<Time> readTime(Cursor &cursor) {
    NFE_ASSIGN_OR_RETURN_WITH(malformedIn("validity"), const auto element,
                              asn1::readElement(cursor));
    // Two tags are allowed, so the element is read whatever its tag and checked afterwards.
    // parseTime relies on this, as it treats whatever is not UTCTime as GeneralizedTime.
    if (element.Tag != tag::UtcTime && element.Tag != tag::GeneralizedTime) {
        return malformed("validity");
    }
    return parseTime(element.Tag, element.Content);
}

bool isIa5(View bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b < 0x80; });
}

// One GeneralName: any context-class element whose tag number names the kind.
common::Result<GeneralName> readGeneralName(Cursor &cursor, std::string_view what) {
    NFE_ASSIGN_OR_RETURN_WITH(malformedIn(what), const auto element, asn1::readElement(cursor));
    // 0xC0 selects the class bits and 0x1F the number, leaving the constructed bit 0x20 out of the
    // test: 0x82 is kind 2, a DNS name, and 0xA4 is kind 4, a directory name. The bound of 8 also
    // keeps the cast below within the enumerators.
    if ((element.Tag & 0xC0) != 0x80 || (element.Tag & 0x1F) > 8)
        return malformed(what);
    GeneralName name{static_cast<GeneralNameKind>(element.Tag & 0x1F), copyOf(element.Content)};
    switch (name.Kind) {
    case GeneralNameKind::Rfc822Name:
    case GeneralNameKind::DnsName:
    case GeneralNameKind::Uri:
        if (!isIa5(element.Content))
            return malformed(what);
        break;
    default:
        break;
    }
    return name;
}

common::Result<std::vector<GeneralName>> parseGeneralNames(View value) {
    const char *what = "subject alternative name";
    NFE_ASSIGN_OR_RETURN_WITH(malformedIn(what), auto names, asn1::enterWholeSequence(value));
    std::vector<GeneralName> out;
    while (!names.empty()) {
        NFE_ASSIGN_OR_RETURN(auto name, readGeneralName(names, what));
        if (name.Kind == GeneralNameKind::IpAddress && name.Value.size() != 4 &&
            name.Value.size() != 16) {
            return common::fail("x509: cannot parse IP address of length " +
                                std::to_string(name.Value.size()));
        }
        out.push_back(std::move(name));
    }
    return out;
}

// The content is that of the [0] or [1] element, whose tag stands in place of the SEQUENCE tag, so
// the subtrees begin at once with no wrapper to enter.
common::Result<std::vector<GeneralSubtree>> parseSubtrees(View content) {
    const char *what = "name constraints";
    Cursor subtrees = asn1::cursorOf(content);
    std::vector<GeneralSubtree> out;
    while (!subtrees.empty()) {
        NFE_ASSIGN_OR_RETURN_WITH(malformedIn(what), auto subtree, enter(subtrees));
        NFE_ASSIGN_OR_RETURN(auto base, readGeneralName(subtree, what));
        // Address and mask together: 4 + 4 bytes for IPv4, 16 + 16 for IPv6. In a subject
        // alternative name the address stands alone, hence the other lengths there.
        if (base.Kind == GeneralNameKind::IpAddress && base.Value.size() != 8 &&
            base.Value.size() != 32) {
            return malformed(what);
        }
        // minimum [0] and maximum [1] are read for their form only; nobody uses them.
        for (unsigned n = 0; n < 2; ++n) {
            NFE_ASSIGN_OR_RETURN_WITH(malformedIn(what), const auto bound,
                                      asn1::readOptional(subtree, tag::context(n)));
            if (bound)
                NFE_TRY_WITH(malformedIn(what), asn1::checkInteger(*bound));
        }
        NFE_TRY_WITH(malformedIn(what), asn1::expectEnd(subtree));
        out.push_back({std::move(base)});
    }
    return out;
}

common::Result<NameConstraints> parseNameConstraints(View value) {
    const char *what = "name constraints";
    NFE_ASSIGN_OR_RETURN_WITH(malformedIn(what), auto inner, asn1::enterWholeSequence(value));
    if (inner.empty())
        return common::fail("x509: empty name constraints extension");
    NameConstraints constraints;
    // The order is fixed: permitted, then excluded. Written the other way round, the [1] is taken,
    // the [0] is left over, and expectEnd refuses it.
    NFE_ASSIGN_OR_RETURN_WITH(malformedIn(what), const auto permitted,
                              asn1::readOptional(inner, tag::contextConstructed(0)));
    NFE_ASSIGN_OR_RETURN_WITH(malformedIn(what), const auto excluded,
                              asn1::readOptional(inner, tag::contextConstructed(1)));
    NFE_TRY_WITH(malformedIn(what), asn1::expectEnd(inner));
    if (permitted) {
        NFE_ASSIGN_OR_RETURN(auto trees, parseSubtrees(*permitted));
        constraints.Permitted = std::move(trees);
    }
    if (excluded) {
        NFE_ASSIGN_OR_RETURN(auto trees, parseSubtrees(*excluded));
        constraints.Excluded = std::move(trees);
    }
    return constraints;
}

// Fills the decoded fields for the extensions known here. An id that matches no branch succeeds
// without doing anything; readExtensions still stores it with its critical flag, so a later check
// can see it. A known one that does not read fails the whole certificate.
common::Result<void> decodeExtension(Certificate &cert, const Extension &ext) {
    const View value(ext.Value);
    if (ext.Id == oid::SubjectKeyId) {
        const char *what = "subject key identifier";
        Cursor c = asn1::cursorOf(value);
        NFE_ASSIGN_OR_RETURN_WITH(malformedIn(what), const auto id, asn1::readOctetString(c));
        NFE_TRY_WITH(malformedIn(what), asn1::expectEnd(c));
        cert.SubjectKeyId = copyOf(id);
    } else if (ext.Id == oid::AuthorityKeyId) {
        const char *what = "authority key identifier";
        NFE_ASSIGN_OR_RETURN_WITH(malformedIn(what), auto inner, asn1::enterWholeSequence(value));
        // The key identifier comes first and is optional. No expectEnd follows, so an issuer and
        // serial number after it are passed over unread.
        NFE_ASSIGN_OR_RETURN_WITH(malformedIn(what), const auto id,
                                  asn1::readOptional(inner, tag::context(0)));
        if (id)
            cert.AuthorityKeyId = copyOf(*id);
    } else if (ext.Id == oid::BasicConstraints) {
        const char *what = "basic constraints";
        NFE_ASSIGN_OR_RETURN_WITH(malformedIn(what), auto inner, asn1::enterWholeSequence(value));
        // cA is DEFAULT FALSE; authorities often write the FALSE out, which we accept.
        if (asn1::peekTag(inner, tag::Boolean)) {
            NFE_ASSIGN_OR_RETURN_WITH(malformedIn(what), cert.IsCA, asn1::readBoolean(inner));
        }
        // pathLenConstraint is read for its form only; nothing uses it.
        if (!inner.empty())
            NFE_TRY_WITH(malformedIn(what), asn1::readIntegerBytes(inner));
        NFE_TRY_WITH(malformedIn(what), asn1::expectEnd(inner));
        cert.HasBasicConstraints = true;
    } else if (ext.Id == oid::KeyUsage) {
        const char *what = "key usage";
        Cursor c = asn1::cursorOf(value);
        NFE_ASSIGN_OR_RETURN_WITH(malformedIn(what), const auto bits, asn1::readBitString(c));
        NFE_TRY_WITH(malformedIn(what), asn1::expectEnd(c));
        unsigned usage = 0;
        // Bit 0 of the BIT STRING is the top bit of its first octet but becomes the lowest bit of
        // usage, matching the keyusage constants. The octet 0x84 sets bits 0 and 5, so usage is 1
        // + 32 = 33: DigitalSignature and KeyCertSign. Octets past the second are ignored.
        for (std::size_t i = 0; i < bits.Bytes.size() && i < 2; ++i) {
            for (unsigned bit = 0; bit < 8; ++bit) {
                if (bits.Bytes[i] & (0x80u >> bit))
                    usage |= 1u << (i * 8 + bit);
            }
        }
        cert.HasKeyUsage = true;
        cert.KeyUsage = usage;
    } else if (ext.Id == oid::ExtKeyUsage) {
        const char *what = "extended key usage";
        NFE_ASSIGN_OR_RETURN_WITH(malformedIn(what), auto inner, asn1::enterWholeSequence(value));
        std::vector<std::string> usages;
        while (!inner.empty()) {
            NFE_ASSIGN_OR_RETURN_WITH(malformedIn(what), auto usage, asn1::readOid(inner));
            usages.push_back(std::move(usage));
        }
        cert.HasExtKeyUsage = true;
        cert.ExtKeyUsage = std::move(usages);
    } else if (ext.Id == oid::SubjectAltName) {
        NFE_ASSIGN_OR_RETURN(auto names, parseGeneralNames(value));
        cert.HasSubjectAltName = true;
        cert.SubjectAltNames = std::move(names);
    } else if (ext.Id == oid::NameConstraints) {
        NFE_ASSIGN_OR_RETURN(auto constraints, parseNameConstraints(value));
        cert.HasNameConstraints = true;
        cert.Constraints = std::move(constraints);
    }
    return {};
}

common::Result<void> readExtensions(Certificate &cert, View content) {
    NFE_ASSIGN_OR_RETURN_WITH(malformedIn("extensions"), auto list,
                              asn1::enterWholeSequence(content));
    const char *what = "extension";
    while (!list.empty()) {
        NFE_ASSIGN_OR_RETURN_WITH(malformedIn(what), auto inner, enter(list));
        Extension ext;
        NFE_ASSIGN_OR_RETURN_WITH(malformedIn(what), ext.Id, asn1::readOid(inner));
        // critical is DEFAULT FALSE; an explicit FALSE is not DER but common and harmless.
        if (asn1::peekTag(inner, tag::Boolean)) {
            NFE_ASSIGN_OR_RETURN_WITH(malformedIn(what), ext.Critical, asn1::readBoolean(inner));
        }
        NFE_ASSIGN_OR_RETURN_WITH(malformedIn(what), const auto value,
                                  asn1::readOctetString(inner));
        NFE_TRY_WITH(malformedIn(what), asn1::expectEnd(inner));
        ext.Value = copyOf(value);
        // Compared before decoding, as a second copy would overwrite the fields set by the first.
        // ext joins the list only at the end of the pass, so it never meets itself here.
        for (const auto &seen : cert.Extensions) {
            if (seen.Id == ext.Id)
                return common::fail("x509: certificate contains duplicate extensions");
        }
        NFE_TRY(decodeExtension(cert, ext));
        cert.Extensions.push_back(std::move(ext));
    }
    return {};
}

// The fields of the to-be-signed part (RFC 5280 4.1), in their order.
enum class TbsField {
    Version,
    SerialNumber,
    Signature,
    Issuer,
    Validity,
    Subject,
    PublicKey,
    Extensions
};

// The tag each field's element carries.
std::uint8_t tbsFieldTag(TbsField field) {
    switch (field) {
    case TbsField::Version:
        return tag::contextConstructed(0);
    case TbsField::SerialNumber:
        return tag::Integer;
    case TbsField::Extensions:
        return tag::contextConstructed(3);
    // Signature, issuer, validity, subject and public key are all SEQUENCEs, so their tags cannot
    // tell them apart. Position does, which is why walkTbs must keep the order.
    default:
        return tag::Sequence;
    }
}

// The one walk over a to-be-signed part: each field in its order, handed to `read(field, tbs)`
// with the cursor at it, which reads the field's element and returns a common::Result<void>; the
// version and the extensions only when their tags come next, the unique identifiers (which
// nothing uses) read past. The walk stops at the first failure. What follows the extensions is
// the caller's to judge.
template <class Read> common::Result<void> walkTbs(Cursor &tbs, Read &&read) {
    if (asn1::peekTag(tbs, tbsFieldTag(TbsField::Version)))
        NFE_TRY(read(TbsField::Version, tbs));
    for (const TbsField field : {TbsField::SerialNumber, TbsField::Signature, TbsField::Issuer,
                                 TbsField::Validity, TbsField::Subject, TbsField::PublicKey})
        NFE_TRY(read(field, tbs));
    for (unsigned n = 1; n <= 2; ++n)
        NFE_TRY_WITH(malformedIn("unique identifier"), asn1::readOptional(tbs, tag::context(n)));
    if (asn1::peekTag(tbs, tbsFieldTag(TbsField::Extensions)))
        NFE_TRY(read(TbsField::Extensions, tbs));
    return {};
}

// Reads one field of the to-be-signed part into the certificate, strictly.
common::Result<void> readTbsField(Certificate &cert, TbsField field, Cursor &tbs) {
    switch (field) {
    case TbsField::Version: {
        NFE_ASSIGN_OR_RETURN_WITH(malformedIn("version"), const auto version,
                                  asn1::readContent(tbs, tbsFieldTag(field)));
        Cursor inner = asn1::cursorOf(version);
        NFE_ASSIGN_OR_RETURN_WITH(malformedIn("version"), cert.Version, asn1::readInt64(inner));
        NFE_TRY_WITH(malformedIn("version"), asn1::expectEnd(inner));
        return {};
    }
    case TbsField::SerialNumber: {
        NFE_ASSIGN_OR_RETURN_WITH(malformedIn("serial number"), const auto serial,
                                  asn1::readIntegerBytes(tbs));
        cert.SerialNumber = copyOf(serial);
        return {};
    }
    case TbsField::Signature: {
        NFE_ASSIGN_OR_RETURN_WITH(malformedIn("signature algorithm identifier"),
                                  cert.TbsSignatureAlgorithm,
                                  readAlgorithmIdentifier(tbs, AfterParameters::Refused));
        return {};
    }
    case TbsField::Issuer: {
        NFE_ASSIGN_OR_RETURN_WITH(malformedIn("issuer"), cert.Issuer, readName(tbs));
        return {};
    }
    case TbsField::Validity: {
        NFE_ASSIGN_OR_RETURN_WITH(malformedIn("validity"), auto validity, enter(tbs));
        NFE_ASSIGN_OR_RETURN(cert.NotBefore, readTime(validity));
        NFE_ASSIGN_OR_RETURN(cert.NotAfter, readTime(validity));
        NFE_TRY_WITH(malformedIn("validity"), asn1::expectEnd(validity));
        return {};
    }
    case TbsField::Subject: {
        NFE_ASSIGN_OR_RETURN_WITH(malformedIn("subject"), cert.Subject, readName(tbs));
        return {};
    }
    case TbsField::PublicKey: {
        NFE_ASSIGN_OR_RETURN_WITH(malformedIn("spki"), const auto spki,
                                  asn1::readElement(tbs, tag::Sequence));
        // The key is walked for its form only, through a second cursor: algorithm, bit string,
        // end. What is kept is the whole element, undecoded.
        Cursor spkiInner = asn1::cursorOf(spki.Content);
        NFE_TRY_WITH(malformedIn("spki"),
                     readAlgorithmIdentifier(spkiInner, AfterParameters::Refused));
        NFE_TRY_WITH(malformedIn("spki"), asn1::readBitString(spkiInner));
        NFE_TRY_WITH(malformedIn("spki"), asn1::expectEnd(spkiInner));
        cert.RawSubjectPublicKeyInfo = copyOf(spki.Whole);
        return {};
    }
    case TbsField::Extensions: {
        NFE_ASSIGN_OR_RETURN_WITH(malformedIn("extensions"), const auto extensions,
                                  asn1::readContent(tbs, tbsFieldTag(field)));
        return readExtensions(cert, extensions);
    }
    }
    return {};
}

common::Result<void> readTbs(Certificate &cert, View tbsContent) {
    Cursor tbs = asn1::cursorOf(tbsContent);
    NFE_TRY(walkTbs(tbs,
                    [&cert](TbsField field, Cursor &at) { return readTbsField(cert, field, at); }));
    NFE_TRY_WITH(malformedIn("tbs certificate"), asn1::expectEnd(tbs));
    return {};
}

// The subject key identifier among the extensions' content, looked for by its encoded OID
// alone; nothing when what precedes it does not read.
std::optional<std::optional<View>> findSubjectKeyId(View extensions) {
    // The two optional layers mean different things: an empty outer one says the extensions did
    // not read, while a filled outer one with an empty inner says they read but hold no such
    // identifier.
    asn1::Cursor wrapper = asn1::cursorOf(extensions);
    const auto list = asn1::readContent(wrapper, tag::Sequence);
    if (!list)
        return std::nullopt;
    asn1::Cursor items = asn1::cursorOf(*list);
    while (!items.empty()) {
        const auto extension = asn1::readContent(items, tag::Sequence);
        if (!extension)
            return std::nullopt;
        asn1::Cursor parts = asn1::cursorOf(*extension);
        const auto id = asn1::readContent(parts, tag::Oid);
        if (!id)
            return std::nullopt;
        // Compares raw content octets, saving the decoding to dotted text. Other extensions are
        // skipped with their critical flag and value unread, and a match ends the search, so
        // nothing after it is examined.
        if (!std::ranges::equal(*id, oid::SubjectKeyIdContent))
            continue;
        if (asn1::peekTag(parts, tag::Boolean) && !asn1::readElement(parts))
            return std::nullopt;
        const auto value = asn1::readContent(parts, tag::OctetString);
        if (!value)
            return std::nullopt;
        // The extension's value is an OCTET STRING that wraps another, so two are opened; the
        // identifier is the inner content, the same octets decodeExtension stores.
        asn1::Cursor inner = asn1::cursorOf(*value);
        const auto keyId = asn1::readContent(inner, tag::OctetString);
        if (!keyId || !inner.empty())
            return std::nullopt;
        return std::optional<View>(*keyId);
    }
    return std::optional<View>();
}

} // namespace

// With NotAfter.Unix at 1000, second 999 is not expired whatever the nanoseconds, 1000 with 0 is
// still valid, and 1000 with 1 is expired. The lower bound ignores nanoseconds, since any part of
// the NotBefore second already lies in the period.
ValidityPhase validityPhase(const Certificate &certificate, std::int64_t unixSeconds,
                            long nanoseconds) {
    if (unixSeconds < certificate.NotBefore.Unix)
        return ValidityPhase::NotYetValid;
    if (unixSeconds > certificate.NotAfter.Unix ||
        (unixSeconds == certificate.NotAfter.Unix && nanoseconds != 0))
        return ValidityPhase::Expired;
    return ValidityPhase::Valid;
}

common::Result<Certificate> parseCertificate(asn1::View bytes) {
    Cursor input = asn1::cursorOf(bytes);
    NFE_ASSIGN_OR_RETURN_WITH(malformedIn("certificate"), const auto whole,
                              asn1::readElement(input, tag::Sequence));
    if (!input.empty())
        return common::fail("x509: trailing data");

    Certificate cert;
    cert.Raw = copyOf(whole.Whole);
    Cursor body = asn1::cursorOf(whole.Content);

    NFE_ASSIGN_OR_RETURN_WITH(malformedIn("tbs certificate"), const auto tbs,
                              asn1::readElement(body, tag::Sequence));
    // Kept with its tag and length, because the signature is computed over the complete DER
    // element and not just its content.
    cert.RawTbsCertificate = copyOf(tbs.Whole);
    NFE_TRY(readTbs(cert, tbs.Content));

    NFE_ASSIGN_OR_RETURN_WITH(malformedIn("signature algorithm identifier"),
                              cert.SignatureAlgorithm,
                              readAlgorithmIdentifier(body, AfterParameters::Refused));
    // The outer identifier lies outside the signed bytes, so it is held to the signed one.
    // Parameters are compared as encoded octets: an explicit NULL against absent parameters counts
    // as a mismatch.
    if (cert.SignatureAlgorithm.Algorithm != cert.TbsSignatureAlgorithm.Algorithm ||
        cert.SignatureAlgorithm.Parameters != cert.TbsSignatureAlgorithm.Parameters) {
        return common::fail("x509: inner and outer signature algorithm identifiers don't match");
    }

    NFE_ASSIGN_OR_RETURN_WITH(malformedIn("signature"), const auto signature,
                              asn1::readBitString(body));
    cert.Signature = copyOf(signature.Bytes);
    NFE_TRY_WITH(malformedIn("certificate"), asn1::expectEnd(body));
    return cert;
}

common::Result<std::vector<Certificate>> parseCertificates(asn1::View bytes) {
    std::vector<Certificate> certs;
    Cursor input = asn1::cursorOf(bytes);
    while (!input.empty()) {
        // Reads one element to find where a certificate ends, then lets parseCertificate read
        // those same bytes from the start. One failure loses the whole run; empty input gives an
        // empty vector and no error.
        NFE_ASSIGN_OR_RETURN_WITH(malformedIn("certificate"), const auto element,
                                  asn1::readElement(input, tag::Sequence));
        NFE_ASSIGN_OR_RETURN(auto cert, parseCertificate(element.Whole));
        certs.push_back(std::move(cert));
    }
    return certs;
}

// Subject and KeyId are views of the encoding, which must outlive them. The outer signature parts
// are not looked at, so a result here does not mean that parseCertificate would succeed.
std::optional<IndexKeys> readIndexKeys(asn1::View encoding) {
    asn1::Cursor outer = asn1::cursorOf(encoding);
    const auto certificate = asn1::readContent(outer, tag::Sequence);
    if (!certificate || !outer.empty())
        return std::nullopt;
    asn1::Cursor body = asn1::cursorOf(*certificate);
    const auto tbs = asn1::readContent(body, tag::Sequence);
    if (!tbs)
        return std::nullopt;
    // Each field only as an element of its tag; the subject and the extensions are kept.
    IndexKeys keys{{}, std::nullopt};
    std::optional<View> extensions;
    asn1::Cursor fields = asn1::cursorOf(*tbs);
    const auto walked = walkTbs(fields, [&](TbsField field, Cursor &at) -> common::Result<void> {
        NFE_ASSIGN_OR_RETURN(const auto element, asn1::readElement(at, tbsFieldTag(field)));
        if (field == TbsField::Subject)
            keys.Subject = element.Whole;
        else if (field == TbsField::Extensions)
            extensions = element.Content;
        return {};
    });
    if (!walked)
        return std::nullopt;
    if (!extensions)
        return keys;
    auto keyId = findSubjectKeyId(*extensions);
    // Unreadable extensions void the subject as well, whereas a readable list that lacks the
    // identifier passes and leaves KeyId empty.
    if (!keyId)
        return std::nullopt;
    keys.KeyId = *keyId;
    return keys;
}

} // namespace x509
