/*
 * Fixes the plugin's command line: the usage listing, the messages for arguments that cannot be
 * read, the values read, and the service they select. Arguments pass through two stages.
 * parseOptions gives either Options or an error that is a message or a help request, and
 * chooseService then turns the Options into a model, an environment and a contingency flag. The
 * text of -modelo and -ambiente is not judged in the first stage, so a bad value there still reads
 * without error and is refused in the second. Messages are compared whole.
 */
#include <gtest/gtest.h>

#include <variant>

#include <vector>

#include "status_check/options.h"

using status_check::parseOptions;
using status_check::usageListing;

namespace {

// The views point into args, which is gone once this returns. The tests look at the result
// afterwards, so Options and errors must own the text they keep. The arguments start after the
// program's name.
plugin::Reading<status_check::Options> read(std::vector<std::string> args) {
    const std::vector<std::string_view> arguments(args.begin(), args.end());
    return parseOptions(arguments);
}

// The listing as it has always been, and the service's three options each in its place by name
// and in the reader's own form; every earlier entry is unchanged byte for byte.
TEST(UsageListing, IsTheListingByteForByte) {
    // The three service entries are kept apart from the long literal, which then shows where each
    // is slotted in by name. The spaces and tab on the closing line of an entry are part of the
    // expected bytes.
    const std::string ambiente = "  -ambiente string\n"
                                 "    \tAmbiente do serviço: producao (padrão) ou homologacao\n"
                                 "    \t\n";
    const std::string contingencia = "  -contingencia\n"
                                     "    \tConsulta o autorizador de contingência do estado "
                                     "(SVC-AN ou SVC-RS), apenas NF-e\n"
                                     "    \t\n";
    const std::string modelo = "  -modelo string\n"
                               "    \tModelo do documento: 55 (NF-e, padrão) ou 65 (NFC-e)\n"
                               "    \t\n";
    // Entries are in alphabetical order. A boolean option has no type word after its name, and
    // -verbose is the one entry without the closing tab line.
    const std::string expected =
        "Usage of ./check_nfe_status:\n" + ambiente +
        "  -certificate string\n"
        "    \tCertificado no formato pkcs#12 (deve conter apenas chave privada e certificado)\n"
        "    \t\n" +
        contingencia +
        "  -infocert\n"
        "    \tMostra as informações extraídas do certificado\n"
        "    \t\n" +
        modelo +
        "  -password string\n"
        "    \tSenha do certificado\n"
        "    \t\n"
        "  -uf string\n"
        "    \tSigla do estado: AC, AL, AM, AP, BA, CE, DF, GO, ES, MA, MG, MS, MT, PA, PB, PE, "
        "PI, PR, RJ, RN, RO, RR, RS, SC, SE, SP, TO\n"
        "    \t\n"
        "  -verbose int\n"
        "    \tnível de verbose [0-9]\n"
        "  -version\n"
        "    \tMostra a versão do plugin\n"
        "    \t\n";
    EXPECT_EQ(usageListing("./check_nfe_status"), expected);
}

struct FailureCase {
    std::vector<std::string> args;
    // Empty for a help request, which carries no text; the loop below relies on this to tell the
    // two kinds of error apart.
    std::string message;
};

TEST(ParseOptions, ReadingFailuresGiveTheirMessages) {
    // Flags are reported with one dash and without their value, however they were written, while
    // syntax errors repeat the argument as given. "08" fails because a leading zero selects octal,
    // where 8 is no digit. 9223372036854775808 is one more than the largest 64-bit integer, hence
    // its different ending. C2 AD decodes to U+00AD and is written with four hex digits, F0 9D 85
    // B3 to U+1D173 and takes eight. In the last row, help ends the reading before -nope can be
    // found undefined.
    const std::vector<FailureCase> cases = {
        {{"-nope"}, "flag provided but not defined: -nope"},
        {{"--nope=value"}, "flag provided but not defined: -nope"},
        {{"-uf"}, "flag needs an argument: -uf"},
        {{"-certificate", "a.p12", "--password"}, "flag needs an argument: -password"},
        {{"---uf"}, "bad flag syntax: ---uf"},
        {{"-=x"}, "bad flag syntax: -=x"},
        {{"--=SP"}, "bad flag syntax: --=SP"},
        {{"-verbose", "abc"},
         "invalid value \"abc\" for flag -verbose: parseInt: parsing \"abc\": invalid syntax"},
        {{"-verbose="},
         "invalid value \"\" for flag -verbose: parseInt: parsing \"\": invalid syntax"},
        {{"-verbose", "08"},
         "invalid value \"08\" for flag -verbose: parseInt: parsing \"08\": invalid syntax"},
        {{"-verbose", "0b1"},
         "invalid value \"0b1\" for flag -verbose: parseInt: parsing \"0b1\": invalid syntax"},
        {{"-verbose", "1_0"},
         "invalid value \"1_0\" for flag -verbose: parseInt: parsing \"1_0\": invalid syntax"},
        {{"-verbose=9223372036854775808"},
         "invalid value \"9223372036854775808\" for flag -verbose: parseInt: parsing "
         "\"9223372036854775808\": value out of range"},
        {{"-infocert=yes"},
         "invalid boolean value \"yes\" for -infocert: parseBool: parsing \"yes\": invalid syntax"},
        {{"-version="},
         "invalid boolean value \"\" for -version: parseBool: parsing \"\": invalid syntax"},
        {{"-verbose", "\"\t"},
         "invalid value \"\\\"\\t\" for flag -verbose: parseInt: parsing \"\\\"\\t\": invalid "
         "syntax"},
        // Format characters are escaped, wherever they sit in Unicode.
        {{"-verbose", "\xC2\xAD\xE0\xA3\xA2\xF0\x9D\x85\xB3"},
         "invalid value \"\\u00ad\\u08e2\\U0001d173\" for flag -verbose: parseInt: parsing "
         "\"\\u00ad\\u08e2\\U0001d173\": invalid syntax"},
        // Help requests are no reading error, and have no message of their own.
        {{"-help"}, ""},
        {{"--h"}, ""},
        {{"-h=1"}, ""},
        {{"--help=x", "-nope"}, ""},
    };
    for (const auto &c : cases) {
        const auto reading = read(c.args);
        ASSERT_FALSE(reading) << c.args[0];
        // Null when the variant holds a HelpRequest; the message then counts as empty.
        const auto *error = std::get_if<common::Error>(&reading.error());
        EXPECT_EQ(error != nullptr ? error->text : "", c.message) << c.args[0];
        // Needed besides the text: an Error with an empty message would pass the line above, but
        // not this one.
        EXPECT_EQ(std::holds_alternative<plugin::HelpRequest>(reading.error()), c.message.empty())
            << c.args[0];
    }
}

TEST(ParseOptions, ValuesAndStoppingRules) {
    {
        // One dash and two mean the same, and a value may follow "=" or be the next argument. The
        // split is at the first "=", so the password keeps its own: "s3=cret".
        const auto r = read({"-certificate", "c.p12", "--password=s3=cret", "-uf=SP", "-verbose",
                             "2", "-infocert"});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->Certificate, "c.p12");
        EXPECT_EQ(r->Password.text(), "s3=cret");
        EXPECT_EQ(r->Uf, "SP");
        EXPECT_EQ(r->Verbose, 2);
        EXPECT_TRUE(r->InfoCert);
        EXPECT_FALSE(r->Version);
    }
    // The next argument is taken whatever it looks like.
    {
        // Once -uf has taken "-verbose", the "3" is a plain word and ends the reading, so Verbose
        // keeps its default.
        const auto r = read({"-uf", "-verbose", "3"});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->Uf, "-verbose");
        EXPECT_EQ(r->Verbose, 0);
    }
    // A boolean never takes the next argument: "false" is a word that ends reading.
    {
        // -infocert is true by its mere presence, and the -uf after the word "false" is never
        // reached.
        const auto r = read({"-infocert", "false", "-uf", "SP"});
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->InfoCert);
        EXPECT_EQ(r->Uf, "");
    }
    {
        // After "=" a boolean does take a value, and short forms such as "T" count.
        const auto r = read({"-infocert=false", "-version=T"});
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->InfoCert);
        EXPECT_TRUE(r->Version);
    }
    // "--" is consumed and ends reading; "-" and non-dash words end it too.
    for (const auto &stop : {"--", "-", "word"}) {
        // -nope is undefined and would make the reading fail if it were looked at, so success
        // shows that reading stopped before it.
        const auto r = read({"-uf", "SP", stop, "-nope"});
        ASSERT_TRUE(r) << stop;
        EXPECT_EQ(r->Uf, "SP");
    }
    // The last value wins; an empty value is a value.
    {
        // -certificate= replaces the "x" given earlier instead of leaving it in place.
        const auto r = read({"-uf", "SP", "-uf=RS", "-certificate=x", "-certificate="});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->Uf, "RS");
        EXPECT_EQ(r->Certificate, "");
    }
}

TEST(ParseOptions, VerboseIntegerForms) {
    // The prefix sets the base: "010" is octal 8, "0x10" is 16, and a sign goes before the prefix.
    // The smallest value needs the sign taken into account in the range check, since its digits
    // without the minus are refused as out of range. "-3" and "16" pass, so the [0-9] of the
    // listing is not enforced while reading.
    const std::vector<std::pair<std::string, std::int64_t>> cases = {
        {"010", 8},
        {"0x10", 16},
        {"0X1f", 31},
        {"-3", -3},
        {"+4", 4},
        {"0", 0},
        {"-0x10", -16},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
    };
    for (const auto &[text, level] : cases) {
        const auto r = read({"-verbose", text});
        ASSERT_TRUE(r) << text;
        EXPECT_EQ(r->Verbose, level) << text;
    }
}

// -modelo and -ambiente are judged by the check: each value names a service or gets its one
// line; not given, they are NF-e in production; any of the three given is noted for the trace.
TEST(ChooseService, ValuesAndCombinations) {
    using exchange::InvoiceModel;
    using exchange::ServiceEnvironment;
    const auto nfe = InvoiceModel::Nfe;
    const auto nfce = InvoiceModel::Nfce;
    const auto production = ServiceEnvironment::Production;
    const auto homologation = ServiceEnvironment::Homologation;
    struct Case {
        std::vector<std::string> args;
        exchange::Service service;
        // Whether an option of the service was given at all, not whether it changed anything.
        bool named;
    };
    // The first row is the default with nothing named. "-modelo 55" and "-contingencia=false" lead
    // to default values too, yet count as named. In the last row 57 does no harm, because a later
    // -modelo replaces it before the model is judged.
    const std::vector<Case> accepted = {
        {{}, {nfe, production, false}, false},
        {{"-modelo", "55"}, {nfe, production, false}, true},
        {{"-modelo=65"}, {nfce, production, false}, true},
        {{"--ambiente", "homologacao"}, {nfe, homologation, false}, true},
        {{"-ambiente=producao", "-modelo", "65"}, {nfce, production, false}, true},
        {{"-contingencia"}, {nfe, production, true}, true},
        {{"-contingencia", "-ambiente", "homologacao"}, {nfe, homologation, true}, true},
        {{"-contingencia=false", "-modelo", "65"}, {nfce, production, false}, true},
        {{"-modelo", "57", "-modelo", "65"}, {nfce, production, false}, true},
    };
    for (const auto &c : accepted) {
        const auto options = read(c.args);
        ASSERT_TRUE(options);
        const auto service = status_check::chooseService(*options);
        ASSERT_TRUE(service) << testing::PrintToString(c.args) << ": " << service.error().text;
        EXPECT_EQ(service->Model, c.service.Model) << testing::PrintToString(c.args);
        EXPECT_EQ(service->Environment, c.service.Environment) << testing::PrintToString(c.args);
        EXPECT_EQ(service->Contingency, c.service.Contingency) << testing::PrintToString(c.args);
        // Set while parsing: options is const here, so chooseService cannot have changed it.
        EXPECT_EQ(options->ServiceNamed, c.named) << testing::PrintToString(c.args);
    }
    const std::string models = " (use 55 para NF-e ou 65 para NFC-e)";
    const std::string environments = " (use producao ou homologacao)";
    const std::string noSvc = "Erro - não há autorizador de contingência (SVC) para a NFC-e: "
                              "-contingencia vale apenas para o modelo 55";
    // Values must match exactly: a leading space or a capital H is enough to be refused. An empty
    // value is refused too, although leaving the option out gives the default. The value is quoted
    // with control characters escaped, so "2" and a newline still make a one-line message, while
    // the accented letters of "produção" are printed as they are. Contingency with model 65 is
    // refused in either environment.
    const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
        {{"-modelo", "57"}, "Erro - modelo desconhecido: \"57\"" + models},
        {{"-modelo="}, "Erro - modelo desconhecido: \"\"" + models},
        {{"-modelo", " 55"}, "Erro - modelo desconhecido: \" 55\"" + models},
        {{"-modelo", "NFC-e"}, "Erro - modelo desconhecido: \"NFC-e\"" + models},
        {{"-ambiente", ""}, "Erro - ambiente desconhecido: \"\"" + environments},
        {{"-ambiente", "produção"}, "Erro - ambiente desconhecido: \"produção\"" + environments},
        {{"-ambiente", "Homologacao"},
         "Erro - ambiente desconhecido: \"Homologacao\"" + environments},
        {{"-ambiente", "2\n"}, "Erro - ambiente desconhecido: \"2\\n\"" + environments},
        {{"-contingencia", "-modelo", "65"}, noSvc},
        {{"-modelo=65", "-ambiente=homologacao", "-contingencia=true"}, noSvc},
        // The model is judged first, then the environment, then the two together.
        {{"-ambiente", "x", "-modelo", "x"}, "Erro - modelo desconhecido: \"x\"" + models},
        {{"-contingencia", "-modelo", "65", "-ambiente", "x"},
         "Erro - ambiente desconhecido: \"x\"" + environments},
    };
    for (const auto &[args, line] : refused) {
        const auto options = read(args);
        // Reading must succeed for every row, which places the refusal in chooseService and not in
        // the parser.
        ASSERT_TRUE(options) << testing::PrintToString(args);
        const auto service = status_check::chooseService(*options);
        ASSERT_FALSE(service) << testing::PrintToString(args);
        EXPECT_EQ(service.error().text, line);
    }
}

} // namespace
