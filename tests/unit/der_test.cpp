/*
 * Checks the DER reader in three layers: readSingle for one element that must span the whole
 * input, enterWholeSequence for a SEQUENCE that must do the same, and the typed reads that consume
 * elements from a Cursor. The first and last are table-driven, the middle one is a plain test.
 * Errors are compared by their complete text, so a change of wording in the reader fails here as
 * surely as a change of behaviour. The typed reads are wrapped to give text, which lets one loop
 * check values, errors and the cursor's position alike.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "asn1/der.h"

using namespace asn1;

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
        // The streamed error() is evaluated only when the expectation fails, that is, when there
        // is an error to read.
        EXPECT_TRUE(element.has_value()) << element.error().text;
    } else {
        // Must stop the test here: the next line calls error(), which needs a result without a
        // value.
        ASSERT_FALSE(element.has_value());
        EXPECT_EQ(element.error().text, c.error);
    }
}

// 0x81 announces one length byte and 0x80 is 128, the smallest length that needs the long form.
// The resize keeps the three header bytes and fills up to 131 bytes in all.
const Bytes longOctets = [] {
    Bytes b{0x04, 0x81, 0x80};
    b.resize(3 + 0x80, 0xAA);
    return b;
}();

// Several rows also fix which check comes first. "leading zero length" announces 0x0081, or 129,
// content bytes and has one, yet the zero is reported, not the truncation. "five length bytes" has
// all five of them and no content, so its error is about the size of the length. In "long form for
// short" a length of 1 would have fitted the short form.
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
        // GoogleTest takes letters, digits and underscores in these names and wants them unique,
        // so two rows must still differ after the replacement: "tag only" becomes "tag_only".
        std::string n = info.param.name;
        // The cast matters because isalnum is undefined for a negative char.
        for (auto &ch : n)
            if (!isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return n;
    });

TEST(DerWholeSequence, ContentOnlyWhenTheSequenceFillsTheBytes) {
    const Bytes whole{0x30, 0x03, 0x02, 0x01, 0x07};
    auto inside = enterWholeSequence(whole);
    ASSERT_TRUE(inside.has_value());
    // The cursor returned covers the three content bytes 02 01 07, ready for a typed read.
    EXPECT_EQ(readInt64(*inside).value(), 7);
    // An empty SEQUENCE is complete after two bytes; the third is the trailing one.
    const Bytes trailing{0x30, 0x00, 0x00};
    EXPECT_EQ(enterWholeSequence(trailing).error().text, TrailingText);
    const Bytes set{0x31, 0x00};
    EXPECT_EQ(enterWholeSequence(set).error().text,
              "asn1: structure error: tags don't match (expected 0x30, found 0x31)");
}

// Each typed read as text: the value it gives, or its error's text.
using TypedRead = std::function<common::Result<std::string>(Cursor &)>;

const TypedRead int64Read = [](Cursor &c) -> common::Result<std::string> {
    NFE_ASSIGN_OR_RETURN(auto value, readInt64(c));
    return std::to_string(value);
};
// Gives the length alone, which is enough to tell an accepted integer from a refused one.
const TypedRead integerBytesRead = [](Cursor &c) -> common::Result<std::string> {
    NFE_ASSIGN_OR_RETURN(auto bytes, readIntegerBytes(c));
    return std::to_string(bytes.size()) + " bytes";
};
const TypedRead booleanRead = [](Cursor &c) -> common::Result<std::string> {
    NFE_ASSIGN_OR_RETURN(auto value, readBoolean(c));
    return value ? "true" : "false";
};
const TypedRead oidRead = [](Cursor &c) { return readOid(c); };
const TypedRead bitStringRead = [](Cursor &c) -> common::Result<std::string> {
    NFE_ASSIGN_OR_RETURN(auto bits, readBitString(c));
    return std::to_string(bits.Bytes.size()) + " bytes, " + std::to_string(bits.UnusedBits) +
           " unused";
};
const TypedRead octetStringRead = [](Cursor &c) -> common::Result<std::string> {
    NFE_ASSIGN_OR_RETURN(auto octets, readOctetString(c));
    return std::to_string(octets.size()) + " bytes";
};

// A read that succeeds takes the whole element; one that fails leaves the cursor where it was.
TEST(DerTypedReads, ValueOrErrorAndTheCursorAfterIt) {
    struct Case {
        const char *name;
        // A reference, so it must be bound to one of the namespace-scope readers above; a
        // temporary would not outlive the row.
        const TypedRead &read;
        Bytes input;
        bool ok;
        std::string expected; // the value, or the error text
    };
    const std::string notMinimal = "asn1: structure error: integer not minimally-encoded";
    // The content is 2 to the power 64: too large for readInt64, while readIntegerBytes takes the
    // same bytes without a limit of 64 bits.
    const Bytes nineByteInteger{0x02, 0x09, 0x01, 0, 0, 0, 0, 0, 0, 0, 0};
    // 01 E2 40 is 65536 + 57856 + 64 = 123456. In 00 7F the zero is superfluous because 7F is
    // already positive, and in FF 80 the FF is, because 80 is already negative. In the OID, 2A is
    // 42 = 1 * 40 + 2, giving "1.2", and 86 48 is 6 * 128 + 72 = 840. The cut OID ends in 8F,
    // whose high bit promises another byte. With 7 unused bits, 80 uses just the top bit, while 81
    // also sets a padding bit.
    const std::vector<Case> cases{
        {"positive integer", int64Read, {0x02, 0x03, 0x01, 0xE2, 0x40}, true, "123456"},
        {"negative integer", int64Read, {0x02, 0x01, 0xFF}, true, "-1"},
        {"leading zero", integerBytesRead, {0x02, 0x02, 0x00, 0x7F}, false, notMinimal},
        {"leading ones", integerBytesRead, {0x02, 0x02, 0xFF, 0x80}, false, notMinimal},
        {"empty integer", int64Read, {0x02, 0x00}, false, "asn1: syntax error: empty integer"},
        {"integer beyond 64 bits", int64Read, nineByteInteger, false,
         "asn1: structure error: integer too large"},
        {"big integer as bytes", integerBytesRead, nineByteInteger, true, "9 bytes"},
        {"boolean neither 0 nor FF",
         booleanRead,
         {0x01, 0x01, 0x01},
         false,
         "asn1: syntax error: invalid boolean"},
        {"oid",
         oidRead,
         {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01},
         true,
         "1.2.840.113549.1.1.1"},
        {"oid cut in a component", oidRead, {0x06, 0x03, 0x55, 0x1D, 0x8F}, false, TruncatedText},
        {"bit string", bitStringRead, {0x03, 0x02, 0x07, 0x80}, true, "1 bytes, 7 unused"},
        {"bit string with set padding bits",
         bitStringRead,
         {0x03, 0x02, 0x07, 0x81},
         false,
         "asn1: syntax error: invalid padding bits in BIT STRING"},
        {"octet string of another tag",
         octetStringRead,
         {0x02, 0x01, 0x05},
         false,
         "asn1: structure error: tags don't match (expected 0x04, found 0x02)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Cursor cursor{c.input};
        const auto read = c.read(cursor);
        if (c.ok) {
            ASSERT_TRUE(read.has_value()) << read.error().text;
            EXPECT_EQ(*read, c.expected);
            EXPECT_TRUE(cursor.empty());
        } else {
            ASSERT_FALSE(read.has_value()) << *read;
            EXPECT_EQ(read.error().text, c.expected);
            // Rest still having its full length shows that neither the tag nor the length was
            // consumed before the error.
            EXPECT_EQ(cursor.Rest.size(), c.input.size()) << "a failed read must not advance";
        }
    }
}

} // namespace
