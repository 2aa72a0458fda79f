// The certificate expiry check: the judgement line by line at fixed instants, then whole runs of
// the executable over containers made now, as a monitoring system sees them.
#include <gtest/gtest.h>

#include <cerrno>

#include <ctime>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "cert_check/expiry.h"
#include "cert_check/options.h"
#include "fixtures/certs.h"
#include "fixtures/containers.h"
#include "fixtures/environment.h"
#include "fixtures/process.h"
#include "x509/oids.h"

namespace {

using cert_check::Thresholds;
using x509::Certificate;

constexpr std::int64_t Day = 86400;
// 14/01/2027 05:08:00 UTC.
constexpr std::int64_t NotAfter = 1'799'903'280;
// 365 days earlier is 14/01/2026 05:08:00 UTC, the start that the not-yet-valid case expects in
// its line.
constexpr std::int64_t NotBefore = NotAfter - 365 * Day;

// Only what the judgement reads: the subject's common name and the validity period.
Certificate certificateOf(const std::string &commonName, std::int64_t notBefore = NotBefore,
                          std::int64_t notAfter = NotAfter) {
    Certificate certificate;
    // An empty common name leaves the subject with no attribute at all, which is how the tests ask
    // for a certificate without a name.
    if (!commonName.empty()) {
        certificate.Subject.Rdns = {
            {{x509::oid::CommonName, 0x0C, {commonName.begin(), commonName.end()}}}};
    }
    certificate.NotBefore.Unix = notBefore;
    certificate.NotAfter.Unix = notAfter;
    return certificate;
}

// The local zone for this process, restored afterwards.
struct LocalZone {
    std::optional<fixtures::EnvOverride> Tz;
    explicit LocalZone(const std::string &zone) {
        // tzset has to follow the change of TZ, because the C library may otherwise go on using
        // the zone it read before.
        Tz.emplace("TZ", zone);
        ::tzset();
    }
    // The variable has to be restored before tzset reads it again. Left to the member's own
    // destructor, the restore would come after this body, and the process would keep the test's
    // zone.
    ~LocalZone() {
        Tz.reset();
        ::tzset();
    }
};

TEST(JudgeCertificate, DaysLeftAgainstTheThresholdsAndThePeriod) {
    // The expected lines print local time with the zone's name, so the zone is pinned for the
    // whole test.
    const LocalZone utc("UTC");
    const Certificate company = certificateOf("EMPRESA LTDA:00000000000191");
    const std::string who = "certificado de EMPRESA LTDA:00000000000191";
    const std::string expiry = "14/01/2027 05:08:00 UTC";
    // Stands for a validity check that passed; unhandled is one that failed for a reason other
    // than the dates.
    const common::Result<void> none;
    const common::Result<void> unhandled = common::fail("x509: unhandled critical extension");
    struct Case {
        std::int64_t now;
        Thresholds thresholds;
        common::Result<void> validity;
        int status;
        std::string line;
        // Last and with a default, so that the cases on a whole second can leave it out.
        long nanoseconds = 0; // into the second now
    };
    // Days left are (NotAfter - now) / Day rounded down. At 30 days exactly the count is 30, not
    // below the warning threshold, so OK; one second later 2591999 / 86400 gives 29 and WARNING.
    // Past the end, one second already gives -1, though the text says less than a day, and 3 days
    // give -3. With both thresholds at 0 a count of 0 is still OK. One nanosecond past the end the
    // count is 0, but the period is over, so CRITICAL.
    const std::vector<Case> cases = {
        {NotAfter - 30 * Day,
         {30, 7},
         none,
         0,
         "OK - " + who + " vence em " + expiry + " (faltam 30 dias) | dias_restantes=30;30:;7:;0;"},
        {NotAfter - 30 * Day + 1,
         {30, 7},
         none,
         1,
         "WARNING - " + who + " vence em " + expiry +
             " (faltam 29 dias) | dias_restantes=29;30:;7:;0;"},
        {NotAfter - 7 * Day,
         {30, 7},
         none,
         1,
         "WARNING - " + who + " vence em " + expiry +
             " (faltam 7 dias) | dias_restantes=7;30:;7:;0;"},
        {NotAfter - 7 * Day + 1,
         {30, 7},
         none,
         2,
         "CRITICAL - " + who + " vence em " + expiry +
             " (faltam 6 dias) | dias_restantes=6;30:;7:;0;"},
        // Equal thresholds: no WARNING at all.
        {NotAfter - 10 * Day,
         {10, 10},
         none,
         0,
         "OK - " + who + " vence em " + expiry +
             " (faltam 10 dias) | dias_restantes=10;10:;10:;0;"},
        {NotAfter - 10 * Day + 1,
         {10, 10},
         none,
         2,
         "CRITICAL - " + who + " vence em " + expiry +
             " (faltam 9 dias) | dias_restantes=9;10:;10:;0;"},
        {NotAfter - Day,
         {30, 7},
         none,
         2,
         "CRITICAL - " + who + " vence em " + expiry +
             " (falta 1 dia) | dias_restantes=1;30:;7:;0;"},
        // The not-after instant itself still belongs to the period.
        {NotAfter,
         {30, 7},
         none,
         2,
         "CRITICAL - " + who + " vence em " + expiry +
             " (falta menos de um dia) | dias_restantes=0;30:;7:;0;"},
        {NotAfter,
         {0, 0},
         none,
         0,
         "OK - " + who + " vence em " + expiry +
             " (falta menos de um dia) | dias_restantes=0;0:;0:;0;"},
        // Any part of the not-after second past, the period is over, as for the screening.
        {NotAfter,
         {30, 7},
         none,
         2,
         "CRITICAL - " + who + " venceu em " + expiry +
             " (há menos de um dia) | dias_restantes=0;30:;7:;0;",
         1},
        {NotAfter + 1,
         {30, 7},
         none,
         2,
         "CRITICAL - " + who + " venceu em " + expiry +
             " (há menos de um dia) | dias_restantes=-1;30:;7:;0;"},
        // Out of its period, the dates say more than the validity check's text.
        {NotAfter + 3 * Day,
         {30, 7},
         common::fail("x509: certificate has expired or is not yet valid"),
         2,
         "CRITICAL - " + who + " venceu em " + expiry +
             " (há 3 dias) | dias_restantes=-3;30:;7:;0;"},
        {NotBefore - 1,
         {30, 7},
         none,
         2,
         "CRITICAL - " + who +
             " ainda não é válido: vale a partir de 14/01/2026 05:08:00 UTC e vence em " + expiry +
             " (faltam 365 dias) | dias_restantes=365;30:;7:;0;"},
        {NotAfter - 200 * Day,
         {30, 7},
         unhandled,
         2,
         "CRITICAL - " + who + " recusado: x509: unhandled critical extension; vence em " + expiry +
             " (faltam 200 dias) | dias_restantes=200;30:;7:;0;"},
    };
    for (const auto &c : cases) {
        const plugin::Ending ending =
            cert_check::judgeCertificate(company, c.validity, c.now, c.thresholds, c.nanoseconds);
        // Compared as a number because it has the values of the exit code: 0 for OK, 1 for
        // WARNING, 2 for CRITICAL.
        EXPECT_EQ(static_cast<int>(ending.Status), c.status) << c.line;
        EXPECT_EQ(ending.Line, c.line);
    }
}

TEST(JudgeCertificate, NamesAndZonesThatWouldBreakTheLine) {
    // POSIX zone strings count hours west of Greenwich as positive, so this is a zone called -03,
    // three hours behind UTC: 05:08 becomes 02:08.
    const LocalZone saoPaulo("<-03>3");
    const std::int64_t now = NotAfter - 100 * Day;
    // The first {} is a validity check that passed, the second the default thresholds, 30 and 7 as
    // the performance data show.
    EXPECT_EQ(cert_check::judgeCertificate(certificateOf(""), {}, now, {}).Line,
              "OK - certificado sem nome comum (CN) vence em 14/01/2027 02:08:00 -03 (faltam 100 "
              "dias) | dias_restantes=100;30:;7:;0;");
    // A bar would start the performance data and a line break end the line.
    EXPECT_EQ(
        cert_check::judgeCertificate(certificateOf("A|B\nC"), common::fail("x509: a\nb|c"), now, {})
            .Line,
        "CRITICAL - certificado de A/B C recusado: x509: a b/c; vence em 14/01/2027 "
        "02:08:00 -03 (faltam 100 dias) | dias_restantes=100;30:;7:;0;");
}

TEST(JudgeCertificate, CommonNamesInTheWideStringTypes) {
    const LocalZone utc("UTC");
    using Bytes = std::vector<std::uint8_t>;
    struct Case {
        const char *what;
        std::vector<std::pair<std::uint8_t, Bytes>> commonNames; // tag, content
        std::string who;
    };
    const Bytes jose = {0x00, 'J', 0x00, 'o', 0x00, 's', 0x00, 0xE9}; // "José"
    // Wide strings are big-endian and come out as UTF-8. The pair D83D DE00 is 0x10000 + 0x3D *
    // 0x400 + 0x200 = 0x1F600, the character the UniversalString case writes as 0001F600. Of
    // several names the last readable one wins, so José stands although a one-byte BMPString
    // follows it. An odd length, half a pair, a value above 10FFFF, a NUL or a tag that is no
    // string type makes a name unreadable, and the certificate then counts as nameless.
    const std::vector<Case> cases = {
        {"BMPString", {{0x1E, jose}}, "certificado de Jos\xC3\xA9"},
        {"BMPString with a surrogate pair",
         {{0x1E, {0x00, 'A', 0xD8, 0x3D, 0xDE, 0x00}}},
         "certificado de A\xF0\x9F\x98\x80"},
        {"UniversalString",
         {{0x1C, {0, 0, 0, 'S', 0, 0, 0, 0xE3, 0, 1, 0xF6, 0x00}}},
         "certificado de S\xC3\xA3\xF0\x9F\x98\x80"},
        {"the last common name that reads",
         {{0x0C, Bytes{'A'}}, {0x1E, jose}, {0x1E, {0x00}}},
         "certificado de Jos\xC3\xA9"},
        {"odd length", {{0x1E, {0x00, 'A', 0x00}}}, "certificado sem nome comum (CN)"},
        {"lone surrogate", {{0x1E, {0xD8, 0x3D, 0x00, 'A'}}}, "certificado sem nome comum (CN)"},
        {"beyond Unicode", {{0x1C, {0x00, 0x11, 0x00, 0x00}}}, "certificado sem nome comum (CN)"},
        {"NUL", {{0x1E, {0x00, 0x00}}}, "certificado sem nome comum (CN)"},
        {"another type", {{0x04, Bytes{'A'}}}, "certificado sem nome comum (CN)"},
    };
    for (const auto &c : cases) {
        Certificate certificate = certificateOf("");
        // Each common name gets a relative name of its own, in the order of the list, which is
        // what makes one of them the last.
        for (const auto &[tag, content] : c.commonNames)
            certificate.Subject.Rdns.push_back({{x509::oid::CommonName, tag, content}});
        const auto line =
            cert_check::judgeCertificate(certificate, {}, NotAfter - 100 * Day, {}).Line;
        // ASSERT, because the next check dereferences the optional.
        ASSERT_TRUE(line) << c.what;
        // Compares the part before the date, as the other tests cover the rest. The OK in front
        // shows that an unreadable name alone does not lead to a refusal.
        EXPECT_EQ(line->substr(0, line->find(" vence")), "OK - " + c.who) << c.what;
    }
}

// --- whole runs ------------------------------------------------------------------------------

const std::string Program = NFE_BINARY_DIR "/check_nfe_certificate";
// Used both to make the containers and to open them; the wrong-password case passes another text.
const std::string Password = "Senha-A1.2024";

// A literal line in which DATE stands for any date and time in UTC.
std::regex lineLike(const std::string &literal) {
    std::string pattern;
    for (char c : literal) {
        // Without the escape the parentheses around the day count would form a group, and the bar
        // before the performance data would split the pattern into alternatives.
        if (std::string_view("()[]{}.*+?^$|\\").find(c) != std::string_view::npos)
            pattern += '\\';
        pattern += c;
    }
    const std::string date = R"([0-9]{2}/[0-9]{2}/[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} UTC)";
    // Done after the escaping, so that the brackets and braces of date keep their meaning. The
    // loop ends because date does not itself contain DATE.
    for (std::size_t at; (at = pattern.find("DATE")) != std::string::npos;)
        pattern.replace(at, 4, date);
    // The line feed belongs to the pattern, so under regex_match the output has to be this one
    // line and nothing more.
    return std::regex(pattern + "\n");
}

// Containers made now, in a directory of their own, checked against a trust store that holds
// an unrelated authority only: the client's own authority is unknown, as a real one usually is.
struct Runs : ::testing::Test {
    // Declared before the overrides and so destroyed after them: the variables stop pointing into
    // the directory before it goes.
    fixtures::TempDir dir;
    std::optional<fixtures::EnvOverride> certFile, certDir, zone;
    // Read once per test, so that all its containers are dated from the same instant.
    std::int64_t now = std::time(nullptr);

    void SetUp() override {
        // A key of its own: an authority that shares the client's key would be found as its issuer.
        const fixtures::Key otherKey = fixtures::ecKey();
        const fixtures::Made other =
            fixtures::makeCa({{x509::oid::CommonName, "Outra AC"}}, otherKey.get());
        // OpenSSL finds its default trust store through SSL_CERT_FILE and SSL_CERT_DIR. Both are
        // set, the second to an empty directory, so that the authorities installed on the machine
        // do not affect a run.
        certFile.emplace("SSL_CERT_FILE",
                         fixtures::writeFile(dir / "store.pem", fixtures::certPem(other.Der)));
        std::filesystem::create_directory(dir / "empty");
        certDir.emplace("SSL_CERT_DIR", dir / "empty");
        // Meant for the program, which reads TZ in its own process, so no tzset is needed here.
        zone.emplace("TZ", "UTC");
    }

    std::string container(const std::string &name, std::int64_t notBefore, std::int64_t notAfter,
                          bool unhandledExtension = false) {
        fixtures::CertSpec wanted;
        wanted.Subject = {{x509::oid::CommonName, "EMPRESA TESTE:00000000000191"}};
        wanted.NotBefore = notBefore;
        wanted.NotAfter = notAfter;
        // Adds a critical extension under an identifier the validity check does not handle, with a
        // DER NULL as content. The certificate is then refused although its dates are good.
        if (unhandledExtension)
            wanted.Extra.push_back({"1.3.6.1.4.1.99999.1", true, {0x05, 0x00}});
        const fixtures::Made made = fixtures::makeCert(wanted);
        const auto bytes = fixtures::makeContainer(made.Der, made.Key.get(), Password);
        // Built from the iterator range, so that zero bytes in the container are kept. The result
        // goes on the command line as the file's path.
        return fixtures::writeFile(dir / name, std::string(bytes.begin(), bytes.end()));
    }
};

TEST_F(Runs, EachStateFromContainersMadeNow) {
    // Margin for the time that passes between reading the clock here and the program reading its
    // own. An end 30 days and an hour away still counts 30 when it runs; 30 days less an hour
    // counts 29.
    const std::int64_t hour = 3600;
    const std::string who = "certificado de EMPRESA TESTE:00000000000191";
    struct Case {
        std::string file;
        std::vector<std::string> extra;
        int status;
        std::string line;
    };
    // The containers are all written while this list is built, before the first run, so their file
    // names must differ. The two equal-threshold cases also try four spellings of an option: one
    // dash or two, with the value after an equals sign or as the next argument. The expired case
    // needs no margin, because a short delay leaves it within the first day after the end.
    const std::vector<Case> cases = {
        {container("ok.p12", now - Day, now + 30 * Day + hour),
         {},
         0,
         "OK - " + who + " vence em DATE (faltam 30 dias) | dias_restantes=30;30:;7:;0;"},
        {container("warning.p12", now - Day, now + 30 * Day - hour),
         {},
         1,
         "WARNING - " + who + " vence em DATE (faltam 29 dias) | dias_restantes=29;30:;7:;0;"},
        {container("warning7.p12", now - Day, now + 7 * Day + hour),
         {},
         1,
         "WARNING - " + who + " vence em DATE (faltam 7 dias) | dias_restantes=7;30:;7:;0;"},
        {container("critical.p12", now - Day, now + 7 * Day - hour),
         {},
         2,
         "CRITICAL - " + who + " vence em DATE (faltam 6 dias) | dias_restantes=6;30:;7:;0;"},
        {container("equal-ok.p12", now - Day, now + 10 * Day + hour),
         {"-warning", "10", "-critical=10"},
         0,
         "OK - " + who + " vence em DATE (faltam 10 dias) | dias_restantes=10;10:;10:;0;"},
        {container("equal-critical.p12", now - Day, now + 10 * Day - hour),
         {"--warning=10", "--critical", "10"},
         2,
         "CRITICAL - " + who + " vence em DATE (faltam 9 dias) | dias_restantes=9;10:;10:;0;"},
        {container("expired.p12", now - 30 * Day, now - 1),
         {},
         2,
         "CRITICAL - " + who +
             " venceu em DATE (há menos de um dia) | dias_restantes=-1;30:;7:;0;"},
        {container("future.p12", now + Day, now + 100 * Day + hour),
         {},
         2,
         "CRITICAL - " + who + " ainda não é válido: vale a partir de DATE e vence em DATE " +
             "(faltam 100 dias) | dias_restantes=100;30:;7:;0;"},
        {container("refused.p12", now - Day, now + 100 * Day + hour, true),
         {},
         2,
         "CRITICAL - " + who + " recusado: x509: unhandled critical extension; vence em DATE " +
             "(faltam 100 dias) | dias_restantes=100;30:;7:;0;"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = {"-certificate", c.file, "-password", Password};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const auto run = fixtures::runExecutable(Program, "check_nfe_certificate", args);
        EXPECT_EQ(run.status, c.status) << c.file;
        EXPECT_TRUE(std::regex_match(run.out, lineLike(c.line))) << run.out;
        // The verdict goes to standard output alone, even when it is CRITICAL.
        EXPECT_EQ(run.err, "") << c.file;
    }
}

// Whatever prevents a judgement is UNKNOWN (3) with one line; a command line that cannot be
// used also lists the usage on standard error.
TEST_F(Runs, WhatPreventsAJudgementIsUnknown) {
    const std::string good = container("good.p12", now - Day, now + 100 * Day);
    const std::string text = fixtures::writeFile(dir / "text.p12", "not a container\n");
    // Made for the name check, the one the runs below start the program under, so that the two
    // listings can be equal.
    const std::string usage = cert_check::certificateUsageListing("check");
    const std::vector<std::string> valid = {"-certificate", good, "-password", Password};
    // Puts a complete command line in front of the options under test, so that the one fault lies
    // in what follows it.
    auto with = [&](std::vector<std::string> more) {
        more.insert(more.begin(), valid.begin(), valid.end());
        return more;
    };
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    };
    // The usage is expected where the command line itself cannot be used or help is asked for; a
    // wrong password or an unreadable file leaves standard error empty. When parsing fails, the
    // parser's message comes before the usage. A directory can be opened but not read, hence read
    // with EISDIR, where the missing file gives open with ENOENT. A -warning of 5 fails against
    // the default -critical of 7. -version makes no check and is the one case that ends with 0.
    const std::vector<Case> cases = {
        {{"-certificate", good, "-password", "errada"},
         3,
         "UNKNOWN - pkcs12: decryption password incorrect\n",
         ""},
        {{"-certificate", dir / "missing.p12", "-password", Password},
         3,
         "UNKNOWN - open " + (dir / "missing.p12") + ": " + fixtures::systemText(ENOENT) + "\n",
         ""},
        {{"-certificate", dir / "empty", "-password", Password},
         3,
         "UNKNOWN - read " + (dir / "empty") + ": " + fixtures::systemText(EISDIR) + "\n",
         ""},
        {{"-password", Password}, 3, "UNKNOWN - falta a opção -certificate\n", usage},
        {{"-certificate", good},
         3,
         "UNKNOWN - falta a senha: -password, NFE_PASSWORD ou NFE_PASSWORD_FILE\n",
         usage},
        {with({"-warning", "-5"}), 3, "UNKNOWN - -warning não pode ser negativo: -5\n", usage},
        {with({"-critical=-1"}), 3, "UNKNOWN - -critical não pode ser negativo: -1\n", usage},
        {with({"-warning", "5"}), 3,
         "UNKNOWN - -warning (5) não pode ser menor que -critical (7)\n", usage},
        {with({"-warning", "trinta"}), 3,
         "UNKNOWN - linha de comando inválida: invalid value \"trinta\" for flag -warning: "
         "parseInt: parsing \"trinta\": invalid syntax\n",
         "invalid value \"trinta\" for flag -warning: parseInt: parsing \"trinta\": invalid "
         "syntax\n" +
             usage},
        {with({"-critical"}), 3,
         "UNKNOWN - linha de comando inválida: flag needs an argument: -critical\n",
         "flag needs an argument: -critical\n" + usage},
        {with({"-uf", "SP"}), 3,
         "UNKNOWN - linha de comando inválida: flag provided but not defined: -uf\n",
         "flag provided but not defined: -uf\n" + usage},
        {{"--help"}, 3, "UNKNOWN - uso pedido (-help); nenhuma verificação feita\n", usage},
        {{"-version"}, 0, "Version: 1.1.0\n", ""},
    };
    for (const auto &c : cases) {
        const auto run = fixtures::runExecutable(Program, "check", c.args);
        EXPECT_EQ(run.status, c.status) << c.out;
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.err) << c.out;
    }
    // A file that is no container: the decoder's own reason.
    const auto refused =
        fixtures::runExecutable(Program, "check", {"-certificate", text, "-password", Password});
    EXPECT_EQ(refused.status, 3);
    EXPECT_TRUE(refused.out.starts_with("UNKNOWN - pkcs12: error reading P12 data: "))
        << refused.out;
}

// Legacy algorithms that cannot be loaded are said to be so, never a cipher "not available": here
// OpenSSL finds no module where it is told to look.
TEST_F(Runs, LegacyAlgorithmsThatCannotBeLoaded) {
    // Made before the override below, so that the empty module directory affects the program
    // opening the container and not the making of it.
    const std::string file = container("rc2.p12", now - Day, now + 100 * Day);
    const fixtures::EnvOverride modules("OPENSSL_MODULES", dir / "empty");
    const auto run =
        fixtures::runExecutable(Program, "check", {"-certificate", file, "-password", Password});
    // Status 3 and not CRITICAL: the container could not be opened, so nothing is known about the
    // certificate in it.
    EXPECT_EQ(run.status, 3) << run.out;
    EXPECT_EQ(run.out, "UNKNOWN - pkcs12: the legacy algorithms (RC2) could not be loaded\n");
}

} // namespace
