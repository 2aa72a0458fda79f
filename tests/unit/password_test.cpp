// The password from the environment: -password first, then NFE_PASSWORD, then the file that
// NFE_PASSWORD_FILE names; and what both checks do with a password file they cannot use.
#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "common/file.h"
#include "fixtures/certs.h"
#include "fixtures/containers.h"
#include "fixtures/environment.h"
#include "fixtures/process.h"
#include "plugin/password.h"

namespace {

using Env = std::optional<std::string>;

// The two variables set (or removed) for the length of a test.
struct PasswordEnvironment {
    fixtures::EnvOverride Value, File;
    PasswordEnvironment(const Env &value, const Env &file)
        : Value(plugin::PasswordVariable, value), File(plugin::PasswordFileVariable, file) {}
};

TEST(ChoosePassword, OptionThenVariableThenFile) {
    const fixtures::TempDir dir;
    const std::string plain = fixtures::writeFile(dir / "plain", "do-arquivo");
    const std::string newline = fixtures::writeFile(dir / "newline", "do-arquivo\n");
    const std::string crlf = fixtures::writeFile(dir / "crlf", "do-arquivo\r\n");
    const std::string two = fixtures::writeFile(dir / "two", "do-arquivo\n\n");
    const std::string spaced = fixtures::writeFile(dir / "spaced", " do arquivo \n");
    struct Case {
        std::string given;
        Env value, file;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"da-opcao", "da-variavel", plain, "da-opcao"},
        {"", "da-variavel", plain, "da-variavel"},
        {"", std::nullopt, plain, "do-arquivo"},
        {"", "", plain, "do-arquivo"},
        {"", std::nullopt, newline, "do-arquivo"},
        {"", std::nullopt, crlf, "do-arquivo"},
        {"", std::nullopt, two, "do-arquivo\n"}, // one line break only
        {"", std::nullopt, spaced, " do arquivo "},
        // None of the three: empty, and the missing-option handling of each check takes over.
        {"", std::nullopt, std::nullopt, ""},
        {"", "", "", ""},
        // -password wins, so an unusable file named besides it is never looked at.
        {"da-opcao", std::nullopt, dir / "missing", "da-opcao"},
    };
    for (const auto &c : cases) {
        const PasswordEnvironment environment(c.value, c.file);
        const auto chosen = plugin::choosePassword(common::Secret(c.given));
        ASSERT_TRUE(chosen) << chosen.error().text;
        EXPECT_EQ(chosen->text(), c.expected)
            << c.given << " / " << c.value.value_or("-") << " / " << c.file.value_or("-");
    }
}

TEST(ChoosePassword, FilesThatCannotBeUsed) {
    const fixtures::TempDir dir;
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string big = fixtures::writeFile(dir / "big", std::string(5000, 'x'));
    const std::string empty = fixtures::writeFile(dir / "empty", "");
    const std::string newline = fixtures::writeFile(dir / "newline", "\n");
    const std::string nul = fixtures::writeFile(dir / "nul", std::string("ab\0cd", 5));
    const std::string prefix = "NFE_PASSWORD_FILE: ";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {dir / "missing", "open " + (dir / "missing") + ": " + common::reasonInLowerCase(ENOENT)},
        {dir.Path, "read " + dir.Path + ": " + common::reasonInLowerCase(EISDIR)},
        // Refused at once: a FIFO would otherwise hold the run until a writer came.
        {fifo, "read " + fifo + ": a FIFO, not a regular file"},
        {"/dev/null", "read /dev/null: a character device, not a regular file"},
        {big,
         "read " + big + ": " + common::reasonInLowerCase(EFBIG) + ": 5000 bytes, at most 4096"},
        {empty, empty + ": the file holds no password"},
        {newline, newline + ": the file holds no password"},
        {nul, nul + ": the password holds a NUL byte"},
    };
    for (const auto &[path, reason] : cases) {
        const PasswordEnvironment environment(std::nullopt, path);
        const auto chosen = plugin::choosePassword({});
        ASSERT_FALSE(chosen) << path;
        EXPECT_EQ(chosen.error().text, prefix + reason);
    }
    // A file the user may not read (root reads anything, so as another user).
    const std::string secret = fixtures::writeFile(dir / "secret", "segredo\n");
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    ASSERT_EQ(::chmod(dir.Path.c_str(), 0755), 0);
    const std::string text = fixtures::asUnprivileged([&] {
        const PasswordEnvironment environment(std::nullopt, secret);
        const auto chosen = plugin::choosePassword({});
        return chosen ? "read: " + std::string(chosen->text()) : chosen.error().text;
    });
    EXPECT_EQ(text, prefix + "open " + secret + ": " + common::reasonInLowerCase(EACCES));
}

// Whole runs: both checks take the password from either variable, and refuse a file they cannot
// use before anything else, each with its own status (CRITICAL, UNKNOWN).
TEST(ChoosePassword, BothChecksTakeItAndRefuseAnUnusableFile) {
    const fixtures::TempDir dir;
    const fixtures::Made made = fixtures::makeCert();
    const auto bytes = fixtures::makeContainer(made.Der, made.Key.get(), "senha-do-ambiente");
    const std::string container =
        fixtures::writeFile(dir / "c.p12", std::string(bytes.begin(), bytes.end()));
    const std::string file = fixtures::writeFile(dir / "senha", "senha-do-ambiente\n");
    const std::string status = NFE_BINARY_DIR "/check_nfe_status";
    const std::string certificate = NFE_BINARY_DIR "/check_nfe_certificate";
    const std::vector<std::string> statusArgs = {"-certificate", container, "-uf", "SP",
                                                 "-infocert"};
    const std::vector<std::string> certificateArgs = {"-certificate", container};

    for (const auto &[value, path] : std::vector<std::pair<Env, Env>>{
             {"senha-do-ambiente", std::nullopt}, {std::nullopt, file}}) {
        const PasswordEnvironment environment(value, path);
        const auto report = fixtures::runExecutable(status, "check", statusArgs);
        EXPECT_EQ(report.status, 0) << report.out;
        EXPECT_NE(report.out.find(" Subject Name\n"), std::string::npos) << report.out;
        const auto judged = fixtures::runExecutable(certificate, "check", certificateArgs);
        EXPECT_TRUE(judged.out.starts_with("OK - ")) << judged.out;
        EXPECT_EQ(judged.status, 0);
    }

    const PasswordEnvironment environment(std::nullopt, dir.Path);
    const std::string line =
        "NFE_PASSWORD_FILE: read " + dir.Path + ": " + common::reasonInLowerCase(EISDIR) + "\n";
    const auto refused = fixtures::runExecutable(status, "check", statusArgs);
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.out, line);
    EXPECT_EQ(refused.err, "");
    const auto unknown = fixtures::runExecutable(certificate, "check", certificateArgs);
    EXPECT_EQ(unknown.status, 3);
    EXPECT_EQ(unknown.out, "UNKNOWN - " + line);
    EXPECT_EQ(unknown.err, "");
}

} // namespace
