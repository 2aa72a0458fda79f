/*
 * Looks up each UF's status service in the state table, takes the returned URL apart and compares
 * host, path and code with expectations written out here. Most table tests go through endpoints(),
 * which returns one row per UF in the order of allUfs, so two services can be compared index by
 * index. allServices() supplies the combinations of model, environment and contingency to loop
 * over. The last two tests check the request envelope built from the same rows, with the
 * production envelope of SP as the pattern for the others.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "exchange/envelope.h"
#include "exchange/states.h"
#include "fixtures/hosts.h"
#include "settings.h"

using exchange::findState;
using exchange::getRequestInformation;

namespace {

// The 27 UFs in alphabetical order. endpoints() keeps this order, and the tests that pair two
// services by index depend on it.
const char *const allUfs[] = {"AC", "AL", "AM", "AP", "BA", "CE", "DF", "ES", "GO",
                              "MA", "MG", "MS", "MT", "PA", "PB", "PE", "PI", "PR",
                              "RJ", "RN", "RO", "RR", "RS", "SC", "SE", "SP", "TO"};

// One path shared by several hosts: the SVRS ones, RS's own and the SVC-RS contingency. The
// comparison is exact, so upper and lower case count.
const std::string svrsPath = "/ws/NfeStatusServico/NfeStatusServico4.asmx";

// Holds its own strings rather than views, so a row stays usable after the lookup result it was
// taken from is gone.
struct Endpoint {
    std::string uf;
    std::string code;
    std::string authorizer; // the key of the configured host the URL names
    std::string path;       // what follows the host, query included
};

// Every UF's row for a service, its URL taken apart into a configured host and a path; a URL
// that is not https:// and one of those hosts fails the test here.
std::vector<Endpoint> endpoints(const exchange::Service &service = {}) {
    // The hosts are compared by their configured key, so the tests can say "SVRS" or "SP_NFCE"
    // without repeating host names.
    const auto hosts = fixtures::authorizerHosts();
    std::vector<Endpoint> found;
    for (const char *uf : allUfs) {
        auto row = findState(uf, service);
        EXPECT_TRUE(row.has_value()) << uf;
        // A UF without a row is recorded as a failure and left out, so the result can be shorter
        // than 27. Callers that index into it assert the size first.
        if (!row)
            continue;
        const std::string url = row->Url;
        const std::string scheme = "https://";
        // rfind with position 0 can match at the very start and nowhere else, which makes it a
        // prefix test.
        EXPECT_EQ(url.rfind(scheme, 0), 0u) << uf << ": " << url;
        const auto slash = url.find('/', scheme.size());
        EXPECT_NE(slash, std::string::npos) << uf << ": " << url;
        if (slash == std::string::npos)
            continue;
        const std::string host = url.substr(scheme.size(), slash - scheme.size());
        // Stays empty when no configured host is equal to the URL's. The row is still added after
        // that failure, so later rows keep their index.
        std::string authorizer;
        for (const auto &[key, configured] : hosts)
            if (configured == host)
                authorizer = key;
        EXPECT_FALSE(authorizer.empty()) << uf << ": " << host << " is no configured host";
        found.push_back({uf, std::string(row->Code), authorizer, url.substr(slash)});
    }
    return found;
}

using exchange::InvoiceModel;
using exchange::Service;
using exchange::ServiceEnvironment;

// Both values are listed once here, for allServices() and for the contingency test.
constexpr ServiceEnvironment bothEnvironments[] = {ServiceEnvironment::Production,
                                                   ServiceEnvironment::Homologation};

// Every service a state can be asked for: each model in each environment, and the contingency
// authorizer (NF-e only) in each environment.
std::vector<Service> allServices() {
    // Gives six services. NFC-e with contingency is left out because getRequestInformation answers
    // it with an error, which ContingencyAuthorizers checks separately.
    std::vector<Service> all;
    for (const auto environment : bothEnvironments) {
        all.push_back({InvoiceModel::Nfe, environment, false});
        all.push_back({InvoiceModel::Nfce, environment, false});
        all.push_back({InvoiceModel::Nfe, environment, true});
    }
    return all;
}

TEST(StateTable, EveryUfHasItsOwnTwoDigitCode) {
    // Called without a service, endpoints() asks for production NF-e without contingency.
    const auto rows = endpoints();
    ASSERT_EQ(rows.size(), 27u);
    std::set<std::string> codes;
    for (const auto &row : rows) {
        EXPECT_EQ(row.code.size(), 2u) << row.uf;
        // Together with the size check this accepts "35" and refuses "3A" or "3 ".
        EXPECT_EQ(row.code.find_first_not_of("0123456789"), std::string::npos) << row.uf;
        // A set drops duplicates, so two UFs sharing a code would leave 26 entries and fail the
        // count below.
        codes.insert(row.code);
    }
    EXPECT_EQ(codes.size(), 27u) << "every UF keeps its own numeric code";
}

TEST(StateTable, EveryUrlIsAConfiguredHostAndAPath) {
    std::set<std::string> used;
    for (const auto &service : allServices()) {
        // The one combination in which a query is allowed; contingency in production must come
        // without it too.
        const bool productionNfe = service.Model == InvoiceModel::Nfe &&
                                   service.Environment == ServiceEnvironment::Production &&
                                   !service.Contingency;
        for (const auto &row : endpoints(service)) {
            // A bare "/" has size 1 and fails: a service path has to follow the host.
            EXPECT_GT(row.path.size(), 1u) << row.uf;
            EXPECT_EQ(row.path[0], '/') << row.uf;
            // The only query any authorizer's address carries is the "?wsdl" that production
            // NF-e has always been asked with.
            const auto query = row.path.find('?');
            if (query != std::string::npos) {
                EXPECT_EQ(row.path.substr(query), "?wsdl") << row.uf;
                EXPECT_TRUE(productionNfe) << row.uf << " " << row.path;
            }
            // Collected over all six services, since a host may serve one model or one environment
            // alone.
            used.insert(row.authorizer);
        }
    }
    // The keys in used come from the configured hosts, so equal sizes mean that none of those
    // hosts is left without a UF.
    EXPECT_EQ(used.size(), fixtures::authorizerHosts().size())
        << "every configured host serves a UF";
}

TEST(StateTable, SharedAuthorizers) {
    // The table turned round, from authorizer to its UFs. Reading a missing key with [] gives an
    // empty set, so an absent authorizer shows up as a failed comparison.
    std::map<std::string, std::set<std::string>> ufsByAuthorizer;
    std::map<std::string, Endpoint> byUf;
    for (const auto &row : endpoints()) {
        ufsByAuthorizer[row.authorizer].insert(row.uf);
        byUf[row.uf] = row;
    }
    // This reference stays valid while later [] lookups add keys, because std::map does not move
    // its elements.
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
            // Here the key is the UF itself: "SP" must serve exactly {"SP"}.
            EXPECT_EQ(ufs, std::set<std::string>{authorizer}) << authorizer;
        }
    // The published addresses that end in "?wsdl" keep it.
    std::set<std::string> wsdl;
    for (const auto &[uf, row] : byUf)
        if (row.path.ends_with("?wsdl"))
            wsdl.insert(uf);
    EXPECT_EQ(wsdl, (std::set<std::string>{"GO", "MT", "PR"}));
}

// Each model's homologation service is on a host of its own, at the production path less its
// "?wsdl"; MT's NFC-e is the one service asked in homologation on another model's host.
TEST(StateTable, HomologationMirrorsProduction) {
    // Cuts the five characters of "?wsdl" and leaves other paths as they are: "/a.asmx?wsdl"
    // becomes "/a.asmx".
    const auto withoutWsdl = [](std::string path) {
        if (path.ends_with("?wsdl"))
            path.resize(path.size() - 5);
        return path;
    };
    for (const auto &production : allServices()) {
        // allServices() holds both environments; each production entry is paired with its
        // homologation twin below, which covers NF-e, NFC-e and contingency.
        if (production.Environment != ServiceEnvironment::Production)
            continue;
        Service homologation = production;
        homologation.Environment = ServiceEnvironment::Homologation;
        const auto p = endpoints(production);
        const auto h = endpoints(homologation);
        // Both lists follow allUfs, so with equal sizes index i is the same UF in each.
        ASSERT_EQ(p.size(), h.size());
        for (std::size_t i = 0; i < p.size(); ++i) {
            const bool mtNfce = p[i].authorizer == "MT_NFCE";
            // The homologation key is the production key with a suffix, "SVRS" giving
            // "SVRS_HOMOLOGATION"; "MT_NFCE" drops its model part and gives "MT_HOMOLOGATION".
            EXPECT_EQ(h[i].authorizer,
                      mtNfce ? "MT_HOMOLOGATION" : p[i].authorizer + "_HOMOLOGATION")
                << p[i].uf;
            EXPECT_EQ(h[i].path, withoutWsdl(p[i].path)) << p[i].uf;
            EXPECT_EQ(h[i].code, p[i].code) << p[i].uf;
        }
    }
}

TEST(StateTable, NfceAuthorizers) {
    std::map<std::string, std::set<std::string>> ufsByAuthorizer;
    std::map<std::string, Endpoint> byUf;
    for (const auto &row : endpoints({InvoiceModel::Nfce})) {
        ufsByAuthorizer[row.authorizer].insert(row.uf);
        byUf[row.uf] = row;
    }
    // The shared authorizer's NF-e states, and BA, MA and PE, whose NFC-e it authorizes too.
    std::set<std::string> svrs;
    // Built from the NF-e rows instead of a written list, so the 16 NF-e states stay defined in
    // one place; the three added below make 19.
    for (const auto &row : endpoints())
        if (row.authorizer == "SVRS")
            svrs.insert(row.uf);
    svrs.insert({"BA", "MA", "PE"});
    EXPECT_EQ(ufsByAuthorizer["SVRS_NFCE"], svrs);
    for (const auto &uf : svrs)
        EXPECT_EQ(byUf[uf].path, svrsPath) << uf;
    EXPECT_EQ(byUf["RS"].path, svrsPath);
    // The states with NFC-e hosts of their own; GO's NFC-e is on its NF-e host.
    for (const char *uf : {"AM", "MG", "MS", "MT", "PR", "RS", "SP"})
        EXPECT_EQ(ufsByAuthorizer[std::string(uf) + "_NFCE"], std::set<std::string>{uf}) << uf;
    EXPECT_EQ(ufsByAuthorizer["GO"], std::set<std::string>{"GO"});
    // SVRS_NFCE, the seven hosts above and GO make nine. Their 19, 7 and 1 UFs add up to 27, so no
    // UF is left over for another authorizer.
    EXPECT_EQ(ufsByAuthorizer.size(), 9u);
}

TEST(StateTable, ContingencyAuthorizers) {
    // The eight UFs that SVC-RS takes over; the other 19 must go to SVC-AN.
    const std::set<std::string> svcRs = {"AM", "BA", "GO", "MA", "MS", "MT", "PE", "PR"};
    for (const auto environment : bothEnvironments) {
        const std::string tail =
            environment == ServiceEnvironment::Homologation ? "_HOMOLOGATION" : "";
        // The normal service in the same environment, needed to show that the code does not change
        // with the authorizer.
        const auto own = endpoints({InvoiceModel::Nfe, environment});
        const auto svc = endpoints({InvoiceModel::Nfe, environment, true});
        ASSERT_EQ(own.size(), svc.size());
        for (std::size_t i = 0; i < svc.size(); ++i) {
            const std::string &uf = svc[i].uf;
            const bool rs = svcRs.contains(uf);
            EXPECT_EQ(svc[i].authorizer, (rs ? "SVRS" : "SVAN") + tail) << uf;
            EXPECT_EQ(svc[i].path, rs ? svrsPath : "/NFeStatusServico4/NFeStatusServico4.asmx")
                << uf;
            EXPECT_EQ(svc[i].code, own[i].code) << "an SVC is asked with the state's own cUF";
            // Asked again because Endpoint does not carry ContingencyAuthorizer.
            const auto row = findState(uf, {InvoiceModel::Nfe, environment, true});
            ASSERT_TRUE(row.has_value()) << uf;
            EXPECT_EQ(row->ContingencyAuthorizer, rs ? "SVC-RS" : "SVC-AN") << uf;
        }
        // There is no contingency authorizer for NFC-e.
        for (const char *uf : allUfs) {
            // The refusal must hold for each UF, whichever SVC its NF-e would use, and come as one
            // line with the usual prefix.
            const auto none = getRequestInformation(uf, {InvoiceModel::Nfce, environment, true});
            ASSERT_FALSE(none.has_value()) << uf;
            EXPECT_EQ(none.error().text.rfind("Erro - ", 0), 0u);
            EXPECT_EQ(none.error().text.find('\n'), std::string::npos);
        }
    }
}

// Compares whole URLs without going through endpoints(), so the splitting done there cannot hide a
// wrong address.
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
    // No case folding, trimming or prefix match: each of these differs from "SP" or names no UF,
    // and the empty text is an error like the rest.
    for (const char *uf : {"sp", " SP", "SP ", "", "XX", "S"}) {
        auto info = getRequestInformation(uf);
        ASSERT_FALSE(info.has_value()) << uf;
        EXPECT_EQ(info.error().text.rfind("Erro - ", 0), 0u);
    }
    // A line break in the input must not reach the error text.
    auto bad = getRequestInformation("S\nP");
    EXPECT_EQ(bad.error().text.find('\n'), std::string::npos) << "the error stays one line";
}

TEST(Envelope, ExactTextAndConstantLength) {
    // Written out as literal text, so any change of spacing, attribute order or namespace shows as
    // a difference.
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
        // Codes have two digits, so exchanging one for another leaves the length as it is for SP.
        EXPECT_EQ(info->Envelope.size(), expected.size()) << uf;
    }
}

// Homologation carries tpAmb 2 and production 1; the state's own cUF goes to every authorizer,
// its contingency one included; nothing else of the envelope changes.
TEST(Envelope, EnvironmentAndCodeOfEveryService) {
    const auto sp = getRequestInformation("SP");
    ASSERT_TRUE(sp.has_value());
    for (const auto &service : allServices()) {
        for (const char *uf : allUfs) {
            const auto info = getRequestInformation(uf, service);
            ASSERT_TRUE(info.has_value()) << uf;
            // Looked up for the default service, so the expected code is the UF's normal one even
            // when info was asked for contingency.
            const auto row = findState(uf);
            ASSERT_TRUE(row.has_value()) << uf;
            std::string expected = sp->Envelope;
            // 13 is the length of "<cUF>35</cUF>" and 16, below, that of "<tpAmb>1</tpAmb>". Each
            // replacement swaps the whole element, so a "35" or "1" elsewhere in the envelope is
            // not touched.
            expected.replace(expected.find("<cUF>35</cUF>"), 13,
                             "<cUF>" + std::string(row->Code) + "</cUF>");
            if (service.Environment == ServiceEnvironment::Homologation)
                expected.replace(expected.find("<tpAmb>1</tpAmb>"), 16, "<tpAmb>2</tpAmb>");
            EXPECT_EQ(info->Envelope, expected) << uf;
        }
    }
}

} // namespace
