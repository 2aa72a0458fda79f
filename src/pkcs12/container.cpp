/*
 * Opens a password-protected PKCS#12 container and returns its certificates and its one private
 * key. The outer PFX structure is read first, then its MAC is checked with the password, and only
 * then are the two inner items parsed, decrypted where needed, and flattened into one list of
 * bags. A last pass over that list decodes certificates and the key. The structures along the way
 * hold views and not copies, so the input, the encoded password and the decrypted buffers must all
 * stay alive until that pass is over. The first failure at any step ends the decoding.
 */
#include "pkcs12/container.h"

#include <array>
#include <optional>

#include "pkcs12/pkcs12.h"
#include "pkcs12/private_key.h"
#include "x509/oids.h"

namespace pkcs12 {
namespace {

constexpr const char *TrailingData = "pkcs12: trailing data found";

// ContentInfo: the type and the contents of its optional [0] EXPLICIT field.
struct ContentInfo {
    std::string ContentType;
    std::optional<asn1::View> Content;
};

common::Result<ContentInfo> readContentInfo(asn1::Cursor &cursor) {
    // The caller's cursor moves past the whole SEQUENCE while its fields are read through a cursor
    // of their own, so readPfx can go on to look for the MAC behind it.
    NFE_ASSIGN_OR_RETURN(auto sequence, asn1::readContent(cursor, asn1::tag::Sequence));
    asn1::Cursor fields = asn1::cursorOf(sequence);
    NFE_ASSIGN_OR_RETURN(auto type, asn1::readOid(fields));
    NFE_ASSIGN_OR_RETURN(auto content,
                         asn1::readOptional(fields, asn1::tag::contextConstructed(0)));
    return ContentInfo{type, content};
}

struct MacData {
    x509::AlgorithmIdentifier Digest;
    // The digest stored in the file, which macMatches compares with the one it computes.
    asn1::View Value;
    asn1::View Salt;
    std::int64_t Iterations = 1;
};

struct Pfx {
    std::int64_t Version = 0;
    ContentInfo AuthSafe;
    std::optional<MacData> Mac;
};

common::Result<MacData> readMacData(asn1::Cursor &cursor) {
    NFE_ASSIGN_OR_RETURN(auto sequence, asn1::readContent(cursor, asn1::tag::Sequence));
    asn1::Cursor fields = asn1::cursorOf(sequence);
    NFE_ASSIGN_OR_RETURN(auto digestInfo, asn1::readContent(fields, asn1::tag::Sequence));
    asn1::Cursor digestFields = asn1::cursorOf(digestInfo);
    NFE_ASSIGN_OR_RETURN(auto algorithm, x509::readAlgorithmIdentifier(
                                             digestFields, x509::AfterParameters::Ignored));
    NFE_ASSIGN_OR_RETURN(auto digest, asn1::readOctetString(digestFields));
    NFE_ASSIGN_OR_RETURN(auto salt, asn1::readOctetString(fields));
    MacData mac{algorithm, digest, salt, 1};
    // The iteration count is optional in the encoding; without it the 1 set above stands.
    if (asn1::peekTag(fields, asn1::tag::Integer)) {
        NFE_ASSIGN_OR_RETURN(auto iterations, asn1::readInt64(fields));
        mac.Iterations = iterations;
    }
    return mac;
}

common::Result<Pfx> readPfx(asn1::View data) {
    asn1::Cursor cursor = asn1::cursorOf(data);
    NFE_ASSIGN_OR_RETURN(auto sequence, asn1::readContent(cursor, asn1::tag::Sequence));
    asn1::Cursor fields = asn1::cursorOf(sequence);
    Pfx pfx;
    NFE_ASSIGN_OR_RETURN(auto version, asn1::readInt64(fields));
    pfx.Version = version;
    NFE_ASSIGN_OR_RETURN(auto authSafe, readContentInfo(fields));
    pfx.AuthSafe = authSafe;
    // A missing MAC is not an error at this level; decodeContainer refuses it with its own
    // message.
    if (asn1::peekTag(fields, asn1::tag::Sequence)) {
        NFE_ASSIGN_OR_RETURN(auto mac, readMacData(fields));
        pfx.Mac = mac;
    }
    // Looks at the outer cursor, so it is bytes after the PFX SEQUENCE that are refused here.
    if (!cursor.empty())
        return common::fail(TrailingData);
    return pfx;
}

// The elements of a SEQUENCE OF that must fill the bytes exactly.
common::Result<std::vector<asn1::View>> readSequenceOf(asn1::View bytes) {
    NFE_ASSIGN_OR_RETURN(auto sequence, asn1::enterWholeSequence(bytes));
    std::vector<asn1::View> items;
    for (asn1::Cursor inner = sequence; !inner.empty();) {
        NFE_ASSIGN_OR_RETURN(auto item, asn1::readElement(inner, asn1::tag::Sequence));
        // The element is kept with its tag and length, because the callers open each item again as
        // a SEQUENCE.
        items.push_back(item.Whole);
    }
    return items;
}

// An explicit [0] field's contents as exactly one OCTET STRING.
common::Result<asn1::View> readOctetsOnly(asn1::View bytes) {
    asn1::Cursor cursor = asn1::cursorOf(bytes);
    NFE_ASSIGN_OR_RETURN(auto octets, asn1::readOctetString(cursor));
    NFE_TRY(asn1::expectEnd(cursor));
    return octets;
}

struct SafeBag {
    std::string Id;
    asn1::View Value; // the contents of bagValue [0]
};

common::Result<void> appendSafeBags(asn1::View safeContents, std::vector<SafeBag> &bags) {
    NFE_ASSIGN_OR_RETURN(auto items, readSequenceOf(safeContents));
    for (const asn1::View item : items) {
        asn1::Cursor outer = asn1::cursorOf(item);
        NFE_ASSIGN_OR_RETURN(auto sequence, asn1::readContent(outer, asn1::tag::Sequence));
        asn1::Cursor fields = asn1::cursorOf(sequence);
        NFE_ASSIGN_OR_RETURN(auto id, asn1::readOid(fields));
        // The value is mandatory here, unlike the [0] of a ContentInfo. Whatever follows it in the
        // bag, such as the bag's attributes, is not read.
        NFE_ASSIGN_OR_RETURN(auto value,
                             asn1::readContent(fields, asn1::tag::contextConstructed(0)));
        // The bags of both items are added to the same list, so a later step cannot tell which
        // item a bag came from.
        bags.push_back(SafeBag{id, value});
    }
    return {};
}

// Sealed content: the algorithm it was encrypted with and the ciphertext, as an EncryptedData
// (after its version) and an EncryptedPrivateKeyInfo hold them.
struct Sealed {
    x509::AlgorithmIdentifier Algorithm;
    asn1::View Ciphertext;
};

struct EncryptedData {
    std::int64_t Version = 0;
    Sealed Content; // no ciphertext when the optional [0] is absent
};

common::Result<EncryptedData> readEncryptedData(asn1::View content) {
    NFE_ASSIGN_OR_RETURN(asn1::Cursor fields, asn1::enterWholeSequence(content));
    EncryptedData data;
    NFE_ASSIGN_OR_RETURN(data.Version, asn1::readInt64(fields));
    NFE_ASSIGN_OR_RETURN(auto info, asn1::readContent(fields, asn1::tag::Sequence));
    asn1::Cursor infoFields = asn1::cursorOf(info);
    // The content type is read only to step past it to the algorithm; its value is not compared
    // with anything.
    NFE_TRY(asn1::readOid(infoFields));
    NFE_ASSIGN_OR_RETURN(data.Content.Algorithm,
                         x509::readAlgorithmIdentifier(infoFields, x509::AfterParameters::Ignored));
    // This [0] is implicitly tagged: its contents are the ciphertext itself, with no OCTET STRING
    // header inside, unlike the explicit [0] fields elsewhere in the container.
    NFE_ASSIGN_OR_RETURN(auto encrypted, asn1::readOptional(infoFields, asn1::tag::context(0)));
    if (encrypted)
        data.Content.Ciphertext = *encrypted;
    return data;
}

// EncryptedData of an authenticated-safe item, decrypted.
common::Result<common::Secret> decryptSafeItem(asn1::View content, asn1::View password) {
    // The password arrives already encoded by bmpString, the same form that the MAC check uses.
    NFE_ASSIGN_OR_RETURN(const auto data, readEncryptedData(content));
    if (data.Version != 0)
        return common::fail("pkcs12: only version 0 of EncryptedData is supported");
    return pbeDecrypt(data.Content.Algorithm, data.Content.Ciphertext, password);
}

// A certBag: the certificate type and the octets of its value.
struct CertBag {
    std::string Id;
    asn1::View Certificates;
};

common::Result<CertBag> readCertBag(asn1::View value) {
    NFE_ASSIGN_OR_RETURN(asn1::Cursor fields, asn1::enterWholeSequence(value));
    CertBag bag;
    NFE_ASSIGN_OR_RETURN(bag.Id, asn1::readOid(fields));
    NFE_ASSIGN_OR_RETURN(auto certValue,
                         asn1::readContent(fields, asn1::tag::contextConstructed(0)));
    NFE_ASSIGN_OR_RETURN(bag.Certificates, readOctetsOnly(certValue));
    return bag;
}

common::Result<x509::Certificate> decodeCertBag(asn1::View value) {
    NFE_ASSIGN_OR_RETURN_WITH("pkcs12: error decoding cert bag: ", const auto bag,
                              readCertBag(value));
    // The type is checked before the octets are parsed, since for another type they would not be
    // an X.509 certificate.
    if (bag.Id != x509::oid::X509Certificate)
        return common::fail("pkcs12: only X509 certificates are supported");
    NFE_ASSIGN_OR_RETURN(auto parsed, x509::parseCertificates(bag.Certificates));
    // The parser can return several certificates from one run of bytes, but a bag stands for one.
    // A chain therefore takes one bag per certificate.
    if (parsed.size() != 1)
        return common::fail("pkcs12: expected exactly one certificate in the certBag");
    return std::move(parsed.front());
}

// A pkcs8ShroudedKeyBag is an EncryptedPrivateKeyInfo.
common::Result<Sealed> readShroudedKeyBag(asn1::View value) {
    NFE_ASSIGN_OR_RETURN(asn1::Cursor fields, asn1::enterWholeSequence(value));
    Sealed sealed;
    NFE_ASSIGN_OR_RETURN(sealed.Algorithm,
                         x509::readAlgorithmIdentifier(fields, x509::AfterParameters::Ignored));
    NFE_ASSIGN_OR_RETURN(sealed.Ciphertext, asn1::readOctetString(fields));
    return sealed;
}

common::Result<PrivateKey> parseDecryptedKey(asn1::View plain) {
    // Plaintext that does not even read as ASN.1 fails here under its own message, apart from a
    // well-formed element that is no usable PKCS#8 key.
    NFE_TRY_WITH("pkcs12: error unmarshaling decrypted private key: ", asn1::readSingle(plain));
    NFE_ASSIGN_OR_RETURN_WITH("pkcs12: error parsing PKCS#8 private key: ", auto key,
                              parsePkcs8PrivateKey(plain));
    return key;
}

common::Result<PrivateKey> decodeShroudedKeyBag(asn1::View value, asn1::View password) {
    NFE_ASSIGN_OR_RETURN_WITH("pkcs12: error decoding PKCS#8 shrouded key bag: ", const auto bag,
                              readShroudedKeyBag(value));
    NFE_ASSIGN_OR_RETURN_WITH(
        "pkcs12: error decrypting PKCS#8 shrouded key bag: ", const common::Secret plain,
        pbeDecrypt(bag.Algorithm, bag.Ciphertext, password));
    // The plaintext buffer ends with this function, so the view handed on is good only for the
    // length of the call.
    return parseDecryptedKey(plain.bytes());
}

} // namespace

// The checks run from the outside in, and their order decides which message a bad file gets:
// structure, version, kind of protection, MAC, then the contents. The data must outlive the call's
// work, since most views made here point into it.
common::Result<Credentials> decodeContainer(asn1::View data, std::string_view password) {
    NFE_ASSIGN_OR_RETURN(auto bmp, bmpString(password));
    // A view into bmp, which therefore has to stay in scope for the MAC and for every decryption
    // below.
    const asn1::View secret = bmp.bytes();

    NFE_ASSIGN_OR_RETURN_WITH("pkcs12: error reading P12 data: ", const auto pfx, readPfx(data));
    if (pfx.Version != 3)
        return common::fail("pkcs12: can only decode v3 PFX PDU's");
    // In PKCS#12 the type "data" here means that integrity rests on a password MAC; signed data
    // would mean a public-key signature, which is not handled.
    if (pfx.AuthSafe.ContentType != x509::oid::Data) {
        return common::fail("pkcs12: only password-protected PFX is implemented");
    }
    // An absent content becomes an empty view, in which no OCTET STRING can be found, so it ends
    // as a read error and not as access to an empty optional.
    asn1::Cursor authSafeContent = asn1::cursorOf(pfx.AuthSafe.Content.value_or(asn1::View()));
    NFE_ASSIGN_OR_RETURN(auto authSafe, asn1::readOctetString(authSafeContent));
    if (!authSafeContent.empty())
        return common::fail(TrailingData);

    if (!pfx.Mac)
        return common::fail("pkcs12: no MAC in data");
    const MacData &mac = *pfx.Mac;
    // This concerns the MAC's digest alone; the encryption algorithms of the items and the key are
    // left to pbeDecrypt. The message quotes the identifier found in the file.
    if (mac.Digest.Algorithm != x509::oid::Sha1) {
        return common::fail("pkcs12: unknown digest algorithm: " + mac.Digest.Algorithm);
    }
    // The count comes from the file and sets how much work the key derivation does, so it is
    // checked before macMatches uses it.
    NFE_TRY(checkIterations(mac.Iterations));
    // The MAC covers the octets inside the OCTET STRING, without its header. A wrong password is
    // reported here, before any decryption is tried, but altered contents give the same message
    // because the two cannot be told apart.
    if (!macMatches(authSafe, mac.Salt, mac.Iterations, secret, mac.Value)) {
        return common::fail("pkcs12: decryption password incorrect");
    }

    NFE_ASSIGN_OR_RETURN(auto items, readSequenceOf(authSafe));
    // Every item is read as a ContentInfo before they are counted.
    std::vector<ContentInfo> infos;
    for (const asn1::View itemBytes : items) {
        asn1::Cursor itemCursor = asn1::cursorOf(itemBytes);
        NFE_ASSIGN_OR_RETURN(auto info, readContentInfo(itemCursor));
        infos.push_back(std::move(info));
    }
    // Usually one item holds the certificates and the other the key, but nothing below depends on
    // that: either may be plain or encrypted, and the bags may be spread over them in any way.
    if (infos.size() != 2) {
        return common::fail("pkcs12: expected exactly two items in the authenticated safe");
    }
    std::array<common::Secret, 2> plaintexts; // decrypted safe contents; the bags point into them
    std::vector<SafeBag> bags;
    for (std::size_t i = 0; i < 2; ++i) {
        const ContentInfo &item = infos[i];
        // As above, a missing content turns into an empty view and fails in the reader that
        // follows.
        const asn1::View content = item.Content.value_or(asn1::View());
        asn1::View safeContents;
        if (item.ContentType == x509::oid::Data) {
            NFE_ASSIGN_OR_RETURN(auto octets, readOctetsOnly(content));
            safeContents = octets;
        } else if (item.ContentType == x509::oid::EncryptedData) {
            NFE_ASSIGN_OR_RETURN(auto plain, decryptSafeItem(content, secret));
            // The secret moves into the array before its view is taken: plain ends with this
            // branch, while the bags made from the view are still read after the loop.
            plaintexts[i] = std::move(plain);
            safeContents = plaintexts[i].bytes();
        } else {
            return common::fail(
                "pkcs12: only data and encryptedData content types are supported in "
                "authenticated safe");
        }
        NFE_TRY(appendSafeBags(safeContents, bags));
    }

    Credentials out;
    bool haveKey = false;
    // Bags of other types are passed over without an error. A container whose only key is in an
    // unencrypted key bag thus ends with "private key missing". Certificates keep the order in
    // which their bags were found.
    for (const SafeBag &bag : bags) {
        if (bag.Id == x509::oid::CertBag) {
            NFE_ASSIGN_OR_RETURN(auto certificate, decodeCertBag(bag.Value));
            out.Certificates.push_back(std::move(certificate));
        } else if (bag.Id == x509::oid::ShroudedKeyBag) {
            // A second key is refused before it is decrypted, so which of two keys would be used
            // is never left to their order.
            if (haveKey)
                return common::fail("pkcs12: expected exactly one key bag");
            NFE_ASSIGN_OR_RETURN(auto key, decodeShroudedKeyBag(bag.Value, secret));
            out.Key = std::move(key);
            haveKey = true;
        }
    }
    // When both are lacking, the certificate is the one reported.
    if (out.Certificates.empty())
        return common::fail("pkcs12: certificate missing");
    if (!haveKey)
        return common::fail("pkcs12: private key missing");
    return out;
}

} // namespace pkcs12
