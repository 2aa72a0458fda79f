#include <gtest/gtest.h>

#include "credentials/der.h"

using namespace credentials::der;

namespace {

struct DerCase {
    const char *name;
    Bytes input;
    const char *error; // nullptr: reads fine
};

class DerReadSingle : public ::testing::TestWithParam<DerCase> {};

TEST_P(DerReadSingle, AcceptsOnlyStrictDer) {
    const auto &c = GetParam();
    auto element = readSingle(c.input);
    if (c.error == nullptr) {
        EXPECT_TRUE(element.has_value()) << element.error().text;
    } else {
        ASSERT_FALSE(element.has_value());
        EXPECT_EQ(element.error().text, c.error);
    }
}

const Bytes longOctets = [] {
    Bytes b{0x04, 0x81, 0x80};
    b.resize(3 + 0x80, 0xAA);
    return b;
}();

INSTANTIATE_TEST_SUITE_P(
    Cases, DerReadSingle,
    ::testing::Values(DerCase{"short", {0x04, 0x02, 0x01, 0x02}, nullptr},
                      DerCase{"long form", longOctets, nullptr},
                      DerCase{"empty", {}, TruncatedText},
                      DerCase{"tag only", {0x30}, TruncatedText},
                      DerCase{"content cut", {0x04, 0x03, 0x01, 0x02}, TruncatedText},
                      DerCase{"length bytes cut", {0x04, 0x82, 0x01}, TruncatedText},
                      DerCase{"indefinite",
                              {0x30, 0x80, 0x00, 0x00},
                              "asn1: syntax error: indefinite length found (not DER)"},
                      DerCase{"long form for short",
                              {0x04, 0x81, 0x01, 0xAA},
                              "asn1: structure error: non-minimal length"},
                      DerCase{"leading zero length",
                              {0x04, 0x82, 0x00, 0x81, 0xAA},
                              "asn1: structure error: superfluous leading zeros in length"},
                      DerCase{"five length bytes",
                              {0x04, 0x85, 0x01, 0x00, 0x00, 0x00, 0x00},
                              "asn1: structure error: length too large"},
                      DerCase{"high tag number",
                              {0x1F, 0x22, 0x00},
                              "asn1: structure error: high-tag-number form not supported"},
                      DerCase{"trailing", {0x05, 0x00, 0x00}, TrailingText}),
    [](const auto &info) {
        std::string n = info.param.name;
        for (auto &ch : n)
            if (!isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return n;
    });

TEST(DerWholeSequence, ContentOnlyWhenTheSequenceFillsTheBytes) {
    const Bytes whole{0x30, 0x03, 0x02, 0x01, 0x07};
    auto inside = enterWholeSequence(whole);
    ASSERT_TRUE(inside.has_value());
    EXPECT_EQ(readInt64(*inside).value(), 7);
    const Bytes trailing{0x30, 0x00, 0x00};
    EXPECT_EQ(enterWholeSequence(trailing).error().text, TrailingText);
    const Bytes set{0x31, 0x00};
    EXPECT_EQ(enterWholeSequence(set).error().text,
              "asn1: structure error: tags don't match (expected 0x30, found 0x31)");
}

TEST(DerTypedReads, IntegersBooleansOidsBitStrings) {
    {
        Bytes b{0x02, 0x03, 0x01, 0xE2, 0x40};
        Cursor c{b};
        EXPECT_EQ(readInt64(c).value(), 123456);
        EXPECT_TRUE(c.empty());
    }
    {
        Bytes b{0x02, 0x01, 0xFF};
        Cursor c{b};
        EXPECT_EQ(readInt64(c).value(), -1);
    }
    for (Bytes b : {Bytes{0x02, 0x02, 0x00, 0x7F}, Bytes{0x02, 0x02, 0xFF, 0x80}}) {
        Cursor c{b};
        EXPECT_EQ(readIntegerBytes(c).error().text,
                  "asn1: structure error: integer not minimally-encoded");
        EXPECT_EQ(c.Rest.size(), b.size()) << "a failed read must not advance";
    }
    {
        Bytes b{0x02, 0x00};
        Cursor c{b};
        EXPECT_EQ(readInt64(c).error().text, "asn1: syntax error: empty integer");
    }
    {
        Bytes b{0x02, 0x09, 0x01, 0, 0, 0, 0, 0, 0, 0, 0};
        Cursor c{b};
        EXPECT_EQ(readInt64(c).error().text, "asn1: structure error: integer too large");
        EXPECT_TRUE(readIntegerBytes(c).has_value()) << "big integers read as bytes";
    }
    {
        Bytes b{0x01, 0x01, 0x01};
        Cursor c{b};
        EXPECT_EQ(readBoolean(c).error().text, "asn1: syntax error: invalid boolean");
    }
    {
        Bytes b{0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
        Cursor c{b};
        EXPECT_EQ(readOid(c).value(), "1.2.840.113549.1.1.1");
    }
    {
        Bytes b{0x06, 0x03, 0x55, 0x1D, 0x8F};
        Cursor c{b};
        EXPECT_EQ(readOid(c).error().text, TruncatedText);
    }
    {
        Bytes b{0x03, 0x02, 0x07, 0x80};
        Cursor c{b};
        auto bits = readBitString(c);
        ASSERT_TRUE(bits.has_value());
        EXPECT_EQ(bits->UnusedBits, 7u);
        Bytes bad{0x03, 0x02, 0x07, 0x81};
        Cursor c2{bad};
        EXPECT_FALSE(readBitString(c2).has_value());
    }
    {
        Bytes b{0x02, 0x01, 0x05};
        Cursor c{b};
        EXPECT_EQ(readOctetString(c).error().text,
                  "asn1: structure error: tags don't match (expected 0x04, found 0x02)");
    }
}

} // namespace
