#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fixtures/der_writer.h"
#include "x509/oids.h"
#include "x509/signature.h"

using namespace fixtures;
namespace ids = x509::oid;

namespace {

// The parameters' SEQUENCE with the fields that are given, each in its explicit tag.
Bytes pssParameters(const Bytes &hash, const Bytes &mgf, const Bytes &salt,
                    const Bytes &trailer = {}) {
    std::vector<Bytes> fields;
    unsigned n = 0;
    for (const Bytes *field : {&hash, &mgf, &salt, &trailer}) {
        if (!field->empty())
            fields.push_back(explicitTag(n, *field));
        ++n;
    }
    return seq(fields);
}

const Bytes sha384Null = seq({oid(ids::Sha384), null()});
const Bytes mgf1Sha384 = seq({oid(ids::Mgf1), sha384Null});

// The one reader of RSASSA-PSS parameters, for the validity check and the report alike: the
// defaults for what is left out, whether each hash was written with NULL, and what it refuses.
TEST(PssParameters, DefaultsWrittenFieldsAndRefusals) {
    struct Row {
        const char *Name;
        std::optional<Bytes> Parameters;
        bool Read;
        const char *Hash = "SHA1";
        const char *MaskHash = "SHA1";
        std::int64_t Salt = 20;
        bool Written = false; // both hashes with NULL, and the salt
    };
    const Row rows[] = {
        {"all defaults", seq({}), true},
        {"all written", pssParameters(sha384Null, mgf1Sha384, integer(48), integer(1)), true,
         "SHA384", "SHA384", 48, true},
        {"hash without NULL", pssParameters(seq({oid(ids::Sha384)}), mgf1Sha384, integer(48)), true,
         "SHA384", "SHA384", 48},
        {"salt alone", pssParameters({}, {}, integer(0)), true, "SHA1", "SHA1", 0},
        {"absent", std::nullopt, false},
        {"unknown hash", pssParameters(seq({oid("1.2.3.4"), null()}), {}, {}), false},
        {"mask generation other than MGF1",
         pssParameters({}, seq({oid("1.2.3.4"), sha384Null}), {}), false},
        {"salt above 4096", pssParameters({}, {}, integer(4097)), false},
        {"negative salt", pssParameters({}, {}, integer(-1)), false},
        {"trailer 2", pssParameters({}, {}, {}, integer(2)), false},
        {"fields out of order", seq({explicitTag(2, integer(20)), explicitTag(0, sha384Null)}),
         false},
        {"bytes after the sequence", cat({seq({}), null()}), false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.Name);
        const auto pss = x509::readPssParameters(row.Parameters);
        ASSERT_EQ(pss.has_value(), row.Read);
        if (!pss)
            continue;
        EXPECT_STREQ(pss->Hash.Digest, row.Hash);
        EXPECT_STREQ(pss->MaskHash.Digest, row.MaskHash);
        EXPECT_EQ(pss->SaltLength, row.Salt);
        EXPECT_EQ(pss->Hash.WrittenWithNull && pss->MaskHash.WrittenWithNull && pss->SaltWritten,
                  row.Written);
    }
}

} // namespace
