#include <gtest/gtest.h>

#include <map>
#include <set>

#include "exchange/envelope.h"
#include "exchange/states.h"

using exchange::findState;
using exchange::getRequestInformation;

namespace {

const char *const allUfs[] = {"AC", "AL", "AM", "AP", "BA", "CE", "DF", "ES", "GO",
                              "MA", "MG", "MS", "MT", "PA", "PB", "PE", "PI", "PR",
                              "RJ", "RN", "RO", "RR", "RS", "SC", "SE", "SP", "TO"};

TEST(StateTable, RowsAndSharedAuthorizers) {
    struct Row {
        const char *uf;
        const char *code;
        const char *url;
    };
    const Row rows[] = {
        {"SP", "35", "https://nfe.fazenda.sp.gov.br/ws/nfestatusservico4.asmx"},
        {"RS", "43", "https://nfe.sefazrs.rs.gov.br/ws/NfeStatusServico/NfeStatusServico4.asmx"},
        {"ES", "32", "https://nfe.svrs.rs.gov.br/ws/NfeStatusServico/NfeStatusServico4.asmx"},
        {"MA", "21",
         "https://www.sefazvirtual.fazenda.gov.br/NFeStatusServico4/NFeStatusServico4.asmx"},
        {"PA", "15", "https://nfe.svrs.rs.gov.br/ws/NfeStatusServico/NfeStatusServico4.asmx"},
        {"CE", "23", "https://nfe.svrs.rs.gov.br/ws/NfeStatusServico/NfeStatusServico4.asmx"},
        {"GO", "52", "https://nfe.sefaz.go.gov.br/nfe/services/NFeStatusServico4?wsdl"},
        {"MT", "51", "https://nfe.sefaz.mt.gov.br/nfews/v2/services/NfeStatusServico4?wsdl"},
        {"PR", "41", "https://nfe.sefa.pr.gov.br/nfe/NFeStatusServico4?wsdl"},
        {"AM", "13", "https://nfe.sefaz.am.gov.br/services2/services/NfeStatusServico4"},
        {"BA", "29",
         "https://nfe.sefaz.ba.gov.br/webservices/NFeStatusServico4/NFeStatusServico4.asmx"},
        {"MG", "31", "https://nfe.fazenda.mg.gov.br/nfe2/services/NFeStatusServico4"},
        {"MS", "50", "https://nfe.sefaz.ms.gov.br/ws/NFeStatusServico4"},
        {"PE", "26", "https://nfe.sefaz.pe.gov.br/nfe-service/services/NFeStatusServico4"},
        {"RO", "11", "https://nfe.svrs.rs.gov.br/ws/NfeStatusServico/NfeStatusServico4.asmx"},
    };
    for (const auto &r : rows) {
        auto row = findState(r.uf);
        ASSERT_TRUE(row.has_value()) << r.uf;
        EXPECT_EQ(row->Code, r.code) << r.uf;
        EXPECT_EQ(row->Url, r.url) << r.uf;
    }
    std::map<std::string, std::set<std::string>> ufsByUrl;
    std::set<std::string> codes;
    for (const char *uf : allUfs) {
        auto row = findState(uf);
        ASSERT_TRUE(row.has_value()) << uf;
        ufsByUrl[row->Url].insert(uf);
        codes.insert(std::string(row->Code));
    }
    EXPECT_EQ(codes.size(), 27u) << "every UF keeps its own numeric code";
    EXPECT_EQ(
        ufsByUrl["https://nfe.svrs.rs.gov.br/ws/NfeStatusServico/NfeStatusServico4.asmx"].size(),
        16u);
    EXPECT_EQ(ufsByUrl.size(), 12u) << "twelve authorizers, one URL each";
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
