#include "x509/certificate.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "x509/oids.h"

namespace credentials {
namespace {

using der::Cursor;
using der::View;
namespace tag = der::tag;

// The context of a reader's failure inside a part: "x509: malformed <part>: " and its text.
std::string malformedIn(std::string_view what) {
    return "x509: malformed " + std::string(what) + ": ";
}
std::unexpected<Error> malformed(std::string_view what) {
    return fail("x509: malformed " + std::string(what));
}

Bytes copyOf(View bytes) {
    return Bytes(bytes.begin(), bytes.end());
}

// Reads a whole SEQUENCE and returns a cursor over its content.
Result<Cursor> enter(Cursor &cursor, std::uint8_t expectedTag = tag::Sequence) {
    NFE_ASSIGN_OR_RETURN(auto content, der::readContent(cursor, expectedTag));
    return der::cursorOf(content);
}

Result<Name> readName(Cursor &cursor) {
    NFE_ASSIGN_OR_RETURN(auto element, der::readElement(cursor, tag::Sequence));
    Name name{copyOf(element.Whole), {}};
    Cursor rdns = der::cursorOf(element.Content);
    while (!rdns.empty()) {
        NFE_ASSIGN_OR_RETURN(auto set, enter(rdns, tag::Set));
        std::vector<AttributeTypeAndValue> rdn;
        while (!set.empty()) {
            NFE_ASSIGN_OR_RETURN(auto pair, enter(set));
            NFE_ASSIGN_OR_RETURN(auto type, der::readOid(pair));
            NFE_ASSIGN_OR_RETURN(auto value, der::readElement(pair));
            NFE_TRY(der::expectEnd(pair));
            rdn.push_back({type, value.Tag, copyOf(value.Content)});
        }
        name.Rdns.push_back(std::move(rdn));
    }
    return name;
}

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

int daysInMonth(int year, int month) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && leapYear(year) ? 29 : days[month - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t year, int month, int day) {
    year -= month <= 2;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t yoe = year - era * 400;
    const std::int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// UTCTime "YYMMDDHHMM[SS]" or GeneralizedTime "YYYYMMDDHHMMSS", then "Z" or "+hhmm"/"-hhmm".
Result<Time> parseTime(std::uint8_t timeTag, View content) {
    const std::string_view text(reinterpret_cast<const char *>(content.data()), content.size());
    const bool utc = timeTag == tag::UtcTime;
    Time t;
    std::size_t at = 0;
    if (utc) {
        if (!digits(text, 0, 2, t.Year))
            return malformed("validity");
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
    if (t.Month < 1 || t.Month > 12 || t.Day < 1 || t.Day > daysInMonth(t.Year, t.Month) ||
        t.Hour > 23 || t.Minute > 59 || t.Second > 59) {
        return malformed("validity");
    }
    t.Unix = daysFromCivil(t.Year, t.Month, t.Day) * 86400 + t.Hour * 3600 + t.Minute * 60 +
             t.Second - t.OffsetSeconds;
    return t;
}

Result<Time> readTime(Cursor &cursor) {
    NFE_ASSIGN_OR_RETURN_WITH(malformedIn("validity"), const auto element,
                              der::readElement(cursor));
    if (element.Tag != tag::UtcTime && element.Tag != tag::GeneralizedTime) {
        return malformed("validity");
    }
    return parseTime(element.Tag, element.Content);
}

bool isIa5(View bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b < 0x80; });
}

// One GeneralName: any context-class element whose tag number names the kind.
Result<GeneralName> readGeneralName(Cursor &cursor, std::string_view what) {
    NFE_ASSIGN_OR_RETURN_WITH(malformedIn(what), const auto element, der::readElement(cursor));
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

Result<std::vector<GeneralName>> parseGeneralNames(View value) {
    const char *what = "subject alternative name";
    NFE_ASSIGN_OR_RETURN_WITH(malformedIn(what), auto names, der::enterWholeSequence(value));
    std::vector<GeneralName> out;
    while (!names.empty()) {
        NFE_ASSIGN_OR_RETURN(auto name, readGeneralName(names, what));
        if (name.Kind == GeneralNameKind::IpAddress && name.Value.size() != 4 &&
            name.Value.size() != 16) {
            return fail("x509: cannot parse IP address of length " +
                        std::to_string(name.Value.size()));
        }
        out.push_back(std::move(name));
    }
    return out;
}

Result<std::vector<GeneralSubtree>> parseSubtrees(View content) {
    const char *what = "name constraints";
    Cursor subtrees = der::cursorOf(content);
    std::vector<GeneralSubtree> out;
    while (!subtrees.empty()) {
        NFE_ASSIGN_OR_RETURN_WITH(malformedIn(what), auto subtree, enter(subtrees));
        NFE_ASSIGN_OR_RETURN(auto base, readGeneralName(subtree, what));
        if (base.Kind == GeneralNameKind::IpAddress && base.Value.size() != 8 &&
            base.Value.size() != 32) {
            return malformed(what);
        }
        // minimum [0] and maximum [1] are read for their form only; nobody uses them.
        for (unsigned n = 0; n < 2; ++n) {
            NFE_ASSIGN_OR_RETURN_WITH(malformedIn(what), const auto bound,
                                      der::readOptional(subtree, tag::context(n)));
            if (bound)
                NFE_TRY_WITH(malformedIn(what), der::checkInteger(*bound));
        }
        NFE_TRY_WITH(malformedIn(what), der::expectEnd(subtree));
        out.push_back({std::move(base)});
    }
    return out;
}

Result<NameConstraints> parseNameConstraints(View value) {
    const char *what = "name constraints";
    NFE_ASSIGN_OR_RETURN_WITH(malformedIn(what), auto inner, der::enterWholeSequence(value));
    if (inner.empty())
        return fail("x509: empty name constraints extension");
    NameConstraints constraints;
    NFE_ASSIGN_OR_RETURN_WITH(malformedIn(what), const auto permitted,
                              der::readOptional(inner, tag::contextConstructed(0)));
    NFE_ASSIGN_OR_RETURN_WITH(malformedIn(what), const auto excluded,
                              der::readOptional(inner, tag::contextConstructed(1)));
    NFE_TRY_WITH(malformedIn(what), der::expectEnd(inner));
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

Result<void> decodeExtension(Certificate &cert, const Extension &ext) {
    const View value(ext.Value);
    if (ext.Id == oid::SubjectKeyId) {
        const char *what = "subject key identifier";
        Cursor c = der::cursorOf(value);
        NFE_ASSIGN_OR_RETURN_WITH(malformedIn(what), const auto id, der::readOctetString(c));
        NFE_TRY_WITH(malformedIn(what), der::expectEnd(c));
        cert.SubjectKeyId = copyOf(id);
    } else if (ext.Id == oid::AuthorityKeyId) {
        const char *what = "authority key identifier";
        NFE_ASSIGN_OR_RETURN_WITH(malformedIn(what), auto inner, der::enterWholeSequence(value));
        NFE_ASSIGN_OR_RETURN_WITH(malformedIn(what), const auto id,
                                  der::readOptional(inner, tag::context(0)));
        if (id)
            cert.AuthorityKeyId = copyOf(*id);
    } else if (ext.Id == oid::BasicConstraints) {
        const char *what = "basic constraints";
        NFE_ASSIGN_OR_RETURN_WITH(malformedIn(what), auto inner, der::enterWholeSequence(value));
        // cA is DEFAULT FALSE; authorities often write the FALSE out, which we accept.
        if (der::peekTag(inner, tag::Boolean)) {
            NFE_ASSIGN_OR_RETURN_WITH(malformedIn(what), cert.IsCA, der::readBoolean(inner));
        }
        // pathLenConstraint is read for its form only; nothing uses it.
        if (!inner.empty())
            NFE_TRY_WITH(malformedIn(what), der::readIntegerBytes(inner));
        NFE_TRY_WITH(malformedIn(what), der::expectEnd(inner));
        cert.HasBasicConstraints = true;
    } else if (ext.Id == oid::KeyUsage) {
        const char *what = "key usage";
        Cursor c = der::cursorOf(value);
        NFE_ASSIGN_OR_RETURN_WITH(malformedIn(what), const auto bits, der::readBitString(c));
        NFE_TRY_WITH(malformedIn(what), der::expectEnd(c));
        unsigned usage = 0;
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
        NFE_ASSIGN_OR_RETURN_WITH(malformedIn(what), auto inner, der::enterWholeSequence(value));
        std::vector<std::string> usages;
        while (!inner.empty()) {
            NFE_ASSIGN_OR_RETURN_WITH(malformedIn(what), auto usage, der::readOid(inner));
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

Result<void> readExtensions(Certificate &cert, View content) {
    NFE_ASSIGN_OR_RETURN_WITH(malformedIn("extensions"), auto list,
                              der::enterWholeSequence(content));
    const char *what = "extension";
    while (!list.empty()) {
        NFE_ASSIGN_OR_RETURN_WITH(malformedIn(what), auto inner, enter(list));
        Extension ext;
        NFE_ASSIGN_OR_RETURN_WITH(malformedIn(what), ext.Id, der::readOid(inner));
        // critical is DEFAULT FALSE; an explicit FALSE is not DER but common and harmless.
        if (der::peekTag(inner, tag::Boolean)) {
            NFE_ASSIGN_OR_RETURN_WITH(malformedIn(what), ext.Critical, der::readBoolean(inner));
        }
        NFE_ASSIGN_OR_RETURN_WITH(malformedIn(what), const auto value, der::readOctetString(inner));
        NFE_TRY_WITH(malformedIn(what), der::expectEnd(inner));
        ext.Value = copyOf(value);
        for (const auto &seen : cert.Extensions) {
            if (seen.Id == ext.Id)
                return fail("x509: certificate contains duplicate extensions");
        }
        NFE_TRY(decodeExtension(cert, ext));
        cert.Extensions.push_back(std::move(ext));
    }
    return {};
}

Result<void> readTbs(Certificate &cert, View tbsContent) {
    Cursor tbs = der::cursorOf(tbsContent);

    NFE_ASSIGN_OR_RETURN_WITH(malformedIn("version"), const auto version,
                              der::readOptional(tbs, tag::contextConstructed(0)));
    if (version) {
        Cursor inner = der::cursorOf(*version);
        NFE_ASSIGN_OR_RETURN_WITH(malformedIn("version"), cert.Version, der::readInt64(inner));
        NFE_TRY_WITH(malformedIn("version"), der::expectEnd(inner));
    }

    NFE_ASSIGN_OR_RETURN_WITH(malformedIn("serial number"), const auto serial,
                              der::readIntegerBytes(tbs));
    cert.SerialNumber = copyOf(serial);

    NFE_ASSIGN_OR_RETURN_WITH(malformedIn("signature algorithm identifier"),
                              cert.TbsSignatureAlgorithm,
                              readAlgorithmIdentifier(tbs, AfterParameters::Refused));
    NFE_ASSIGN_OR_RETURN_WITH(malformedIn("issuer"), cert.Issuer, readName(tbs));

    NFE_ASSIGN_OR_RETURN_WITH(malformedIn("validity"), auto validity, enter(tbs));
    NFE_ASSIGN_OR_RETURN(cert.NotBefore, readTime(validity));
    NFE_ASSIGN_OR_RETURN(cert.NotAfter, readTime(validity));
    NFE_TRY_WITH(malformedIn("validity"), der::expectEnd(validity));

    NFE_ASSIGN_OR_RETURN_WITH(malformedIn("subject"), cert.Subject, readName(tbs));

    NFE_ASSIGN_OR_RETURN_WITH(malformedIn("spki"), const auto spki,
                              der::readElement(tbs, tag::Sequence));
    Cursor spkiInner = der::cursorOf(spki.Content);
    NFE_TRY_WITH(malformedIn("spki"), readAlgorithmIdentifier(spkiInner, AfterParameters::Refused));
    NFE_TRY_WITH(malformedIn("spki"), der::readBitString(spkiInner));
    NFE_TRY_WITH(malformedIn("spki"), der::expectEnd(spkiInner));
    cert.RawSubjectPublicKeyInfo = copyOf(spki.Whole);

    // The unique identifiers are read past; nothing uses them.
    for (unsigned n = 1; n <= 2; ++n)
        NFE_TRY_WITH(malformedIn("unique identifier"), der::readOptional(tbs, tag::context(n)));

    NFE_ASSIGN_OR_RETURN_WITH(malformedIn("extensions"), const auto extensions,
                              der::readOptional(tbs, tag::contextConstructed(3)));
    if (extensions)
        NFE_TRY(readExtensions(cert, *extensions));
    NFE_TRY_WITH(malformedIn("tbs certificate"), der::expectEnd(tbs));
    return {};
}

} // namespace

Result<Certificate> parseCertificate(der::View bytes) {
    Cursor input = der::cursorOf(bytes);
    NFE_ASSIGN_OR_RETURN_WITH(malformedIn("certificate"), const auto whole,
                              der::readElement(input, tag::Sequence));
    if (!input.empty())
        return fail("x509: trailing data");

    Certificate cert;
    cert.Raw = copyOf(whole.Whole);
    Cursor body = der::cursorOf(whole.Content);

    NFE_ASSIGN_OR_RETURN_WITH(malformedIn("tbs certificate"), const auto tbs,
                              der::readElement(body, tag::Sequence));
    cert.RawTbsCertificate = copyOf(tbs.Whole);
    NFE_TRY(readTbs(cert, tbs.Content));

    NFE_ASSIGN_OR_RETURN_WITH(malformedIn("signature algorithm identifier"),
                              cert.SignatureAlgorithm,
                              readAlgorithmIdentifier(body, AfterParameters::Refused));
    if (cert.SignatureAlgorithm.Algorithm != cert.TbsSignatureAlgorithm.Algorithm ||
        cert.SignatureAlgorithm.Parameters != cert.TbsSignatureAlgorithm.Parameters) {
        return fail("x509: inner and outer signature algorithm identifiers don't match");
    }

    NFE_ASSIGN_OR_RETURN_WITH(malformedIn("signature"), const auto signature,
                              der::readBitString(body));
    cert.Signature = copyOf(signature.Bytes);
    NFE_TRY_WITH(malformedIn("certificate"), der::expectEnd(body));
    return cert;
}

Result<std::vector<Certificate>> parseCertificates(der::View bytes) {
    std::vector<Certificate> certs;
    Cursor input = der::cursorOf(bytes);
    while (!input.empty()) {
        NFE_ASSIGN_OR_RETURN_WITH(malformedIn("certificate"), const auto element,
                                  der::readElement(input, tag::Sequence));
        NFE_ASSIGN_OR_RETURN(auto cert, parseCertificate(element.Whole));
        certs.push_back(std::move(cert));
    }
    return certs;
}

std::optional<IndexKeys> readIndexKeys(der::View encoding) {
    namespace tag = der::tag;
    der::Cursor outer = der::cursorOf(encoding);
    const auto certificate = der::readContent(outer, tag::Sequence);
    if (!certificate || !outer.empty())
        return std::nullopt;
    der::Cursor body = der::cursorOf(*certificate);
    const auto tbs = der::readContent(body, tag::Sequence);
    if (!tbs)
        return std::nullopt;
    der::Cursor fields = der::cursorOf(*tbs);
    if (der::peekTag(fields, tag::contextConstructed(0)) && !der::readElement(fields)) {
        return std::nullopt;
    }
    // Serial number, signature algorithm, issuer, validity.
    for (const std::uint8_t expected :
         {tag::Integer, tag::Sequence, tag::Sequence, tag::Sequence}) {
        if (!der::readElement(fields, expected))
            return std::nullopt;
    }
    const auto subject = der::readElement(fields, tag::Sequence);
    if (!subject || !der::readElement(fields, tag::Sequence))
        return std::nullopt;
    for (const unsigned uniqueId : {1u, 2u}) {
        if (!der::readOptional(fields, tag::context(uniqueId)))
            return std::nullopt;
    }
    IndexKeys keys{subject->Whole, std::nullopt};
    const auto extensions = der::readOptional(fields, tag::contextConstructed(3));
    if (!extensions)
        return std::nullopt;
    if (!*extensions)
        return keys;
    der::Cursor wrapper = der::cursorOf(**extensions);
    const auto list = der::readContent(wrapper, tag::Sequence);
    if (!list)
        return std::nullopt;
    der::Cursor items = der::cursorOf(*list);
    while (!items.empty()) {
        const auto extension = der::readContent(items, tag::Sequence);
        if (!extension)
            return std::nullopt;
        der::Cursor parts = der::cursorOf(*extension);
        const auto id = der::readContent(parts, tag::Oid);
        if (!id)
            return std::nullopt;
        if (!std::ranges::equal(*id, oid::SubjectKeyIdContent))
            continue;
        if (der::peekTag(parts, tag::Boolean) && !der::readElement(parts))
            return std::nullopt;
        const auto value = der::readContent(parts, tag::OctetString);
        if (!value)
            return std::nullopt;
        der::Cursor inner = der::cursorOf(*value);
        const auto keyId = der::readContent(inner, tag::OctetString);
        if (!keyId || !inner.empty())
            return std::nullopt;
        keys.KeyId = *keyId;
        break;
    }
    return keys;
}

} // namespace credentials
