#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/pem.h>

#include "asn1/pem.h"
#include "exchange/credentials_file.h"
#include "fixtures/certs.h"
#include "fixtures/environment.h"

using asn1::pemBlock;
using exchange::storeCert;
using exchange::storeCertIn;

namespace {

constexpr const char *Password = "s3cr\xC3\xA9t pass";

struct Client {
    x509::Certificate Cert;
    pkcs12::PrivateKey Key;
};

Client makeClient() {
    fixtures::Made made = fixtures::makeCert();
    Client client;
    client.Cert.Raw = made.Der;
    client.Key = {pkcs12::KeyKind::Rsa, std::move(made.Key), {}};
    return client;
}

std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    EXPECT_EQ(start, text.size()) << "the last line must end in LF";
    return out;
}

// Checks the Base64 lines of one block starting at `at`; returns the index of the END line.
std::size_t checkBase64Lines(const std::vector<std::string> &all, std::size_t at) {
    const std::regex base64("[A-Za-z0-9+/=]{1,64}");
    for (; at < all.size() && !all[at].starts_with("-----END "); ++at) {
        EXPECT_TRUE(std::regex_match(all[at], base64)) << all[at];
        const bool last = at + 1 < all.size() && all[at + 1].starts_with("-----END ");
        if (!last) {
            EXPECT_EQ(all[at].size(), 64u) << "only the last line may be shorter";
        }
    }
    return at;
}

class StoreCertInDir : public ::testing::Test {
protected:
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        DIR *d = opendir(dir.c_str());
        while (dirent *entry = readdir(d)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        closedir(d);
        return names;
    }
    fixtures::TempDir scratch;
    const std::string dir = scratch.Path;
};

TEST(StoreCert, WritesCertificateAndEncryptedKeyToTmp) {
    const Client client = makeClient();
    setenv("TMPDIR", "/var/tmp", 1); // never consulted
    auto path = storeCert(client.Cert, client.Key, Password);
    unsetenv("TMPDIR");
    ASSERT_TRUE(path.has_value()) << path.error().text;
    EXPECT_TRUE(std::regex_match(*path, std::regex("/tmp/nfe[0-9]{9}")));
    const std::string content = readFile(*path);
    exchange::removeCredentialsFile(*path);
    EXPECT_NE(access(path->c_str(), F_OK), 0) << "removed";

    // Exactly two blocks, laid out line by line, nothing around them.
    const std::vector<std::string> all = lines(content);
    ASSERT_GE(all.size(), 8u);
    EXPECT_EQ(all[0], "-----BEGIN CERTIFICATE-----");
    std::size_t at = checkBase64Lines(all, 1);
    ASSERT_LT(at + 4, all.size());
    EXPECT_EQ(all[at], "-----END CERTIFICATE-----");
    EXPECT_EQ(all[at + 1], "-----BEGIN RSA PRIVATE KEY-----");
    EXPECT_EQ(all[at + 2], "Proc-Type: 4,ENCRYPTED");
    EXPECT_TRUE(std::regex_match(all[at + 3], std::regex("DEK-Info: AES-256-CBC,[0-9A-F]{32}")))
        << all[at + 3];
    EXPECT_EQ(all[at + 4], "");
    at = checkBase64Lines(all, at + 5);
    ASSERT_EQ(at + 1, all.size());
    EXPECT_EQ(all[at], "-----END RSA PRIVATE KEY-----");

    // The certificate block is the stored DER byte for byte.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(content.data(), static_cast<int>(content.size())), BIO_free);
    char *name = nullptr;
    char *header = nullptr;
    unsigned char *data = nullptr;
    long length = 0;
    ASSERT_EQ(PEM_read_bio(bio.get(), &name, &header, &data, &length), 1);
    EXPECT_STREQ(name, "CERTIFICATE");
    EXPECT_EQ(asn1::Bytes(data, data + length), client.Cert.Raw);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);

    // The key block opens with the password, as the TLS library will open it, and with no other.
    for (const char *pass : {Password, "s3cr\xC3\xA9t pas", "wrong"}) {
        std::unique_ptr<BIO, decltype(&BIO_free)> keyBio(
            BIO_new_mem_buf(content.data(), static_cast<int>(content.size())), BIO_free);
        common::EvpPkeyPtr key(
            PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, const_cast<char *>(pass)));
        if (pass == Password) {
            ASSERT_NE(key, nullptr);
            EXPECT_EQ(EVP_PKEY_eq(key.get(), client.Key.Key.get()), 1);
        } else {
            EXPECT_EQ(key, nullptr) << pass;
        }
    }
}

TEST(StoreCert, OwnerOnlyUnderTheUmaskWithAFreshIvEachTime) {
    const Client client = makeClient();
    struct Case {
        mode_t umask;
        mode_t want;
    };
    std::vector<std::string> dekInfos;
    for (const Case c : {Case{022, 0600}, Case{077, 0600}, Case{0277, 0400}}) {
        const mode_t old = umask(c.umask);
        auto path = storeCert(client.Cert, client.Key, Password);
        umask(old);
        ASSERT_TRUE(path.has_value()) << path.error().text;
        struct stat st {};
        ASSERT_EQ(stat(path->c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.want) << std::oct << c.umask;
        EXPECT_EQ(st.st_uid, geteuid());
        const std::string content = readFile(*path);
        dekInfos.push_back(content.substr(content.find("DEK-Info: "), 54));
        exchange::removeCredentialsFile(*path);
    }
    EXPECT_NE(dekInfos[0], dekInfos[1]);
    EXPECT_NE(dekInfos[1], dekInfos[2]);
}

TEST_F(StoreCertInDir, NineDigitsAndCollisionsLeaveExistingFilesAlone) {
    const Client client = makeClient();
    std::ofstream(dir + "/nfe000000007") << "keep";
    std::vector<std::uint32_t> script(12, 7); // 12 collisions, then a free name
    script.push_back(42);
    std::vector<bool> reseeds;
    auto digits = [&](bool reseed) {
        reseeds.push_back(reseed);
        return script[reseeds.size() - 1];
    };
    auto path = storeCertIn(dir, digits, client.Cert, client.Key, Password);
    ASSERT_TRUE(path.has_value()) << path.error().text;
    EXPECT_EQ(*path, dir + "/nfe000000042");
    EXPECT_EQ(readFile(dir + "/nfe000000007"), "keep");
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
    const Client client = makeClient();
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

    EXPECT_TRUE(entries().empty());
}

// A directory that others can write is refused unless it has the sticky bit: anyone could
// otherwise rename the file, or put a FIFO at its name, before libcurl reads it. Nothing is
// written (or swept) in a refused directory.
TEST_F(StoreCertInDir, SharedDirectoryWithoutStickyBitRefusedBeforeAnythingIsWritten) {
    const Client client = makeClient();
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
            EXPECT_EQ(entries(), std::vector<std::string>{"nfe000000009"});
        } else {
            ASSERT_TRUE(path.has_value()) << path.error().text;
            exchange::removeCredentialsFile(*path);
            EXPECT_TRUE(entries().empty());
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
    const Client client = makeClient();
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
        ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
        EXPECT_EQ(WTERMSIG(status), signal);
        EXPECT_TRUE(entries().empty());
    }
}

void noteSignal(int) {}

// While the file exists it is locked and the handler is in place, but for a signal found ignored
// (it ends nothing); the removal releases the lock and puts back the dispositions found.
TEST_F(StoreCertInDir, LockedWhileItExistsAndDispositionsPutBackAfter) {
    const Client client = makeClient();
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
    const int other = open(path->c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0) << "a live run's file must be locked";
    // Old enough to be a leftover, but locked: a sweep keeps it.
    const timespec old[2] = {{time(nullptr) - 600, 0}, {time(nullptr) - 600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path->c_str(), old, 0), 0);
    exchange::sweepLeftovers(dir);
    EXPECT_EQ(entries(), std::vector<std::string>{"nfe000000009"});

    exchange::removeCredentialsFile(*path);
    EXPECT_TRUE(entries().empty());
    EXPECT_EQ(handlers(), std::pair(&noteSignal, SIG_IGN));
    close(other);
    sigaction(SIGUSR1, &saved[0], nullptr);
    sigaction(SIGUSR2, &saved[1], nullptr);
}

// What a sweep removes and what it keeps. Only a regular file of this user named "nfe" and nine
// digits, unlocked and unmodified for a minute, goes; every row but the first is kept.
TEST_F(StoreCertInDir, SweepRemovesOnlyUnlockedStaleOwnFilesOfTheName) {
    const time_t now = time(nullptr);
    const time_t stale = now - 120;
    auto make = [&](const std::string &name) {
        fixtures::writeFile(dir + "/" + name, "x");
        return dir + "/" + name;
    };
    auto age = [](const std::string &path, time_t when) {
        const timespec times[2] = {{when, 0}, {when, 0}};
        return utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
    };
    struct Row {
        std::string Name;
        bool Removed;
    };
    std::vector<Row> rows;

    ASSERT_TRUE(age(make("nfe000000001"), stale));
    rows.push_back({"nfe000000001", true});
    make("nfe000000002"); // fresh: may be a run's that has not locked it yet
    rows.push_back({"nfe000000002", false});
    const std::string locked = make("nfe000000003");
    ASSERT_TRUE(age(locked, stale));
    const int holder = open(locked.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    rows.push_back({"nfe000000003", false});
    if (geteuid() == 0) {
        const std::string others = make("nfe000000004");
        ASSERT_EQ(chown(others.c_str(), 65534, 65534), 0);
        ASSERT_TRUE(age(others, stale));
        rows.push_back({"nfe000000004", false});
    }
    // A link of the name, to a stale file of this user: neither the link nor its target goes.
    ASSERT_TRUE(age(make("victim"), stale));
    rows.push_back({"victim", false});
    ASSERT_EQ(symlink((dir + "/victim").c_str(), (dir + "/nfe000000005").c_str()), 0);
    ASSERT_TRUE(age(dir + "/nfe000000005", stale));
    rows.push_back({"nfe000000005", false});
    ASSERT_EQ(mkdir((dir + "/nfe000000006").c_str(), 0700), 0);
    ASSERT_TRUE(age(dir + "/nfe000000006", stale));
    rows.push_back({"nfe000000006", false});
    ASSERT_EQ(mkfifo((dir + "/nfe000000007").c_str(), 0600), 0); // must not stall the sweep
    ASSERT_TRUE(age(dir + "/nfe000000007", stale));
    rows.push_back({"nfe000000007", false});
    for (const char *name : {"nfe12345678", "nfe1234567890", "nfeabcdefghi", "xnfe123456789",
                             "nfe12345678a", "NFE123456789", "nfe000000001.bak"}) {
        ASSERT_TRUE(age(make(name), stale));
        rows.push_back({name, false});
    }

    exchange::sweepLeftovers(dir);
    exchange::sweepLeftovers(dir + "/absent"); // nothing to read: nothing happens
    for (const Row &row : rows) {
        struct stat info {};
        const bool present = lstat((dir + "/" + row.Name).c_str(), &info) == 0;
        EXPECT_EQ(present, !row.Removed) << row.Name;
    }
    close(holder);
}

TEST_F(StoreCertInDir, StoringSweepsFirst) {
    const Client client = makeClient();
    const std::string leftover = fixtures::writeFile(dir + "/nfe000000001", "x");
    const timespec old[2] = {{time(nullptr) - 61, 0}, {time(nullptr) - 61, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, leftover.c_str(), old, 0), 0);
    auto path = storeCertIn(
        dir, [](bool) { return 2u; }, client.Cert, client.Key, Password);
    ASSERT_TRUE(path.has_value()) << path.error().text;
    EXPECT_EQ(entries(), std::vector<std::string>{"nfe000000002"});
    exchange::removeCredentialsFile(*path);
}

// The file gets its name only once it is written and locked: while it is written the directory
// shows nothing a sweep could take, whatever the clocks say. When it goes it is emptied first,
// so that a hard link to it keeps nothing.
TEST_F(StoreCertInDir, NamedOnlyWhenCompleteAndLockedEmptiedBeforeRemoval) {
    const Client client = makeClient();
    std::vector<std::string> whileWritten;
    auto path = storeCertIn(
        dir, [](bool) { return 3u; }, client.Cert, client.Key, Password,
        [&](const std::string &) { whileWritten = entries(); });
    ASSERT_TRUE(path.has_value()) << path.error().text;
    EXPECT_TRUE(whileWritten.empty());
    const std::string content = readFile(*path);
    EXPECT_TRUE(content.starts_with("-----BEGIN CERTIFICATE-----\n"));
    // A sweep that judged it stale at once still finds it locked.
    const timespec old[2] = {{time(nullptr) - 600, 0}, {time(nullptr) - 600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path->c_str(), old, 0), 0);
    exchange::sweepLeftovers(dir);
    EXPECT_EQ(readFile(*path), content);

    ASSERT_EQ(link(path->c_str(), (dir + "/kept").c_str()), 0);
    exchange::removeCredentialsFile(*path);
    EXPECT_EQ(entries(), std::vector<std::string>{"kept"});
    EXPECT_EQ(readFile(dir + "/kept"), "");
}

// A stale file of the name is emptied before the sweep removes it only when that is its one
// name. A file with a second name is not ours alone: a hard link from /tmp to another file of
// the same user (an engine's state file) loses its "nfe" name and nothing else.
TEST_F(StoreCertInDir, SweepEmptiesOnlyAFileWithOneName) {
    const timespec old[2] = {{time(nullptr) - 600, 0}, {time(nullptr) - 600, 0}};
    struct Row {
        const char *Name;
        const char *OtherName; // a second hard link, or none
        const char *Left;      // the content the file has after the sweep
    };
    const Row rows[] = {
        {"nfe000000021", nullptr, ""},
        {"nfe000000022", "state.dat", "engine state"},
        {"nfe000000023", "sub/also", "engine state"},
    };
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0700), 0);
    std::vector<int> held;
    for (const Row &row : rows) {
        const std::string path = fixtures::writeFile(dir + "/" + row.Name, "engine state");
        if (row.OtherName != nullptr) {
            ASSERT_EQ(link(path.c_str(), (dir + "/" + row.OtherName).c_str()), 0);
        }
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
        // Open without a lock: it keeps the file reachable after its names go, and stops
        // no sweep.
        held.push_back(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_GE(held.back(), 0);
    }
    exchange::sweepLeftovers(dir);
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row &row = rows[i];
        struct stat info {};
        EXPECT_NE(lstat((dir + "/" + row.Name).c_str(), &info), 0) << row.Name << " stayed";
        std::string left(64, '\0');
        const ssize_t n = pread(held[i], left.data(), left.size(), 0);
        ASSERT_GE(n, 0);
        left.resize(static_cast<std::size_t>(n));
        EXPECT_EQ(left, row.Left) << row.Name;
        if (row.OtherName != nullptr) {
            EXPECT_EQ(readFile(dir + "/" + row.OtherName), row.Left) << row.OtherName;
        }
        close(held[i]);
    }
}

// The sweep judges an entry by name (fstatat) before it opens anything: another user's entries
// (decoys) and files too young to be leftovers are never opened.
TEST_F(StoreCertInDir, SweepOpensNoEntryItWillNotRemove) {
    if (geteuid() != 0)
        GTEST_SKIP() << "another user's file needs root to make";
    const time_t stale = time(nullptr) - 120;
    const timespec old[2] = {{stale, 0}, {stale, 0}};
    const std::string decoy = fixtures::writeFile(dir + "/nfe000000011", "x");
    ASSERT_EQ(chown(decoy.c_str(), 65534, 65534), 0);
    ASSERT_EQ(utimensat(AT_FDCWD, decoy.c_str(), old, 0), 0);
    fixtures::writeFile(dir + "/nfe000000012", "young");
    const std::string leftover = fixtures::writeFile(dir + "/nfe000000013", "x");
    ASSERT_EQ(utimensat(AT_FDCWD, leftover.c_str(), old, 0), 0);

    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, dir.c_str(), IN_OPEN), 0);
    exchange::sweepLeftovers(dir);
    std::vector<std::string> opened;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = read(watch, buffer, sizeof buffer)) > 0;) {
        for (char *p = buffer; p < buffer + n;) {
            const auto *event = reinterpret_cast<const inotify_event *>(p);
            if (event->len > 0)
                opened.emplace_back(event->name);
            p += sizeof(inotify_event) + event->len;
        }
    }
    close(watch);
    EXPECT_EQ(opened, std::vector<std::string>{"nfe000000013"});
    std::vector<std::string> kept = entries();
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, (std::vector<std::string>{"nfe000000011", "nfe000000012"}));
}

TEST(PemBlock, Base64InLinesOf64) {
    struct Case {
        std::size_t bytes;
        std::vector<std::size_t> lineLengths;
    };
    const Case cases[] = {
        {1, {4}}, {47, {64}}, {48, {64}}, {49, {64, 4}}, {96, {64, 64}}, {100, {64, 64, 8}},
    };
    for (const Case &c : cases) {
        const std::vector<std::uint8_t> bytes(c.bytes, 0xA5);
        const std::vector<std::string> all = lines(pemBlock("X", {}, bytes));
        ASSERT_EQ(all.size(), c.lineLengths.size() + 2) << c.bytes;
        for (std::size_t i = 0; i < c.lineLengths.size(); ++i) {
            EXPECT_EQ(all[i + 1].size(), c.lineLengths[i]) << c.bytes;
        }
    }
    const std::vector<std::uint8_t> abc{'a', 'b', 'c', 'd'};
    EXPECT_EQ(pemBlock("L", {"H: 1", "G: 2"}, abc),
              "-----BEGIN L-----\nH: 1\nG: 2\n\nYWJjZA==\n-----END L-----\n");
}

} // namespace
