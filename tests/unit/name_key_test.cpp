// The subject key must put names in the same classes as OpenSSL's own comparison: a certificate
// the handshake asks for is found by it, and never one that OpenSSL would call different.
#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fixtures/der_writer.h"
#include "x509/name_key.h"

namespace {

using fixtures::Bytes;
using namespace fixtures;

constexpr const char *Cn = "2.5.4.3";
constexpr const char *O = "2.5.4.10";

// One attribute per SET. The multi-valued case further down has to build its SET by hand.
Bytes rdn(const char *type, const Bytes &value) {
    return set({seq({oid(type), value})});
}

// An empty list gives an empty SEQUENCE, which is a valid name with no attributes.
Bytes name(std::initializer_list<Bytes> rdns) {
    return seq(rdns);
}

// OpenSSL's verdict: 0 when the two encoded names are equal by its rules.
bool opensslEqual(const Bytes &a, const Bytes &b) {
    // d2i_X509_NAME moves the pointer it is given past what it read, so it gets copies.
    const unsigned char *pa = a.data();
    const unsigned char *pb = b.data();
    X509_NAME *na = d2i_X509_NAME(nullptr, &pa, static_cast<long>(a.size()));
    X509_NAME *nb = d2i_X509_NAME(nullptr, &pb, static_cast<long>(b.size()));
    // EXPECT rather than ASSERT, since an ASSERT cannot return from a function that gives a bool.
    // The comparison is therefore guarded against null, and a name that does not parse counts as
    // unequal besides failing the test.
    EXPECT_NE(na, nullptr);
    EXPECT_NE(nb, nullptr);
    const bool equal = na && nb && X509_NAME_cmp(na, nb) == 0;
    X509_NAME_free(na);
    X509_NAME_free(nb);
    return equal;
}

struct Pair {
    const char *What;
    Bytes A;
    Bytes B;
    // False by default, so rows that leave it out claim the two names differ. The test of shapes
    // without a key fills in A alone and does not look at this.
    bool Equal = false; // OpenSSL's verdict, also checked
};

TEST(NameKey, AgreesWithOpenSslOnEqualityAcrossStringTypesCaseAndSpaces) {
    const Bytes base = name({rdn("2.5.4.6", printable("BR")), rdn(O, utf8("Raiz de Testes"))});
    // Equal rows reduce to the same text: "  raiz   DE testes " loses its outer spaces, has inner
    // runs cut to one and is lowercased, as is "Raiz de Testes". Folding covers ASCII letters
    // only, so C3 87 and C3 A7, a capital and a small letter, stay different. The BMPString unit
    // 00E7 is C3 A7 in UTF-8, which makes the last accented pair equal.
    const std::vector<Pair> pairs = {
        {"same bytes", base, base, true},
        {"printable vs UTF-8, other case, extra spaces", base,
         name({rdn("2.5.4.6", utf8("br")), rdn(O, printable("  raiz   DE testes "))}), true},
        {"BMPString", base, name({rdn("2.5.4.6", bmp("BR")), rdn(O, bmp("RAIZ DE TESTES"))}), true},
        {"T61 and IA5", base, name({rdn("2.5.4.6", t61("BR")), rdn(O, ia5("raiz de testes"))}),
         true},
        {"tabs and newlines are white space", base,
         name({rdn("2.5.4.6", utf8("BR")), rdn(O, utf8("\tRaiz\n\rde Testes\f"))}), true},
        {"other value", base, name({rdn("2.5.4.6", printable("BR")), rdn(O, utf8("Raiz"))})},
        {"other attribute type", base,
         name({rdn("2.5.4.6", printable("BR")), rdn(Cn, utf8("Raiz de Testes"))})},
        {"other order", base,
         name({rdn(O, utf8("Raiz de Testes")), rdn("2.5.4.6", printable("BR"))})},
        {"one attribute fewer", base, name({rdn(O, utf8("Raiz de Testes"))})},
        {"a NumericString keeps its type", name({rdn(Cn, numeric("123"))}),
         name({rdn(Cn, printable("123"))})},
        {"a NumericString equal to itself", name({rdn(Cn, numeric("123"))}),
         name({rdn(Cn, numeric("123"))}), true},
        {"non-ASCII letters are not folded",
         name({rdn(O, utf8("Autoridade Certificadora Raiz Brasileira v10 \xC3\x87"))}),
         name({rdn(O, utf8("autoridade certificadora raiz brasileira v10 \xC3\xA7"))})},
        {"non-ASCII in UTF-8 and BMPString", name({rdn(O, utf8("Certifica\xC3\xA7\xC3\xA3o"))}),
         name({rdn(O, tlv(0x1E, Bytes{0, 'C', 0, 'e', 0, 'r', 0, 't',  0, 'i',  0, 'f',
                                      0, 'i', 0, 'c', 0, 'a', 0, 0xE7, 0, 0xE3, 0, 'o'}))}),
         true},
        {"empty names", name({}), name({}), true},
    };
    for (const auto &pair : pairs) {
        SCOPED_TRACE(pair.What);
        const auto a = credentials::canonicalNameKey(pair.A);
        const auto b = credentials::canonicalNameKey(pair.B);
        ASSERT_TRUE(a && b);
        // Checks the table itself against the linked OpenSSL, so a wrong row is told apart from a
        // wrong key, which the next line checks.
        EXPECT_EQ(opensslEqual(pair.A, pair.B), pair.Equal);
        EXPECT_EQ(*a == *b, pair.Equal);
    }
}

TEST(NameKey, LeavesShapesItCannotReproduceToOpenSsl) {
    // A holds a single RDN here, wrapped into a name in the loop. C3 starts a two-byte UTF-8
    // sequence that never continues, and three bytes cannot be a BMPString, whose units take two
    // each.
    const std::vector<Pair> cases = {
        {"multi-valued RDN", set({seq({oid(Cn), utf8("a")}), seq({oid(O), utf8("b")})}), {}},
        {"T61String outside ASCII", rdn(Cn, t61("caf\xE9")), {}},
        {"invalid UTF-8", rdn(Cn, utf8("\xC3")), {}},
        {"odd BMPString", rdn(Cn, tlv(0x1E, Bytes{0, 'a', 0})), {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.What);
        EXPECT_FALSE(credentials::canonicalNameKey(name({c.A})));
    }
    // The header announces five content bytes and one follows: broken DER gives no key either.
    EXPECT_FALSE(credentials::canonicalNameKey(Bytes{0x30, 0x05, 0x31}));
}

// Every subject of the machine's own CA bundle, pairwise: equal keys exactly where OpenSSL says
// equal, for all the names the key can handle.
TEST(NameKey, AgreesWithOpenSslOnTheSystemBundle) {
    FILE *file = std::fopen("/etc/ssl/certs/ca-certificates.crt", "r");
    if (file == nullptr)
        GTEST_SKIP() << "no system CA bundle";
    std::vector<Bytes> subjects;
    // Ends at the first read that gives no certificate, which is also how the end of the file
    // shows.
    while (X509 *x = PEM_read_X509(file, nullptr, nullptr, nullptr)) {
        const unsigned char *der = nullptr;
        size_t length = 0;
        X509_NAME_get0_der(X509_get_subject_name(x), &der, &length);
        // The bytes belong to the certificate, so they are copied before it is freed.
        subjects.emplace_back(der, der + length);
        X509_free(x);
    }
    std::fclose(file);
    std::size_t keyed = 0;
    for (std::size_t i = 0; i < subjects.size(); ++i) {
        const auto a = credentials::canonicalNameKey(subjects[i]);
        if (!a)
            continue;
        ++keyed;
        // Starts at i, so each name is also compared with itself, and each pair is visited once.
        for (std::size_t j = i; j < subjects.size(); ++j) {
            const auto b = credentials::canonicalNameKey(subjects[j]);
            // A name without a key is passed over, as the key makes no claim about it. Failures
            // are added without stopping, so one run lists every pair that disagrees.
            if (b && (*a == *b) != opensslEqual(subjects[i], subjects[j]))
                ADD_FAILURE() << "subjects " << i << " and " << j;
        }
    }
    // Ninety percent in whole numbers: of 140 subjects, 126 must have a key. Without this, a
    // function that refused most names would pass the loop above.
    EXPECT_GE(keyed * 10, subjects.size() * 9) << "most real names get a key";
}

} // namespace
