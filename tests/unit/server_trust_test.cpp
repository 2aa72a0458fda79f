// The chains the real authorizers presented, verified through the trust set-up the handshake
// uses (serverTrustDirectories, loaded as libcurl loads CURLOPT_CAPATH, with its default flags),
// against this machine's own /etc/ssl/certs and the shipped ICP-Brasil set as the build lays it
// out.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "exchange/transfer.h"
#include "fixtures/hosts.h"
#include "settings.h"

namespace {

const std::string Chains = NFE_SOURCE_DIR "/tests/fixtures/authorizer-chains";
const std::string ShippedSet = NFE_BINARY_DIR "/share/icp-brasil";

struct Capture {
    std::string Host;
    std::time_t At = 0;
};

std::vector<Capture> captures() {
    std::ifstream in(Chains + "/captures.txt");
    std::vector<Capture> all;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream fields(line);
        Capture capture;
        fields >> capture.Host >> capture.At;
        all.push_back(capture);
    }
    return all;
}

using X509Chain = std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509) *)>;

X509Chain readChain(const std::string &path) {
    X509Chain chain(sk_X509_new_null(), [](STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); });
    FILE *file = std::fopen(path.c_str(), "r");
    if (file == nullptr)
        return chain;
    while (X509 *certificate = PEM_read_X509(file, nullptr, nullptr, nullptr))
        sk_X509_push(chain.get(), certificate);
    std::fclose(file);
    return chain;
}

// What OpenSSL decides, the way libcurl sets it up: the CA directories given, a partial chain
// accepted when an intermediate is trusted (libcurl's default), the server purpose, the chain's
// other certificates as the server sent them, the host name checked.
std::string verdict(const std::string &directories, const Capture &capture) {
    const X509Chain chain = readChain(Chains + "/" + capture.Host + ".pem");
    if (sk_X509_num(chain.get()) == 0)
        return "no chain";
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(),
                                                                  X509_STORE_free);
    if (X509_STORE_load_path(store.get(), directories.c_str()) != 1)
        return "cannot load " + directories;
    X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);

    X509 *leaf = sk_X509_value(chain.get(), 0);
    X509Chain sent(sk_X509_new_null(), [](STACK_OF(X509) * s) { sk_X509_free(s); });
    for (int i = 1; i < sk_X509_num(chain.get()); ++i)
        sk_X509_push(sent.get(), sk_X509_value(chain.get(), i));
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> context(X509_STORE_CTX_new(),
                                                                            X509_STORE_CTX_free);
    X509_STORE_CTX_init(context.get(), store.get(), leaf, sent.get());
    X509_STORE_CTX_set_default(context.get(), "ssl_server");
    X509_VERIFY_PARAM_set_time(X509_STORE_CTX_get0_param(context.get()), capture.At);
    if (X509_verify_cert(context.get()) != 1)
        return X509_verify_cert_error_string(X509_STORE_CTX_get_error(context.get()));
    if (X509_check_host(leaf, capture.Host.c_str(), 0, 0, nullptr) != 1)
        return "host name mismatch";
    return "OK";
}

// Hosts under public roots, which Debian's ca-certificates carries: MG's (Sectigo), NF-e and
// NFC-e, the national virtual authorizer's and the national environment's (GlobalSign, Let's
// Encrypt), and two homologation hosts. Every other host is under the ICP-Brasil root.
const std::set<std::string> PublicRoots = {
    "nfe.fazenda.mg.gov.br",
    "hnfe.fazenda.mg.gov.br",
    "nfce.fazenda.mg.gov.br",
    "hnfce.fazenda.mg.gov.br",
    "www.sefazvirtual.fazenda.gov.br",
    "hom.sefazvirtual.fazenda.gov.br",
    "www.nfe.fazenda.gov.br",
    "www1.nfe.fazenda.gov.br",
    "hom.nfe.fazenda.gov.br",
    "homolog.sefaz.go.gov.br",
    "app.sefaz.es.gov.br",
};

TEST(AuthorizerChains, EveryCapturedHostIsTrustedWithTheShippedSetAndOnlyPublicOnesWithout) {
    const auto transfer = exchange::createTransfer();
    ASSERT_TRUE(transfer.has_value());
    CURL *handle = transfer->Handle.get();
    const auto withSet = exchange::serverTrustDirectories(handle, ShippedSet);
    const auto systemAlone = exchange::serverTrustDirectories(handle, "");
    ASSERT_EQ(withSet, systemAlone + ":" + ShippedSet) << "the shipped set is built for the tests";
    EXPECT_EQ(exchange::serverTrustDirectories(handle, ShippedSet + "/absent"), systemAlone);

    const auto all = captures();
    ASSERT_EQ(all.size(), 47u);
    for (const Capture &capture : all) {
        EXPECT_EQ(verdict(withSet, capture), "OK") << capture.Host << " with the shipped set";
        const std::string alone = verdict(systemAlone, capture);
        if (PublicRoots.contains(capture.Host))
            EXPECT_EQ(alone, "OK") << capture.Host << " with " << systemAlone;
        else
            EXPECT_NE(alone, "OK") << capture.Host << " with " << systemAlone;
    }
}

// Every host the state table sends checks to, NF-e and NFC-e, production and homologation (the
// contingency authorizers are on the virtual ones' hosts): each has a captured chain, all are
// trusted with the shipped set, and without it only MG's four, the national virtual
// authorizer's two and GO's homologation host.
TEST(AuthorizerChains, EveryHostOfTheTableIsTrustedAndOnlyThePublicOnesWithoutTheSet) {
    const auto table = fixtures::authorizerHosts();
    ASSERT_EQ(table.size(), 39u);
    std::map<std::string, std::time_t> at;
    for (const Capture &capture : captures())
        at[capture.Host] = capture.At;
    const auto transfer = exchange::createTransfer();
    ASSERT_TRUE(transfer.has_value());
    CURL *handle = transfer->Handle.get();
    const auto withSet = exchange::serverTrustDirectories(handle, ShippedSet);
    const auto systemAlone = exchange::serverTrustDirectories(handle, "");
    std::set<std::string> trustedAlone;
    for (const auto &[authorizer, host] : table) {
        ASSERT_TRUE(at.contains(host)) << authorizer << ": no captured chain for " << host;
        EXPECT_EQ(verdict(withSet, {host, at[host]}), "OK") << authorizer;
        if (verdict(systemAlone, {host, at[host]}) == "OK")
            trustedAlone.insert(authorizer);
    }
    EXPECT_EQ(trustedAlone,
              (std::set<std::string>{"GO_HOMOLOGATION", "MG", "MG_HOMOLOGATION", "MG_NFCE",
                                     "MG_NFCE_HOMOLOGATION", "SVAN", "SVAN_HOMOLOGATION"}));
}

} // namespace
