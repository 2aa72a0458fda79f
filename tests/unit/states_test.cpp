#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "exchange/envelope.h"
#include "exchange/states.h"
#include "settings.h"

using exchange::findState;
using exchange::getRequestInformation;

namespace {

const char *const allUfs[] = {"AC", "AL", "AM", "AP", "BA", "CE", "DF", "ES", "GO",
                              "MA", "MG", "MS", "MT", "PA", "PB", "PE", "PI", "PR",
                              "RJ", "RN", "RO", "RR", "RS", "SC", "SE", "SP", "TO"};

const std::string svrsPath = "/ws/NfeStatusServico/NfeStatusServico4.asmx";

// The configured authorizer hosts, by the key CMake names them with (NFE_HOST_<key>).
std::map<std::string, std::string> configuredHosts() {
    using namespace config;
    return {{"AM", HostAM}, {"BA", HostBA}, {"GO", HostGO},     {"MG", HostMG},
            {"MS", HostMS}, {"MT", HostMT}, {"PE", HostPE},     {"PR", HostPR},
            {"RS", HostRS}, {"SP", HostSP}, {"SVRS", HostSVRS}, {"SVAN", HostSVAN}};
}

struct Endpoint {
    std::string uf;
    std::string code;
    std::string authorizer; // the key of the configured host the URL names
    std::string path;       // what follows the host, query included
};

// Every UF's row, its URL taken apart into a configured host and a path; a URL that is not
// https:// and one of those hosts fails the test here.
std::vector<Endpoint> endpoints() {
    const auto hosts = configuredHosts();
    std::vector<Endpoint> found;
    for (const char *uf : allUfs) {
        auto row = findState(uf);
        EXPECT_TRUE(row.has_value()) << uf;
        if (!row)
            continue;
        const std::string url = row->Url;
        const std::string scheme = "https://";
        EXPECT_EQ(url.rfind(scheme, 0), 0u) << uf << ": " << url;
        const auto slash = url.find('/', scheme.size());
        EXPECT_NE(slash, std::string::npos) << uf << ": " << url;
        if (slash == std::string::npos)
            continue;
        const std::string host = url.substr(scheme.size(), slash - scheme.size());
        std::string authorizer;
        for (const auto &[key, configured] : hosts)
            if (configured == host)
                authorizer = key;
        EXPECT_FALSE(authorizer.empty()) << uf << ": " << host << " is no configured host";
        found.push_back({uf, std::string(row->Code), authorizer, url.substr(slash)});
    }
    return found;
}

TEST(StateTable, EveryUfHasItsOwnTwoDigitCode) {
    const auto rows = endpoints();
    ASSERT_EQ(rows.size(), 27u);
    std::set<std::string> codes;
    for (const auto &row : rows) {
        EXPECT_EQ(row.code.size(), 2u) << row.uf;
        EXPECT_EQ(row.code.find_first_not_of("0123456789"), std::string::npos) << row.uf;
        codes.insert(row.code);
    }
    EXPECT_EQ(codes.size(), 27u) << "every UF keeps its own numeric code";
}

TEST(StateTable, EveryUrlIsAConfiguredHostAndAPath) {
    std::set<std::string> used;
    for (const auto &row : endpoints()) {
        EXPECT_GT(row.path.size(), 1u) << row.uf;
        EXPECT_EQ(row.path[0], '/') << row.uf;
        // The only query any authorizer's address carries is the "?wsdl" of its published URL.
        const auto query = row.path.find('?');
        if (query != std::string::npos) {
            EXPECT_EQ(row.path.substr(query), "?wsdl") << row.uf;
        }
        used.insert(row.authorizer);
    }
    EXPECT_EQ(used.size(), configuredHosts().size()) << "every configured host serves a UF";
}

TEST(StateTable, SharedAuthorizers) {
    std::map<std::string, std::set<std::string>> ufsByAuthorizer;
    std::map<std::string, Endpoint> byUf;
    for (const auto &row : endpoints()) {
        ufsByAuthorizer[row.authorizer].insert(row.uf);
        byUf[row.uf] = row;
    }
    const auto &svrs = ufsByAuthorizer["SVRS"];
    EXPECT_EQ(svrs.size(), 16u);
    EXPECT_TRUE(svrs.contains("CE")) << "CE moved to the shared virtual authorizer in 2022";
    EXPECT_TRUE(svrs.contains("PA")) << "PA moved to the shared virtual authorizer in 2019";
    for (const auto &uf : svrs)
        EXPECT_EQ(byUf[uf].path, svrsPath) << uf;
    EXPECT_EQ(ufsByAuthorizer["SVAN"], std::set<std::string>{"MA"});
    // RS hosts the shared authorizer and has its own host, on the same path.
    EXPECT_EQ(ufsByAuthorizer["RS"], std::set<std::string>{"RS"});
    EXPECT_EQ(byUf["RS"].path, svrsPath);
    // Every other authorizer is its state's own.
    for (const auto &[authorizer, ufs] : ufsByAuthorizer)
        if (authorizer != "SVRS" && authorizer != "SVAN") {
            EXPECT_EQ(ufs, std::set<std::string>{authorizer}) << authorizer;
        }
    // The published addresses that end in "?wsdl" keep it.
    std::set<std::string> wsdl;
    for (const auto &[uf, row] : byUf)
        if (row.path.ends_with("?wsdl"))
            wsdl.insert(uf);
    EXPECT_EQ(wsdl, (std::set<std::string>{"GO", "MT", "PR"}));
}

TEST(StateTable, SpotRows) {
    struct Row {
        const char *uf;
        const char *code;
        std::string url;
    };
    const Row rows[] = {
        {"SP", "35", std::string("https://") + config::HostSP + "/ws/nfestatusservico4.asmx"},
        {"RS", "43", std::string("https://") + config::HostRS + svrsPath},
        {"CE", "23", std::string("https://") + config::HostSVRS + svrsPath},
        {"PA", "15", std::string("https://") + config::HostSVRS + svrsPath},
    };
    for (const auto &r : rows) {
        auto row = findState(r.uf);
        ASSERT_TRUE(row.has_value()) << r.uf;
        EXPECT_EQ(row->Code, r.code) << r.uf;
        EXPECT_EQ(row->Url, r.url) << r.uf;
    }
}

TEST(StateTable, LookupIsExact) {
    for (const char *uf : {"sp", " SP", "SP ", "", "XX", "S"}) {
        auto info = getRequestInformation(uf);
        ASSERT_FALSE(info.has_value()) << uf;
        EXPECT_EQ(info.error().text.rfind("Erro - ", 0), 0u);
    }
    auto bad = getRequestInformation("S\nP");
    EXPECT_EQ(bad.error().text.find('\n'), std::string::npos) << "the error stays one line";
}

TEST(Envelope, ExactTextAndConstantLength) {
    const std::string expected =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
        "<soap:Envelope xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
        "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
        "xmlns:soap=\"http://www.w3.org/2003/05/soap-envelope\">"
        "<soap:Body>"
        "<nfeDadosMsg xmlns=\"http://www.portalfiscal.inf.br/nfe/wsdl/NFeStatusServico4\">"
        "<consStatServ versao=\"4.00\" xmlns=\"http://www.portalfiscal.inf.br/nfe\">"
        "<tpAmb>1</tpAmb><cUF>35</cUF><xServ>STATUS</xServ>"
        "</consStatServ></nfeDadosMsg></soap:Body></soap:Envelope>";
    auto sp = getRequestInformation("SP");
    ASSERT_TRUE(sp.has_value());
    EXPECT_EQ(sp->Envelope, expected);
    auto ro = getRequestInformation("RO");
    ASSERT_TRUE(ro.has_value());
    EXPECT_NE(ro->Envelope.find("<cUF>11</cUF>"), std::string::npos);
    for (const char *uf : allUfs) {
        auto info = getRequestInformation(uf);
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ(info->Envelope.size(), expected.size()) << uf;
    }
}

} // namespace
