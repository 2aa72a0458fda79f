#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/pem.h>

#include "exchange/credentials_file.h"
#include "exchange/leftovers.h"
#include "fixtures/certs.h"
#include "fixtures/environment.h"

using exchange::storeCert;
using exchange::storeCertIn;

namespace {

constexpr const char *Password = "s3cr\xC3\xA9t pass";

class StoreCertInDir : public ::testing::Test {
protected:
    fixtures::TempDir scratch;
    const std::string dir = scratch.Path;
};

TEST(StoreCert, WritesTheCredentialsToTmpAndRemovesThem) {
    const fixtures::RsaClient client = fixtures::makeRsaClient();
    setenv("TMPDIR", "/var/tmp", 1); // never consulted
    auto path = storeCert(client.Cert, client.Key, Password);
    unsetenv("TMPDIR");
    ASSERT_TRUE(path.has_value()) << path.error().text;
    EXPECT_TRUE(std::regex_match(path->Path, std::regex("/tmp/nfe[0-9]{9}")));
    const std::string content = fixtures::readFile(path->Path);
    exchange::removeCredentialsFile(path->Path);
    EXPECT_NE(access(path->Path.c_str(), F_OK), 0) << "removed";

    // What credentialsPem makes: the certificate first, the key opening with the password.
    EXPECT_TRUE(content.starts_with("-----BEGIN CERTIFICATE-----\n")) << content;
    std::unique_ptr<BIO, decltype(&BIO_free)> keyBio(
        BIO_new_mem_buf(content.data(), static_cast<int>(content.size())), BIO_free);
    common::EvpPkeyPtr key(
        PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, const_cast<char *>(Password)));
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(EVP_PKEY_eq(key.get(), client.Key.Key.get()), 1);
}

// Read and write for the owner alone whatever the umask, also one that takes the owner's bits.
TEST(StoreCert, OwnerReadWriteWhateverTheUmask) {
    const fixtures::RsaClient client = fixtures::makeRsaClient();
    struct Case {
        mode_t umask;
        mode_t want;
    };
    for (const Case c : {Case{022, 0600}, Case{077, 0600}, Case{0277, 0600}, Case{0777, 0600}}) {
        const mode_t old = umask(c.umask);
        auto path = storeCert(client.Cert, client.Key, Password);
        umask(old);
        ASSERT_TRUE(path.has_value()) << path.error().text;
        struct stat st {};
        ASSERT_EQ(stat(path->Path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.want) << std::oct << c.umask;
        EXPECT_EQ(st.st_uid, geteuid());
        exchange::removeCredentialsFile(path->Path);
    }
}

TEST_F(StoreCertInDir, NineDigitsAndCollisionsLeaveExistingFilesAlone) {
    const fixtures::RsaClient client = fixtures::makeRsaClient();
    fixtures::writeFile(dir + "/nfe000000007", "keep");
    std::vector<std::uint32_t> script(12, 7); // 12 collisions, then a free name
    script.push_back(42);
    std::vector<bool> reseeds;
    auto digits = [&](bool reseed) {
        reseeds.push_back(reseed);
        return script[reseeds.size() - 1];
    };
    auto path = storeCertIn(dir, digits, client.Cert, client.Key, Password);
    ASSERT_TRUE(path.has_value()) << path.error().text;
    EXPECT_EQ(path->Path, dir + "/nfe000000042");
    EXPECT_EQ(fixtures::readFile(dir + "/nfe000000007"), "keep");
    // Reseeding starts once more than 10 collisions have happened.
    std::vector<bool> want(11, false);
    want.insert(want.end(), {true, true});
    EXPECT_EQ(reseeds, want);

    int draws = 0;
    auto alwaysTaken = [&](bool) {
        ++draws;
        return 7u;
    };
    auto exhausted = storeCertIn(dir, alwaysTaken, client.Cert, client.Key, Password);
    ASSERT_FALSE(exhausted.has_value());
    EXPECT_EQ(exhausted.error().text, "open " + dir + "/nfe000000007: file exists");
    EXPECT_EQ(draws, 10000);
}

TEST_F(StoreCertInDir, FailuresCreateNothingOrRemoveWhatWasCreated) {
    const fixtures::RsaClient client = fixtures::makeRsaClient();
    auto one = [](bool) { return 1u; };

    auto missing = storeCertIn(dir + "/absent", one, client.Cert, client.Key, Password);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().text,
              "open " + dir + "/absent/nfe000000001: " + fixtures::systemText(ENOENT));

    const pkcs12::PrivateKey ecKey{pkcs12::KeyKind::Ec, fixtures::ecKey(), {}};
    auto notRsa = storeCertIn(dir, one, client.Cert, ecKey, Password);
    ASSERT_FALSE(notRsa.has_value());
    EXPECT_EQ(notRsa.error().text, "pem: the private key is not an RSA key");

    // A file-size limit makes the write fail after the file was created.
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    small.rlim_cur = 1000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    auto tooLarge = storeCertIn(dir, one, client.Cert, client.Key, Password);
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    ASSERT_FALSE(tooLarge.has_value());
    EXPECT_EQ(tooLarge.error().text, "write " + dir + "/nfe000000001: file too large");

    EXPECT_TRUE(fixtures::directoryEntries(dir).empty());
}

// A directory that others can write is refused unless it has the sticky bit: anyone could
// otherwise rename the file, or put a FIFO at its name, before libcurl reads it. Nothing is
// written (or swept) in a refused directory.
TEST_F(StoreCertInDir, SharedDirectoryWithoutStickyBitRefusedBeforeAnythingIsWritten) {
    const fixtures::RsaClient client = fixtures::makeRsaClient();
    const std::string leftover = fixtures::writeFile(dir + "/nfe000000009", "x");
    const timespec old[2] = {{time(nullptr) - 600, 0}, {time(nullptr) - 600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, leftover.c_str(), old, 0), 0);
    const std::string refusal = "Erro - o diretório " + dir +
                                " pode ser escrito por outros usuários e não tem o sticky bit; o "
                                "arquivo temporário com o certificado não foi criado";
    struct Row {
        mode_t Mode;
        bool Refused;
    };
    for (const Row row : {Row{0777, true}, Row{0773, true}, Row{0775, true}, Row{01777, false},
                          Row{01775, false}, Row{0755, false}, Row{0700, false}}) {
        ASSERT_EQ(chmod(dir.c_str(), row.Mode), 0);
        auto path = storeCertIn(
            dir, [](bool) { return 1u; }, client.Cert, client.Key, Password);
        ASSERT_EQ(chmod(dir.c_str(), 0700), 0);
        SCOPED_TRACE(testing::Message() << std::oct << row.Mode);
        if (row.Refused) {
            ASSERT_FALSE(path.has_value());
            EXPECT_EQ(path.error().text, refusal);
            EXPECT_EQ(fixtures::directoryEntries(dir), std::vector<std::string>{"nfe000000009"});
        } else {
            ASSERT_TRUE(path.has_value()) << path.error().text;
            exchange::removeCredentialsFile(path->Path);
            EXPECT_TRUE(fixtures::directoryEntries(dir).empty());
            ASSERT_EQ(utimensat(AT_FDCWD, fixtures::writeFile(leftover, "x").c_str(), old, 0), 0);
        }
    }
}

// Every catchable signal whose default action ends the process.
std::vector<int> endingSignals() {
    std::vector<int> all{SIGHUP,  SIGINT,    SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,    SIGFPE,
                         SIGUSR1, SIGSEGV,   SIGUSR2, SIGPIPE, SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU,
                         SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSYS};
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal)
        all.push_back(signal);
    return all;
}

// The removal is armed before the file exists: any ending signal that arrives while the file is
// being written removes it, and still ends the process as that signal would have.
TEST_F(StoreCertInDir, EveryEndingSignalWhileWritingRemovesTheFileAndEndsTheProcess) {
    const fixtures::RsaClient client = fixtures::makeRsaClient();
    for (const int signal : endingSignals()) {
        SCOPED_TRACE(strsignal(signal));
        const pid_t child = fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            const rlimit noCore{0, 0}; // the core-dumping ones must not leave a core here
            setrlimit(RLIMIT_CORE, &noCore);
            const auto raiseWhileWriting = [signal](const std::string &) { ::raise(signal); };
            (void)storeCertIn(
                dir, [](bool) { return 5u; }, client.Cert, client.Key, Password, raiseWhileWriting);
            _exit(0); // reached only if the signal did not end the process
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(fixtures::directoryEntries(dir).empty());
#ifdef NFE_SANITIZERS
        // The sanitizers' own handlers, found in place, report these and exit.
        if (signal == SIGSEGV || signal == SIGBUS || signal == SIGFPE) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << "status " << status;
            continue;
        }
#endif
        ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
        EXPECT_EQ(WTERMSIG(status), signal);
    }
}

void exitWith42(int) {
    _exit(42);
}

// A fault goes on, once the file is gone, to the handler found in place: the check's own ending
// with its line, or a sanitizer's report.
TEST_F(StoreCertInDir, AFaultGoesOnToTheHandlerFoundInPlace) {
    const fixtures::RsaClient client = fixtures::makeRsaClient();
    for (const int signal : {SIGSEGV, SIGABRT}) {
        SCOPED_TRACE(strsignal(signal));
        const pid_t child = fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            struct sigaction own {};
            own.sa_handler = exitWith42;
            sigaction(signal, &own, nullptr);
            const auto raiseWhileWriting = [signal](const std::string &) { ::raise(signal); };
            (void)storeCertIn(
                dir, [](bool) { return 6u; }, client.Cert, client.Key, Password, raiseWhileWriting);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 42) << "status " << status;
        EXPECT_TRUE(fixtures::directoryEntries(dir).empty());
    }
}

void noteSignal(int) {}

// While the file exists it is locked and the handler is in place, but for a signal found ignored
// (it ends nothing); the removal releases the lock and puts back the dispositions found.
TEST_F(StoreCertInDir, LockedWhileItExistsAndDispositionsPutBackAfter) {
    const fixtures::RsaClient client = fixtures::makeRsaClient();
    struct sigaction own {};
    own.sa_handler = noteSignal;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction saved[2]{};
    ASSERT_EQ(sigaction(SIGUSR1, &own, &saved[0]), 0);
    ASSERT_EQ(sigaction(SIGUSR2, &ignore, &saved[1]), 0);
    auto handlers = [] {
        struct sigaction usr1 {};
        struct sigaction usr2 {};
        sigaction(SIGUSR1, nullptr, &usr1);
        sigaction(SIGUSR2, nullptr, &usr2);
        return std::pair{usr1.sa_handler, usr2.sa_handler};
    };

    auto path = storeCertIn(
        dir, [](bool) { return 9u; }, client.Cert, client.Key, Password);
    ASSERT_TRUE(path.has_value()) << path.error().text;
    const auto during = handlers();
    EXPECT_NE(during.first, noteSignal);
    EXPECT_NE(during.first, SIG_DFL);
    EXPECT_EQ(during.second, SIG_IGN);
    const int other = open(path->Path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0) << "a live run's file must be locked";
    // Old enough to be a leftover, but locked: a sweep keeps it.
    const timespec old[2] = {{time(nullptr) - 600, 0}, {time(nullptr) - 600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path->Path.c_str(), old, 0), 0);
    exchange::sweepLeftovers(dir);
    EXPECT_EQ(fixtures::directoryEntries(dir), std::vector<std::string>{"nfe000000009"});

    exchange::removeCredentialsFile(path->Path);
    EXPECT_TRUE(fixtures::directoryEntries(dir).empty());
    EXPECT_EQ(handlers(), std::pair(&noteSignal, SIG_IGN));
    close(other);
    sigaction(SIGUSR1, &saved[0], nullptr);
    sigaction(SIGUSR2, &saved[1], nullptr);
}

// The file lives as long as its CredentialsFile: leaving the scope removes it, whichever way the
// scope is left, and a move hands the removal on without removing anything.
TEST_F(StoreCertInDir, RemovedWhenItsScopeIsLeft) {
    const fixtures::RsaClient client = fixtures::makeRsaClient();
    const auto storeAndLeave = [&](bool early) {
        auto stored = storeCertIn(
            dir, [](bool) { return 4u; }, client.Cert, client.Key, Password);
        ASSERT_TRUE(stored.has_value()) << stored.error().text;
        const exchange::CredentialsFile kept(std::move(*stored));
        EXPECT_TRUE(stored->Path.empty());
        { const exchange::CredentialsFile movedFrom(std::move(*stored)); } // removes nothing
        EXPECT_EQ(fixtures::directoryEntries(dir), std::vector<std::string>{"nfe000000004"});
        if (early)
            return;
        EXPECT_EQ(kept.Path, dir + "/nfe000000004");
    };
    for (const bool early : {true, false}) {
        storeAndLeave(early);
        EXPECT_TRUE(fixtures::directoryEntries(dir).empty()) << early;
    }
}

TEST_F(StoreCertInDir, StoringSweepsFirst) {
    const fixtures::RsaClient client = fixtures::makeRsaClient();
    const std::string leftover = fixtures::writeFile(dir + "/nfe000000001", "x");
    const timespec old[2] = {{time(nullptr) - 61, 0}, {time(nullptr) - 61, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, leftover.c_str(), old, 0), 0);
    auto path = storeCertIn(
        dir, [](bool) { return 2u; }, client.Cert, client.Key, Password);
    ASSERT_TRUE(path.has_value()) << path.error().text;
    EXPECT_EQ(fixtures::directoryEntries(dir), std::vector<std::string>{"nfe000000002"});
    exchange::removeCredentialsFile(path->Path);
}

// The file gets its name only once it is written and locked: while it is written the directory
// shows nothing a sweep could take, whatever the clocks say. When it goes it is emptied first,
// so that a hard link to it keeps nothing.
TEST_F(StoreCertInDir, NamedOnlyWhenCompleteAndLockedEmptiedBeforeRemoval) {
    const fixtures::RsaClient client = fixtures::makeRsaClient();
    std::vector<std::string> whileWritten;
    auto path = storeCertIn(
        dir, [](bool) { return 3u; }, client.Cert, client.Key, Password,
        [&](const std::string &) { whileWritten = fixtures::directoryEntries(dir); });
    ASSERT_TRUE(path.has_value()) << path.error().text;
    EXPECT_TRUE(whileWritten.empty());
    const std::string content = fixtures::readFile(path->Path);
    EXPECT_TRUE(content.starts_with("-----BEGIN CERTIFICATE-----\n"));
    // A sweep that judged it stale at once still finds it locked.
    const timespec old[2] = {{time(nullptr) - 600, 0}, {time(nullptr) - 600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path->Path.c_str(), old, 0), 0);
    exchange::sweepLeftovers(dir);
    EXPECT_EQ(fixtures::readFile(path->Path), content);

    ASSERT_EQ(link(path->Path.c_str(), (dir + "/kept").c_str()), 0);
    exchange::removeCredentialsFile(path->Path);
    EXPECT_EQ(fixtures::directoryEntries(dir), std::vector<std::string>{"kept"});
    EXPECT_EQ(fixtures::readFile(dir + "/kept"), "");
}

} // namespace
