#include <gtest/gtest.h>

#include <string>

#include "exchange/response.h"

using exchange::dumpRecord;
using exchange::Message;
using exchange::parseResponse;

namespace {

constexpr const char *Soap12 = "http://www.w3.org/2003/05/soap-envelope";

// A SOAP 1.2 answer as the authorizers send it, with the given children of retConsStatServ.
std::string answer(const std::string &fields, const std::string &resultName = "nfeResultMsg") {
    return std::string("<soap:Envelope xmlns:soap=\"") + Soap12 + "\"><soap:Body><" + resultName +
           " xmlns=\"http://www.portalfiscal.inf.br/nfe/wsdl/NFeStatusServico4\">"
           "<retConsStatServ versao=\"4.00\" xmlns=\"http://www.portalfiscal.inf.br/nfe\">" +
           fields + "</retConsStatServ></" + resultName + "></soap:Body></soap:Envelope>";
}

const std::string AllFields = "<tpAmb>1</tpAmb><verAplic>SP_NFE_PL009_V4</verAplic>"
                              "<cStat>107</cStat><xMotivo>Servico em Operacao</xMotivo>"
                              "<cUF>35</cUF><dhRecbto>2024-05-02T10:11:12-03:00</dhRecbto>"
                              "<tMed>1</tMed>";
const Message AllFieldsMsg{1,  "SP_NFE_PL009_V4",           107, "Servico em Operacao",
                           35, "2024-05-02T10:11:12-03:00", 1};

exchange::Result parsed(const std::string &body) {
    exchange::Result record;
    auto ok = parseResponse(body, record);
    EXPECT_TRUE(ok.has_value()) << (ok ? "" : ok.error().text);
    return record;
}

std::string parseError(const std::string &body) {
    exchange::Result record;
    auto ok = parseResponse(body, record);
    return ok ? "(no error)" : ok.error().text;
}

TEST(ResponseReader, FillsTheRecordFromRealisticAnswers) {
    struct Case {
        const char *what;
        std::string body;
        exchange::Result want;
    };
    const Message defaults{};
    const Case cases[] = {
        {"typical answer", answer(AllFields), {{Soap12, "Envelope"}, AllFieldsMsg}},
        {"prolog of every kind is passed over",
         "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- c < -->"
         "<!DOCTYPE x [<!ENTITY e \"v>\"> <!-- ] > -->]><?pi data?>stray text\n" +
             answer(AllFields),
         {{Soap12, "Envelope"}, AllFieldsMsg}},
        {"HTTP headers in front, declaration after them",
         "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n\r\n<?xml version='1.0' encoding='utf-8'?>" +
             answer(AllFields),
         {{Soap12, "Envelope"}, AllFieldsMsg}},
        {"no prefix, no namespace",
         "<Envelope><Body><nfeResultMsg><retConsStatServ><cStat>107</cStat></retConsStatServ>"
         "</nfeResultMsg></Body></Envelope>",
         {{"", "Envelope"}, {0, "", 107, "", 0, "", -1}}},
        {"default namespace on the root",
         "<Envelope xmlns=\"urn:d\" xmlns:x=\"urn:x\"><x:Body/></Envelope>",
         {{"urn:d", "Envelope"}, defaults}},
        {"undeclared prefix is accepted, with no namespace",
         "<env:Envelope><env:Body><a:nfeResultMsg><b:retConsStatServ><c:cStat>108</c:cStat>"
         "</b:retConsStatServ></a:nfeResultMsg></env:Body></env:Envelope>",
         {{"", "Envelope"}, {0, "", 108, "", 0, "", -1}}},
        {"result element not on the path leaves Msg alone",
         answer(AllFields, "nfeStatusServicoNF2Result"),
         {{Soap12, "Envelope"}, defaults}},
        {"path elements must be direct children",
         "<Envelope><Body><nfeResultMsg/><x><nfeResultMsg><retConsStatServ><cStat>1</cStat></"
         "retConsStatServ>"
         "</nfeResultMsg></x><cStat>2</cStat></Body>"
         "<x><y><retConsStatServ><cStat>3</cStat></retConsStatServ></y></x></Envelope>",
         {{"", "Envelope"}, defaults}},
        {"blank padding on integers, Unicode white space included",
         answer("<cStat> 107\n\t</cStat><cUF>\xC2\xA0"
                "35\xE3\x80\x80</cUF>"
                "<tpAmb>\xC2\x85+2</tpAmb><tMed>-3</tMed>"),
         {{Soap12, "Envelope"}, {2, "", 107, "", 35, "", -3}}},
        {"empty integer elements read as 0, missing tMed stays -1",
         answer("<cStat></cStat><cUF/>"),
         {{Soap12, "Envelope"}, {0, "", 0, "", 0, "", -1}}},
        {"empty tMed is 0", answer("<tMed/>"), {{Soap12, "Envelope"}, {0, "", 0, "", 0, "", 0}}},
        {"text kept exactly: blanks, references, CDATA; comments and nested elements dropped",
         answer("<xMotivo>\n  a &amp; &#233;<![CDATA[<b>&amp;]]><!-- no --><i>no</i>z \n"
                "</xMotivo>"),
         {{Soap12, "Envelope"}, {0, "", 0, "\n  a & \xC3\xA9<b>&amp;z \n", 0, "", -1}}},
        {"attributes and unknown children are ignored",
         answer("<cStat a=\"1\">107</cStat><other><cStat>9</cStat></other>"),
         {{Soap12, "Envelope"}, {0, "", 107, "", 0, "", -1}}},
        {"repeats overwrite; fields absent from a later repeat keep their values",
         "<Envelope><Body><nfeResultMsg><retConsStatServ><cStat>105</cStat><cStat>106</cStat>"
         "<xMotivo>first</xMotivo></retConsStatServ></nfeResultMsg></Body>"
         "<Body><nfeResultMsg><retConsStatServ><cStat>107</cStat><tMed>4</tMed>"
         "</retConsStatServ></nfeResultMsg></Body></Envelope>",
         {{"", "Envelope"}, {0, "", 107, "first", 0, "", 4}}},
        {"nothing after the root is read",
         answer(AllFields) + "\n<soap:Envelope>\xFF</not-xml> & <<",
         {{Soap12, "Envelope"}, AllFieldsMsg}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(dumpRecord(parsed(c.body)), dumpRecord(c.want));
    }
}

TEST(ResponseReader, ReportsUnreadableBodies) {
    struct Case {
        std::string body;
        std::string want;
    };
    const Case cases[] = {
        {"", "EOF"},
        {" \r\n\t", "EOF"},
        {"Service Unavailable", "EOF"},
        {"<?xml version=\"1.0\"?><!-- nothing -->", "EOF"},
        {"<?xml version=\"1.1\"?><Envelope/>",
         "xml: unsupported version \"1.1\"; only version 1.0 is supported"},
        {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><Envelope/>",
         "xml: encoding \"ISO-8859-1\" declared but no converter is available"},
        {"<!DOCTYPE html>\n<html><body>Bad Gateway</body></html>",
         "expected element type <Envelope> but have <html>"},
        {"<soap:envelope/>", "expected element type <Envelope> but have <envelope>"},
        {"<Envelope>\n<Body>\n", "XML syntax error on line 3: unexpected EOF"},
        {"<Envelope><Body", "XML syntax error on line 1: unexpected EOF"},
        {"<Envelope>\n<Body>\n</Bogy>",
         "XML syntax error on line 3: element <Body> closed by </Bogy>"},
        {"<s:Envelope><s:Body></t:Body>",
         "XML syntax error on line 1: element <s:Body> closed by </t:Body>"},
        {"text\n</s:Envelope>", "XML syntax error on line 2: unexpected end element </Envelope>"},
        {"<Envelope><xMotivo>Servi\xE7o</xMotivo></Envelope>",
         "XML syntax error on line 1: invalid UTF-8"},
        // A fault in text is reported where that run of text ends.
        {"<Envelope>\n<x>\xE7\n\n</x></Envelope>", "XML syntax error on line 4: invalid UTF-8"},
        {"<Envelope \xE7=\"1\"/>", "XML syntax error on line 1: invalid UTF-8"},
        {"Erro \xE7\n<Envelope/>", "XML syntax error on line 2: invalid UTF-8"},
        {"<Envelope>\x01</Envelope>", "XML syntax error on line 1: illegal character code U+0001"},
        {"<Envelope><![CDATA[open", "XML syntax error on line 1: unexpected EOF in CDATA section"},
        {"<Envelope>&nbsp;</Envelope>", "XML syntax error on line 1: undefined entity &nbsp;"},
        // Entities declared in the prolog are not expanded: there is no DTD processing.
        {"<!DOCTYPE Envelope [<!ENTITY e \"x\">]>\n<Envelope>&e;</Envelope>",
         "XML syntax error on line 2: undefined entity &e;"},
        {"<Envelope><a b='1' b='2'/></Envelope>",
         "XML syntax error on line 1: duplicate attribute"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(parseError(c.body), c.want);
    }
}

TEST(ResponseReader, IntegerFieldErrors) {
    struct Case {
        std::string element;
        std::string want;
    };
    const Case cases[] = {
        {"<cStat>   </cStat>", "parseInt: parsing \"\": invalid syntax"},
        {"<cStat> 1 07 </cStat>", "parseInt: parsing \"1 07\": invalid syntax"},
        {"<tMed>0x10</tMed>", "parseInt: parsing \"0x10\": invalid syntax"},
        {"<cUF>3.5</cUF>", "parseInt: parsing \"3.5\": invalid syntax"},
        {"<tpAmb>9223372036854775808</tpAmb>",
         "parseInt: parsing \"9223372036854775808\": value out of range"},
        // The field error comes first; the fault after it is never reached.
        {"<cStat>abc</cStat></oops>", "parseInt: parsing \"abc\": invalid syntax"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.element);
        EXPECT_EQ(parseError(answer(c.element)), c.want);
    }
    EXPECT_EQ(parsed(answer("<tpAmb>-9223372036854775808</tpAmb>")).Msg.TpAmb, INT64_MIN);
}

TEST(ResponseReader, DumpNamesEveryField) {
    const exchange::Result record{{Soap12, "Envelope"},
                                  {1, "SP_NFE_PL009_V4", 107, "Servi\xC3\xA7o \"ok\"\n", 35,
                                   "2024-05-02T10:11:12-03:00", -1}};
    EXPECT_EQ(dumpRecord(record),
              "exchange.Result{XMLName:exchange.XmlName{Space:\"http://www.w3.org/2003/05/"
              "soap-envelope\", Local:\"Envelope\"}, Msg:exchange.Message{TpAmb:1, "
              "VerAplic:\"SP_NFE_PL009_V4\", CStat:107, XMotivo:\"Servi\xC3\xA7o \\\"ok\\\"\\n\", "
              "CUF:35, DhRecbto:\"2024-05-02T10:11:12-03:00\", TMed:-1}}");
}

} // namespace
