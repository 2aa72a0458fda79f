#include "pkcs12/container.h"

#include <array>
#include <optional>

#include <openssl/crypto.h>

#include "pkcs12/pkcs12.h"
#include "pkcs12/private_key.h"
#include "x509/oids.h"

namespace credentials {
namespace {

constexpr const char *TrailingData = "pkcs12: trailing data found";

// ContentInfo: the type and the contents of its optional [0] EXPLICIT field.
struct ContentInfo {
    std::string ContentType;
    std::optional<der::View> Content;
};

Result<ContentInfo> readContentInfo(der::Cursor &cursor) {
    NFE_ASSIGN_OR_RETURN(auto sequence, der::readContent(cursor, der::tag::Sequence));
    der::Cursor fields = der::cursorOf(sequence);
    NFE_ASSIGN_OR_RETURN(auto type, der::readOid(fields));
    NFE_ASSIGN_OR_RETURN(auto content, der::readOptional(fields, der::tag::contextConstructed(0)));
    return ContentInfo{type, content};
}

struct MacData {
    AlgorithmIdentifier Digest;
    der::View Value;
    der::View Salt;
    std::int64_t Iterations = 1;
};

struct Pfx {
    std::int64_t Version = 0;
    ContentInfo AuthSafe;
    std::optional<MacData> Mac;
};

Result<MacData> readMacData(der::Cursor &cursor) {
    NFE_ASSIGN_OR_RETURN(auto sequence, der::readContent(cursor, der::tag::Sequence));
    der::Cursor fields = der::cursorOf(sequence);
    NFE_ASSIGN_OR_RETURN(auto digestInfo, der::readContent(fields, der::tag::Sequence));
    der::Cursor digestFields = der::cursorOf(digestInfo);
    NFE_ASSIGN_OR_RETURN(auto algorithm,
                         readAlgorithmIdentifier(digestFields, AfterParameters::Ignored));
    NFE_ASSIGN_OR_RETURN(auto digest, der::readOctetString(digestFields));
    NFE_ASSIGN_OR_RETURN(auto salt, der::readOctetString(fields));
    MacData mac{algorithm, digest, salt, 1};
    if (der::peekTag(fields, der::tag::Integer)) {
        NFE_ASSIGN_OR_RETURN(auto iterations, der::readInt64(fields));
        mac.Iterations = iterations;
    }
    return mac;
}

Result<Pfx> readPfx(der::View data) {
    der::Cursor cursor = der::cursorOf(data);
    NFE_ASSIGN_OR_RETURN(auto sequence, der::readContent(cursor, der::tag::Sequence));
    der::Cursor fields = der::cursorOf(sequence);
    Pfx pfx;
    NFE_ASSIGN_OR_RETURN(auto version, der::readInt64(fields));
    pfx.Version = version;
    NFE_ASSIGN_OR_RETURN(auto authSafe, readContentInfo(fields));
    pfx.AuthSafe = authSafe;
    if (der::peekTag(fields, der::tag::Sequence)) {
        NFE_ASSIGN_OR_RETURN(auto mac, readMacData(fields));
        pfx.Mac = mac;
    }
    if (!cursor.empty())
        return fail(TrailingData);
    return pfx;
}

// The elements of a SEQUENCE OF that must fill the bytes exactly.
Result<std::vector<der::View>> readSequenceOf(der::View bytes) {
    NFE_ASSIGN_OR_RETURN(auto sequence, der::enterWholeSequence(bytes));
    std::vector<der::View> items;
    for (der::Cursor inner = sequence; !inner.empty();) {
        NFE_ASSIGN_OR_RETURN(auto item, der::readElement(inner, der::tag::Sequence));
        items.push_back(item.Whole);
    }
    return items;
}

// An explicit [0] field's contents as exactly one OCTET STRING.
Result<der::View> readOctetsOnly(der::View bytes) {
    der::Cursor cursor = der::cursorOf(bytes);
    NFE_ASSIGN_OR_RETURN(auto octets, der::readOctetString(cursor));
    NFE_TRY(der::expectEnd(cursor));
    return octets;
}

struct SafeBag {
    std::string Id;
    der::View Value; // the contents of bagValue [0]
};

Result<void> appendSafeBags(der::View safeContents, std::vector<SafeBag> &bags) {
    NFE_ASSIGN_OR_RETURN(auto items, readSequenceOf(safeContents));
    for (const der::View item : items) {
        der::Cursor outer = der::cursorOf(item);
        NFE_ASSIGN_OR_RETURN(auto sequence, der::readContent(outer, der::tag::Sequence));
        der::Cursor fields = der::cursorOf(sequence);
        NFE_ASSIGN_OR_RETURN(auto id, der::readOid(fields));
        NFE_ASSIGN_OR_RETURN(auto value, der::readContent(fields, der::tag::contextConstructed(0)));
        bags.push_back(SafeBag{id, value});
    }
    return {};
}

// Sealed content: the algorithm it was encrypted with and the ciphertext, as an EncryptedData
// (after its version) and an EncryptedPrivateKeyInfo hold them.
struct Sealed {
    AlgorithmIdentifier Algorithm;
    der::View Ciphertext;
};

struct EncryptedData {
    std::int64_t Version = 0;
    Sealed Content; // no ciphertext when the optional [0] is absent
};

Result<EncryptedData> readEncryptedData(der::View content) {
    NFE_ASSIGN_OR_RETURN(der::Cursor fields, der::enterWholeSequence(content));
    EncryptedData data;
    NFE_ASSIGN_OR_RETURN(data.Version, der::readInt64(fields));
    NFE_ASSIGN_OR_RETURN(auto info, der::readContent(fields, der::tag::Sequence));
    der::Cursor infoFields = der::cursorOf(info);
    NFE_TRY(der::readOid(infoFields));
    NFE_ASSIGN_OR_RETURN(data.Content.Algorithm,
                         readAlgorithmIdentifier(infoFields, AfterParameters::Ignored));
    NFE_ASSIGN_OR_RETURN(auto encrypted, der::readOptional(infoFields, der::tag::context(0)));
    if (encrypted)
        data.Content.Ciphertext = *encrypted;
    return data;
}

// EncryptedData of an authenticated-safe item, decrypted.
Result<Bytes> decryptSafeItem(der::View content, der::View password) {
    NFE_ASSIGN_OR_RETURN(const auto data, readEncryptedData(content));
    if (data.Version != 0)
        return fail("pkcs12: only version 0 of EncryptedData is supported");
    return pbeDecrypt(data.Content.Algorithm, data.Content.Ciphertext, password);
}

// A certBag: the certificate type and the octets of its value.
struct CertBag {
    std::string Id;
    der::View Certificates;
};

Result<CertBag> readCertBag(der::View value) {
    NFE_ASSIGN_OR_RETURN(der::Cursor fields, der::enterWholeSequence(value));
    CertBag bag;
    NFE_ASSIGN_OR_RETURN(bag.Id, der::readOid(fields));
    NFE_ASSIGN_OR_RETURN(auto certValue, der::readContent(fields, der::tag::contextConstructed(0)));
    NFE_ASSIGN_OR_RETURN(bag.Certificates, readOctetsOnly(certValue));
    return bag;
}

Result<Certificate> decodeCertBag(der::View value) {
    NFE_ASSIGN_OR_RETURN_WITH("pkcs12: error decoding cert bag: ", const auto bag,
                              readCertBag(value));
    if (bag.Id != oid::X509Certificate)
        return fail("pkcs12: only X509 certificates are supported");
    NFE_ASSIGN_OR_RETURN(auto parsed, parseCertificates(bag.Certificates));
    if (parsed.size() != 1)
        return fail("pkcs12: expected exactly one certificate in the certBag");
    return std::move(parsed.front());
}

// A pkcs8ShroudedKeyBag is an EncryptedPrivateKeyInfo.
Result<Sealed> readShroudedKeyBag(der::View value) {
    NFE_ASSIGN_OR_RETURN(der::Cursor fields, der::enterWholeSequence(value));
    Sealed sealed;
    NFE_ASSIGN_OR_RETURN(sealed.Algorithm,
                         readAlgorithmIdentifier(fields, AfterParameters::Ignored));
    NFE_ASSIGN_OR_RETURN(sealed.Ciphertext, der::readOctetString(fields));
    return sealed;
}

Result<PrivateKey> parseDecryptedKey(der::View plain) {
    NFE_TRY_WITH("pkcs12: error unmarshaling decrypted private key: ", der::readSingle(plain));
    NFE_ASSIGN_OR_RETURN_WITH("pkcs12: error parsing PKCS#8 private key: ", auto key,
                              parsePkcs8PrivateKey(plain));
    return key;
}

Result<PrivateKey> decodeShroudedKeyBag(der::View value, der::View password) {
    NFE_ASSIGN_OR_RETURN_WITH("pkcs12: error decoding PKCS#8 shrouded key bag: ", const auto bag,
                              readShroudedKeyBag(value));
    NFE_ASSIGN_OR_RETURN_WITH("pkcs12: error decrypting PKCS#8 shrouded key bag: ", Bytes plain,
                              pbeDecrypt(bag.Algorithm, bag.Ciphertext, password));
    auto key = parseDecryptedKey(plain);
    // The plaintext is the key itself: wiped whatever came of reading it.
    OPENSSL_cleanse(plain.data(), plain.size());
    return key;
}

} // namespace

Result<Credentials> decodeContainer(der::View data, std::string_view password) {
    NFE_ASSIGN_OR_RETURN(auto bmp, bmpString(password));
    const der::View secret = bmp;

    NFE_ASSIGN_OR_RETURN_WITH("pkcs12: error reading P12 data: ", const auto pfx, readPfx(data));
    if (pfx.Version != 3)
        return fail("pkcs12: can only decode v3 PFX PDU's");
    if (pfx.AuthSafe.ContentType != oid::Data) {
        return fail("pkcs12: only password-protected PFX is implemented");
    }
    der::Cursor authSafeContent = der::cursorOf(pfx.AuthSafe.Content.value_or(der::View()));
    NFE_ASSIGN_OR_RETURN(auto authSafe, der::readOctetString(authSafeContent));
    if (!authSafeContent.empty())
        return fail(TrailingData);

    if (!pfx.Mac)
        return fail("pkcs12: no MAC in data");
    const MacData &mac = *pfx.Mac;
    if (mac.Digest.Algorithm != oid::Sha1) {
        return fail("pkcs12: unknown digest algorithm: " + mac.Digest.Algorithm);
    }
    NFE_TRY(checkIterations(mac.Iterations));
    if (!macMatches(authSafe, mac.Salt, mac.Iterations, secret, mac.Value)) {
        return fail("pkcs12: decryption password incorrect");
    }

    NFE_ASSIGN_OR_RETURN(auto items, readSequenceOf(authSafe));
    // Every item is read as a ContentInfo before they are counted.
    std::vector<ContentInfo> infos;
    for (const der::View itemBytes : items) {
        der::Cursor itemCursor = der::cursorOf(itemBytes);
        NFE_ASSIGN_OR_RETURN(auto info, readContentInfo(itemCursor));
        infos.push_back(std::move(info));
    }
    if (infos.size() != 2) {
        return fail("pkcs12: expected exactly two items in the authenticated safe");
    }
    std::array<Bytes, 2> plaintexts; // decrypted safe contents; the bags point into them
    std::vector<SafeBag> bags;
    for (std::size_t i = 0; i < 2; ++i) {
        const ContentInfo &item = infos[i];
        const der::View content = item.Content.value_or(der::View());
        der::View safeContents;
        if (item.ContentType == oid::Data) {
            NFE_ASSIGN_OR_RETURN(auto octets, readOctetsOnly(content));
            safeContents = octets;
        } else if (item.ContentType == oid::EncryptedData) {
            NFE_ASSIGN_OR_RETURN(auto plain, decryptSafeItem(content, secret));
            plaintexts[i] = std::move(plain);
            safeContents = plaintexts[i];
        } else {
            return fail("pkcs12: only data and encryptedData content types are supported in "
                        "authenticated safe");
        }
        NFE_TRY(appendSafeBags(safeContents, bags));
    }

    Credentials out;
    bool haveKey = false;
    for (const SafeBag &bag : bags) {
        if (bag.Id == oid::CertBag) {
            NFE_ASSIGN_OR_RETURN(auto certificate, decodeCertBag(bag.Value));
            out.Certificates.push_back(std::move(certificate));
        } else if (bag.Id == oid::ShroudedKeyBag) {
            if (haveKey)
                return fail("pkcs12: expected exactly one key bag");
            NFE_ASSIGN_OR_RETURN(auto key, decodeShroudedKeyBag(bag.Value, secret));
            out.Key = std::move(key);
            haveKey = true;
        }
    }
    if (out.Certificates.empty())
        return fail("pkcs12: certificate missing");
    if (!haveKey)
        return fail("pkcs12: private key missing");
    return out;
}

} // namespace credentials
