/*
 * Holds judgeOutcome and reasonPhrase to exact results. The outcome test walks one table: each row
 * goes into judgeOutcome as cStat, xMotivo, tMed and two callbacks, and the status and line that
 * come back must match the row to the letter. The callbacks take the place of a finished transfer,
 * so the test decides what they return and can count how often the time is asked for. The second
 * test looks up HTTP codes directly, with and without a phrase.
 */
#include <gtest/gtest.h>

#include "status_check/outcome.h"

using status_check::judgeOutcome;
using status_check::reasonPhrase;

namespace {

struct OutcomeCase {
    const char *name;
    std::int64_t cStat;
    std::string xMotivo;
    // -1 means no value and leaves tempo_medio out of the line; 0 and -7 are printed as they
    // stand.
    std::int64_t tMed;
    long code;
    // Printed rounded to six decimals: 12.3456789 becomes 12.345679 and 0.0000004 becomes
    // 0.000000.
    double total;
    int status;
    std::string line;
};

TEST(JudgeOutcome, ReportAndErrorLines) {
    const std::vector<OutcomeCase> cases = {
        {"ok with tMed", 107, "S", 1, 200, 0.25, 0,
         "Tempo de Resposta 0.250000 Segundo(s) / Status 107 / Mensagem: (S) | "
         "tempo_total=0.250000;;;0; tempo_medio=1;;;0;"},
        {"ok without tMed", 107, "S", -1, 200, 0.25, 0,
         "Tempo de Resposta 0.250000 Segundo(s) / Status 107 / Mensagem: (S) | "
         "tempo_total=0.250000;;;0;"},
        {"500 without xMotivo", 0, "", -1, 500, 0, 2,
         "Erro - StatusCode: 500 Internal Server Error"},
        {"cStat 108", 108, "S", 1, 200, 0.1, 2, "Erro - Mensagem: S"},
        {"200 without xMotivo and cStat", 0, "", -1, 200, 0, 2, "Erro - Mensagem: "},
        {"107 without xMotivo", 107, "", 5, 200, 0, 0,
         "Tempo de Resposta 0.000000 Segundo(s) / Status 107 / Mensagem: () | "
         "tempo_total=0.000000;;;0; tempo_medio=5;;;0;"},
        {"code outside the table", 0, "", -1, 599, 0, 2, "Erro - StatusCode: 599 "},
        {"no response code", 0, "", -1, -1, 0, 2, "Erro - StatusCode: -1 "},
        {"xMotivo wins over 503", 107, "Servico em Operacao", -1, 503, 1.5, 0,
         "Tempo de Resposta 1.500000 Segundo(s) / Status 107 / Mensagem: (Servico em Operacao) | "
         "tempo_total=1.500000;;;0;"},
        {"other cStat with 503", 109, "Paralisado", -1, 503, 0, 2, "Erro - Mensagem: Paralisado"},
        {"tMed zero, a printf directive in xMotivo", 107, "a%sb", 0, 200, 0.0000004, 0,
         "Tempo de Resposta 0.000000 Segundo(s) / Status 107 / Mensagem: (a%sb) | "
         "tempo_total=0.000000;;;0; tempo_medio=0;;;0;"},
        {"negative tMed", 107, "Serviço em Operação ✓", -7, 200, 12.3456789, 0,
         "Tempo de Resposta 12.345679 Segundo(s) / Status 107 / Mensagem: (Serviço em Operação ✓) "
         "| tempo_total=12.345679;;;0; tempo_medio=-7;;;0;"},
    };
    for (const auto &c : cases) {
        int timeReads = 0;
        // The comma operator counts the read before it hands over the total. Both callbacks refer
        // to this row and this counter, so readouts must not be used beyond the iteration.
        const status_check::TransferReadouts readouts{[&] { return c.code; },
                                                      [&] { return ++timeReads, c.total; }};
        const auto ending = judgeOutcome(c.cStat, c.xMotivo, c.tMed, readouts);
        EXPECT_EQ(static_cast<int>(ending.Status), c.status) << c.name;
        EXPECT_EQ(ending.Line, c.line) << c.name;
        // The total time is read once and only for the report line.
        EXPECT_EQ(timeReads, c.status == 0 ? 1 : 0) << c.name;
    }
}

TEST(ReasonPhrase, OldWordingsAndCodesOutsideTheTable) {
    EXPECT_EQ(reasonPhrase(413), "Request Entity Too Large");
    EXPECT_EQ(reasonPhrase(414), "Request URI Too Long");
    EXPECT_EQ(reasonPhrase(416), "Requested Range Not Satisfiable");
    EXPECT_EQ(reasonPhrase(418), "I'm a teapot");
    // A missing phrase is an empty text, not an error, which is why the 599 row above ends in a
    // blank after the code.
    for (long code : {103L, 425L, 509L, 599L})
        EXPECT_EQ(reasonPhrase(code), "") << code;
}

} // namespace
