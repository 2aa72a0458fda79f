// The executable's command-line behaviour as a monitoring system sees it: the streams and the
// exit status of whole runs that end before any file or network is touched.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <regex>
#include <string>
#include <vector>

#include "common/file.h"
#include "fixtures/certs.h"
#include "fixtures/containers.h"
#include "fixtures/environment.h"
#include "fixtures/process.h"
#include "plugin/container_file.h"
#include "status_check/options.h"

namespace {

// Runs the built executable with argv[0] as given and the other arguments.
fixtures::RunResult runCheck(const std::string &argv0, const std::vector<std::string> &args) {
    return fixtures::runExecutable(NFE_BINARY_DIR "/check_nfe_status", argv0, args);
}

TEST(CommandLine, VersionUsageAndStatuses) {
    const std::string usage = status_check::usageListing("my/check");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    };
    // A reading failure: its message (the reader's own, options_test's table) then the listing.
    const std::vector<Case> cases = {
        {{"-version"}, 0, "Version: 1.1.0\n", ""},
        {{"--version", "-uf", "XX", "-nothing-else"},
         2,
         "",
         "flag provided but not defined: -nothing-else\n" + usage},
        {{"-uf", "SP", "-version=true"}, 0, "Version: 1.1.0\n", ""},
        // Missing required options: the listing alone, and CRITICAL so that a misconfigured
        // check never shows as OK.
        {{}, 2, "", usage},
        {{"-certificate=", "-password", "x", "-uf", "SP"}, 2, "", usage},
        {{"-certificate", "c.p12", "-password", "x"}, 2, "", usage},
        {{"-help"}, 2, "", usage},
        {{"--h=3"}, 2, "", usage},
    };
    for (const auto &c : cases) {
        const auto r = runCheck("my/check", c.args);
        const std::string label = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_EQ(r.status, c.status) << label;
        EXPECT_EQ(r.out, c.out) << label;
        EXPECT_EQ(r.err, c.err) << label;
    }
}

TEST(CommandLine, TraceLevelOneThenContainerError) {
    const auto r = runCheck("check", {"-certificate", "/nonexistent/c.p12", "-password",
                                      "s3cr3t-pw", "-uf", "SP", "-verbose", "1"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "open /nonexistent/c.p12: " + fixtures::systemText(ENOENT) + "\n");
    // Two records, each with the date and time prefix and an empty line after it.
    const std::string pattern = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                "CERTIFICATE: /nonexistent/c.p12\n\n"
                                "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} UF: SP\n\n";
    EXPECT_TRUE(std::regex_match(r.err, std::regex(pattern))) << r.err;
    EXPECT_EQ(r.err.find("s3cr3t-pw"), std::string::npos);
}

// Only an RSA key can go into the file the transfer reads: an EC container is reported with
// status 0 by -infocert, while a check with it stops before any file is written.
TEST(CommandLine, EllipticCurveKeyStopsTheCheckBeforeTheTransfer) {
    fixtures::CertSpec wanted;
    fixtures::Key key = fixtures::ecKey();
    wanted.Key = key.get();
    const fixtures::Made made = fixtures::makeCert(wanted);
    const fixtures::TempDir dir;
    const auto bytes = fixtures::makeContainer(made.Der, key.get(), "ec-pass");
    const std::string path =
        fixtures::writeFile(dir / "ec.p12", std::string(bytes.begin(), bytes.end()));

    const auto report =
        runCheck("check", {"-certificate", path, "-password", "ec-pass", "-uf", "SP", "-infocert"});
    EXPECT_EQ(report.status, 0);
    EXPECT_NE(report.out.find(" SigAlgName              : ECDSA-SHA256\n"), std::string::npos)
        << report.out;

    const auto check =
        runCheck("check", {"-certificate", path, "-password", "ec-pass", "-uf", "SP"});
    EXPECT_EQ(check.status, 2);
    EXPECT_EQ(check.out, "Erro - a chave privada do certificado não é RSA; apenas chaves RSA são "
                         "suportadas na conexão\n");
}

// Under a memory limit every run ends with its one line, whatever allocation fails: the
// out-of-memory line or the run's usual one, and never an abort. The limits swept start where
// the executable and its libraries can just be loaded and go past where the run needs no more.
TEST(CommandLine, OutOfMemoryEndsWithTheLineNeverAnAbort) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit leaves";
#endif
    const fixtures::TempDir dir;
    // A SEQUENCE that fills the whole 1 MiB the reader accepts, refused after it is read.
    std::string big = "\x30\x83\x0f\xff\xf0";
    big.resize(plugin::MaxContainerBytes - 16, '\0');
    const std::string container = fixtures::writeFile(dir / "big.p12", big);
    struct Check {
        std::string path;
        std::vector<std::string> args;
        int status;
        std::string outOfMemory;
    } checks[] = {
        {NFE_BINARY_DIR "/check_nfe_status",
         {"-certificate", container, "-password", "x", "-uf", "SP"},
         2,
         "Erro - memória insuficiente: " + common::reasonInLowerCase(ENOMEM) + "\n"},
        {NFE_BINARY_DIR "/check_nfe_certificate",
         {"-certificate", container, "-password", "x"},
         3,
         "UNKNOWN - memória insuficiente: " + common::reasonInLowerCase(ENOMEM) + "\n"},
    };
    constexpr std::uint64_t KiB = 1024;
    for (const auto &check : checks) {
        // The least address space in which the program starts at all (-version), give or take
        // 64 KiB, and a margin for the loader's own variation from run to run.
        std::uint64_t low = 1024 * KiB, high = 1024 * 1024 * KiB;
        while (high - low > 64 * KiB) {
            const std::uint64_t middle = (low + high) / 2;
            const auto r = fixtures::runExecutable(check.path, "check", {"-version"}, middle);
            (r.status == 0 ? high : low) = middle;
        }
        bool sawOutOfMemory = false, sawUsualEnd = false;
        for (std::uint64_t limit = high + 512 * KiB; limit < high + 24 * 1024 * KiB;
             limit += 128 * KiB) {
            const auto r = fixtures::runExecutable(check.path, "check", check.args, limit);
            ASSERT_EQ(r.status, check.status) << check.path << " at " << limit << ": " << r.out;
            ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
            sawOutOfMemory = sawOutOfMemory || r.out == check.outOfMemory;
            sawUsualEnd =
                sawUsualEnd || r.out.find("pkcs12: error reading P12 data") != std::string::npos;
        }
        EXPECT_TRUE(sawOutOfMemory) << check.path;
        EXPECT_TRUE(sawUsualEnd) << check.path;
    }
}

} // namespace
