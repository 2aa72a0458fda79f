// When the handshake gets the CA bundle on demand, and when libcurl is left to load it itself.
// The trust decisions themselves are proven end to end against curl (server_trust_test.py).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "exchange/transfer.h"
#include "fixtures/certs.h"
#include "fixtures/curl.h"
#include "fixtures/environment.h"
#include "trust/server_trust.h"
#include "trust/trust_store.h"
#include "x509/oids.h"

namespace {

std::string bundleOfTwo() {
    using credentials::oid::CommonName;
    return fixtures::pemOf({fixtures::makeCa({{CommonName, "Raiz Um"}}).Der,
                            fixtures::makeCa({{CommonName, "Raiz Dois"}}).Der});
}

TEST(ServerTrust, TakesOverBundlesItIndexesWholeAndLeavesTheRestToLibcurl) {
    const fixtures::TempDir dir;
    const std::string certificates = bundleOfTwo();
    const struct {
        const char *What;
        std::string Text;
        bool OnDemand;
    } cases[] = {
        {"certificate blocks only", certificates, true},
        {"a trusted-certificate block",
         certificates + "-----BEGIN TRUSTED CERTIFICATE-----\n"
                        "MAA=\n-----END TRUSTED CERTIFICATE-----\n",
         false},
        {"a CRL", certificates + "-----BEGIN X509 CRL-----\nMAA=\n-----END X509 CRL-----\n", false},
        {"a block that is no certificate",
         certificates + "-----BEGIN CERTIFICATE-----\nMAA=\n-----END CERTIFICATE-----\n", false},
        {"no certificate at all", "", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.What);
        const std::string path = fixtures::writeFile(dir / "bundle.pem", c.Text);
        const fixtures::CurlHandle handle(exchange::createHandle());
        EXPECT_EQ(exchange::trustServerOnDemandFrom(handle.get(), path, dir.Path, nullptr),
                  c.OnDemand);
    }
    const fixtures::CurlHandle handle(exchange::createHandle());
    EXPECT_FALSE(exchange::trustServerOnDemandFrom(handle.get(), dir / "missing.pem", "", nullptr));
}

TEST(ServerTrust, ReusesTheValidityChecksIndexOfTheSameBundle) {
    const fixtures::TempDir dir;
    const std::string path = fixtures::writeFile(dir / "bundle.pem", bundleOfTwo());
    const auto known = credentials::loadTrustStoreFrom({path}, {});
    ASSERT_TRUE(known);
    EXPECT_EQ(known->BundlePath, path);
    EXPECT_TRUE(known->WholeBundle);
    // The file is gone: only the index already read can serve.
    std::remove(path.c_str());
    const fixtures::CurlHandle handle(exchange::createHandle());
    EXPECT_TRUE(exchange::trustServerOnDemandFrom(handle.get(), path, "", &*known));
}

} // namespace
