#include "exchange/credentials_file.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <random>

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "asn1/pem.h"
#include "common/file.h"
#include "common/owned.h"

namespace exchange {
namespace {

constexpr int MaxAttempts = 10000;
constexpr int CollisionsBeforeReseed = 10;
constexpr std::uint32_t DigitsRange = 1000000000; // nine decimal digits

// The key block's cipher, and its IV (which doubles as the key-derivation salt).
constexpr std::size_t IvLength = 16;
constexpr std::size_t KeyLength = 32;

std::uint64_t clockAndPidSeed() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const auto nanoseconds = static_cast<std::uint64_t>(now.tv_sec) * 1000000000u +
                             static_cast<std::uint64_t>(now.tv_nsec);
    return nanoseconds ^ static_cast<std::uint64_t>(getpid());
}

// The process's own generator: names only need to differ between simultaneous checks, the
// exclusive creation is what keeps an existing file safe.
std::uint32_t drawProcessDigits(bool reseed) {
    static std::mt19937_64 generator(clockAndPidSeed());
    if (reseed)
        generator.seed(clockAndPidSeed());
    return std::uniform_int_distribution<std::uint32_t>(0, DigitsRange - 1)(generator);
}

// Plaintext key material is wiped before its memory is returned.
struct Cleansed {
    std::vector<std::uint8_t> Bytes;
    ~Cleansed() {
        if (!Bytes.empty())
            OPENSSL_cleanse(Bytes.data(), Bytes.size());
    }
};

// The RSA key as a PKCS #1 RSAPrivateKey ("type-specific" structure), DER.
common::Result<void> encodePkcs1(EVP_PKEY *key, Cleansed &out) {
    common::Owned<OSSL_ENCODER_CTX, OSSL_ENCODER_CTX_free> ctx(
        OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "DER", "type-specific", nullptr));
    if (!ctx || OSSL_ENCODER_CTX_get_num_encoders(ctx.get()) == 0) {
        return common::fail("pem: cannot encode the private key as PKCS #1");
    }
    unsigned char *data = nullptr;
    std::size_t length = 0;
    if (OSSL_ENCODER_to_data(ctx.get(), &data, &length) != 1 || data == nullptr) {
        return common::fail("pem: cannot encode the private key as PKCS #1");
    }
    out.Bytes.assign(data, data + length);
    OPENSSL_clear_free(data, length);
    return {};
}

// The traditional PEM encryption: AES-256-CBC, key from MD5 over pass phrase and salt (one
// iteration, the salt being the IV's first 8 bytes), PKCS #7 padding.
common::Result<std::vector<std::uint8_t>> encryptKey(const Cleansed &plain,
                                                     std::string_view password,
                                                     const std::array<std::uint8_t, IvLength> &iv) {
    if (password.size() > INT_MAX || plain.Bytes.size() > INT_MAX - IvLength) {
        return common::fail("pem: cannot encrypt the private key");
    }
    std::array<unsigned char, KeyLength> key{};
    struct KeyWipe {
        std::array<unsigned char, KeyLength> &Key;
        ~KeyWipe() { OPENSSL_cleanse(Key.data(), Key.size()); }
    } wipe{key};
    if (EVP_BytesToKey(EVP_aes_256_cbc(), EVP_md5(), iv.data(),
                       reinterpret_cast<const unsigned char *>(password.data()),
                       static_cast<int>(password.size()), 1, key.data(),
                       nullptr) != static_cast<int>(KeyLength)) {
        return common::fail("pem: cannot derive the key encryption key");
    }
    common::EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    std::vector<std::uint8_t> out(plain.Bytes.size() + IvLength);
    int written = 0;
    int last = 0;
    if (!ctx ||
        EVP_EncryptInit_ex2(ctx.get(), EVP_aes_256_cbc(), key.data(), iv.data(), nullptr) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out.data(), &written, plain.Bytes.data(),
                          static_cast<int>(plain.Bytes.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &last) != 1) {
        return common::fail("pem: cannot encrypt the private key");
    }
    out.resize(static_cast<std::size_t>(written + last));
    return out;
}

// The whole file: the client certificate's block, those of its issuing chain, then the
// encrypted key block. libcurl sends every certificate of the file in the handshake.
common::Result<std::string> credentialsPem(const x509::Certificate &client,
                                           const pkcs12::PrivateKey &key, std::string_view password,
                                           IssuingChain chain) {
    if (!key.Key || EVP_PKEY_is_a(key.Key.get(), "RSA") != 1) {
        return common::fail("pem: the private key is not an RSA key");
    }
    Cleansed pkcs1;
    if (!key.Pkcs1.empty()) {
        pkcs1.Bytes = key.Pkcs1;
    } else {
        NFE_TRY(encodePkcs1(key.Key.get(), pkcs1));
    }
    std::array<std::uint8_t, IvLength> iv{};
    if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1) {
        return common::fail("pem: cannot draw random bytes for the key encryption");
    }
    NFE_ASSIGN_OR_RETURN(auto encrypted, encryptKey(pkcs1, password, iv));

    std::string dekInfo = "DEK-Info: AES-256-CBC,";
    std::array<char, 3> hex{};
    for (std::uint8_t b : iv) {
        std::snprintf(hex.data(), hex.size(), "%02X", b);
        dekInfo += hex.data();
    }
    std::string content = asn1::pemBlock("CERTIFICATE", {}, client.Raw);
    for (const x509::Certificate *issuer : chain)
        content += asn1::pemBlock("CERTIFICATE", {}, issuer->Raw);
    return content +
           asn1::pemBlock("RSA PRIVATE KEY", {"Proc-Type: 4,ENCRYPTED", dekInfo}, encrypted);
}

// The credentials file's path from its creation until its removal, for the signal handler
// below: a fixed buffer, because a handler may neither allocate nor take locks.
char pendingCredentialsFile[256];
// The descriptor the file was created with. It stays open, holding an exclusive flock on the
// file, until the file is removed: a lock that no one can take means a live run (see
// sweepLeftovers). The process's end closes it too, whichever way the process ends.
int pendingLock = -1;

// Every catchable signal whose default action ends the process. A monitoring system that gives
// up on a slow check ends it with a signal (SIGTERM, SIGKILL after it, or the plugin's own alarm;
// an operator may send anything), and a fault ends it with one: whichever it is, the file holding
// the client certificate and the encrypted key must not stay behind, and the process must still
// end as the signal would have had it, core-dumping signals included.
//
// SIGPIPE is among them: outside the transfer, nothing else would stop a SIGPIPE from ending the
// run with the file left. Inside curl_easy_perform libcurl sets SIGPIPE to "ignored" itself (its
// writes to a socket the peer closed must fail with EPIPE, not end the process) and puts our
// handler back afterwards, so there a SIGPIPE ends nothing, with or without us. SIGALRM: the
// threaded resolver of Debian's libcurl sets no alarm; a build with the synchronous one saves and
// restores its own SIGALRM handler around the look-up in the same way. The real-time signals
// end a process by default too; glibc keeps the two below SIGRTMIN for itself.
// SIGKILL and SIGSTOP cannot be caught; SIGCHLD, SIGCONT, SIGURG, SIGWINCH and the job-control
// stops end nothing.
constexpr std::array<int, 22> NamedEndingSignals{
    SIGHUP,  SIGINT,    SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,    SIGFPE,
    SIGUSR1, SIGSEGV,   SIGUSR2, SIGPIPE, SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU,
    SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSYS};

template <class Visit> void forEachEndingSignal(Visit visit) {
    for (const int signal : NamedEndingSignals)
        visit(signal);
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal)
        visit(signal);
}

} // namespace

void removePendingCredentialsFile() {
    // Emptied first: a hard link that someone made to it (fs.protected_hardlinks=0) keeps
    // nothing once the name is gone.
    if (pendingLock >= 0)
        (void)::ftruncate(pendingLock, 0);
    if (pendingCredentialsFile[0] != '\0')
        ::unlink(pendingCredentialsFile);
}

namespace {

extern "C" void removeCredentialsFileAndEnd(int signal) {
    removePendingCredentialsFile();
    // Back to the default action, delivered as soon as this handler returns (the signal is held
    // while it runs); a fault that is not re-raised recurs on return and ends the process then.
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

sigset_t endingSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    forEachEndingSignal([&set](int signal) { sigaddset(&set, signal); });
    return set;
}

// What the handler replaced, put back when the file is gone: the rest of the run, and a test or
// fuzzer that calls storeCertIn, keeps the dispositions it had (a sanitizer's fault reports).
// A signal found ignored is left so (nohup, a shell's background job): it ends nothing.
struct sigaction previousActions[NSIG];
bool replacedAction[NSIG];
bool removalArmed = false;

void armRemovalOnSignal() {
    if (removalArmed)
        return;
    struct sigaction action {};
    action.sa_handler = removeCredentialsFileAndEnd;
    action.sa_mask = endingSignalSet();
    forEachEndingSignal([&action](int signal) {
        struct sigaction &previous = previousActions[signal];
        replacedAction[signal] =
            sigaction(signal, nullptr, &previous) == 0 &&
            ((previous.sa_flags & SA_SIGINFO) != 0 || previous.sa_handler != SIG_IGN) &&
            sigaction(signal, &action, nullptr) == 0;
    });
    removalArmed = true;
}

void disarmRemovalOnSignal() {
    if (!removalArmed)
        return;
    forEachEndingSignal([](int signal) {
        if (replacedAction[signal])
            sigaction(signal, &previousActions[signal], nullptr);
    });
    removalArmed = false;
}

// The ending signals held back for the life of the object, delivered when it goes.
struct EndingSignalsHeld {
    sigset_t Previous{};
    EndingSignalsHeld() {
        const sigset_t set = endingSignalSet();
        sigprocmask(SIG_BLOCK, &set, &Previous);
    }
    EndingSignalsHeld(const EndingSignalsHeld &) = delete;
    EndingSignalsHeld &operator=(const EndingSignalsHeld &) = delete;
    ~EndingSignalsHeld() { sigprocmask(SIG_SETMASK, &Previous, nullptr); }
};

// A path that does not fit the buffer is not guarded; a /tmp path always fits.
void recordPending(const std::string &path) {
    if (path.size() >= sizeof pendingCredentialsFile)
        return;
    path.copy(pendingCredentialsFile, path.size());
    pendingCredentialsFile[path.size()] = '\0';
}

// ---------------------------------------------------------------------------------------------
// Leftovers. A check ended by SIGKILL (how Nagios and Naemon end an overdue check's process
// group) removes nothing; the next run of the same user removes what such runs left.

constexpr int SecondsBeforeLeftover = 60;
// How much of the directory one sweep reads (one system call's worth, some 0.1 ms on tmpfs), and
// how many entries of the name it judges (an fstatat each, and an open for its own stale files
// only).
constexpr std::size_t MaxEntriesRead = 1024;
constexpr std::size_t MaxEntriesJudged = 256;

// "nfe" and exactly nine decimal digits.
bool isCredentialsFileName(std::string_view name) {
    return name.size() == 12 && name.starts_with("nfe") &&
           std::all_of(name.begin() + 3, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A leftover: a regular file of this user, not modified for a minute. A run's file gets its
// name only once it is written and locked, so no age matters for safety; the minute only spares
// a file whose run is about to lock it in the exclusive-create fallback.
bool looksLeftover(const struct stat &info, std::time_t now) {
    return S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
           now - info.st_mtime >= SecondsBeforeLeftover;
}

// Removes the entry when it is a leftover whose lock no live run holds. A file with another name
// besides this one is not ours alone: a hard link anyone may have made to a file of this user
// (where fs.protected_hardlinks=0), an engine's state file for one. Only the name in the
// directory goes then; the file keeps every byte.
void removeIfLeftover(int directory, const char *name, std::time_t now) {
    // Judged by name first: another user's entry (a decoy) is never opened, and nothing but a
    // regular file is.
    struct stat named {};
    if (::fstatat(directory, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !looksLeftover(named, now))
        return;
    // O_NOFOLLOW: a link is never followed; O_NONBLOCK: should the name have become a FIFO
    // meanwhile, it does not stall the run. Judged again on what was opened.
    const int fd = ::openat(directory, name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;
    const common::FileDescriptor opened(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !looksLeftover(info, now))
        return;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        return;
    // Holding the lock, the file can no longer be taken by anyone else who keeps to it; but the
    // name may since have been removed by another sweep and taken by a new run's file: remove
    // the name only while it still leads to the file that is locked here.
    if (::fstatat(directory, name, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        named.st_dev != info.st_dev || named.st_ino != info.st_ino)
        return;
    // Emptied first, so that nothing of a leftover outlives its name; but only a file with this
    // one name, seen so by name and on the descriptor, the last look just before.
    struct stat last {};
    if (named.st_nlink == 1 && info.st_nlink == 1 && ::fstat(fd, &last) == 0 && last.st_nlink == 1)
        (void)::ftruncate(fd, 0);
    ::unlinkat(directory, name, 0);
}

} // namespace

void sweepLeftovers(const std::string &directory) {
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    const common::Owned<DIR, ::closedir> listing(::fdopendir(fd));
    if (!listing) {
        ::close(fd);
        return;
    }
    const std::time_t now = std::time(nullptr);
    // Bounded, whatever the directory holds: another user can fill /tmp with entries, or with
    // decoys of the name, to slow every check down. So a sweep reads a bounded share of the
    // listing, from a point drawn at random to the end and then from the beginning, and what
    // one run does not reach a later one may. The order of positions along a listing is the
    // file system's own (tmpfs may list newest first), so the second part only stops at the
    // budget: a directory that fits the budget is read whole, some entries perhaps twice.
    std::uint64_t range = std::uint64_t{1} << 63;
    struct statfs system {};
    struct stat self {};
    // On tmpfs positions count entries (some 20 bytes of the directory's size each), with gaps
    // where entries went; elsewhere they are hashes over the whole range.
    if (::fstatfs(fd, &system) == 0 && system.f_type == TMPFS_MAGIC && ::fstat(fd, &self) == 0)
        range = static_cast<std::uint64_t>(self.st_size) / 10 + 3;
    const long start = static_cast<long>(std::mt19937_64(clockAndPidSeed())() % range);
    std::size_t read = 0, judged = 0;
    const auto visit = [&] {
        for (;;) {
            if (read == MaxEntriesRead)
                return false;
            const dirent *entry = ::readdir(listing.get());
            if (entry == nullptr)
                return true;
            ++read;
            // The name alone rules out nearly every entry of a busy /tmp, with no system call.
            if (isCredentialsFileName(entry->d_name) &&
                (entry->d_type == DT_REG || entry->d_type == DT_UNKNOWN)) {
                removeIfLeftover(fd, entry->d_name, now);
                if (++judged >= MaxEntriesJudged)
                    return false;
            }
        }
    };
    ::seekdir(listing.get(), start);
    if (visit()) {
        ::rewinddir(listing.get());
        visit();
    }
}

namespace {

// Forgets the file: no signal removes it any more, and its lock goes.
void releasePending() {
    const EndingSignalsHeld held;
    pendingCredentialsFile[0] = '\0';
    if (pendingLock >= 0)
        ::close(pendingLock);
    pendingLock = -1;
    disarmRemovalOnSignal();
}

} // namespace

namespace {

// The next name to try: "nfe" and nine digits, drawn afresh; reseeded after too many collisions.
std::string drawPath(const std::string &directory, const NameDigits &digits, int collisions) {
    std::array<char, 16> name{};
    std::snprintf(name.data(), name.size(), "%09u",
                  static_cast<unsigned>(digits(collisions > CollisionsBeforeReseed) % DigitsRange));
    return directory + "/nfe" + name.data();
}

// Gives an unnamed file a name, never replacing anything (EEXIST when the name is taken).
bool linkUnnamed(int fd, const std::string &path) {
    char self[32];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    if (::linkat(AT_FDCWD, self, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0)
        return true;
    if (errno == EEXIST)
        return false;
    // Without /proc: the descriptor itself, which the kernel grants to privileged processes.
    return ::linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0;
}

// The file made unnamed (O_TMPFILE), locked and written, then linked at its name: no one, a
// sweep included, can ever see it named and unlocked or incomplete, whatever the clocks say.
// Returns its path, or nothing when the file system cannot make or link an unnamed file.
common::Result<std::optional<std::string>> makeUnnamed(const std::string &directory,
                                                       const NameDigits &digits,
                                                       std::string_view content,
                                                       const WhileWriting &whileWriting) {
    const int fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0)
        return std::nullopt;
    ::flock(fd, LOCK_EX | LOCK_NB); // nobody else can reach it: granted at once
    int collisions = 0;
    std::string path = drawPath(directory, digits, collisions);
    if (whileWriting)
        whileWriting(path);
    if (auto written = common::writeAll(fd, content); !written) {
        ::close(fd);
        return common::fail(common::describeInLowerCase({"write", path, written.error()}));
    }
    for (int attempt = 0; attempt < MaxAttempts; ++attempt) {
        if (attempt > 0)
            path = drawPath(directory, digits, collisions);
        bool linked = false;
        int error = 0;
        {
            // No signal may find the file named but not yet recorded for removal.
            const EndingSignalsHeld held;
            linked = linkUnnamed(fd, path);
            error = errno;
            if (linked) {
                pendingLock = fd;
                recordPending(path);
            }
        }
        if (linked)
            return path;
        if (error != EEXIST)
            break;
        ++collisions;
    }
    ::close(fd);
    if (collisions == MaxAttempts)
        return common::fail(common::describeInLowerCase({"open", path, EEXIST}));
    return std::nullopt;
}

// The file created by name, exclusively, then locked and written: for file systems without
// unnamed files.
common::Result<std::string> makeNamed(const std::string &directory, const NameDigits &digits,
                                      std::string_view content, const WhileWriting &whileWriting) {
    std::string path;
    int collisions = 0;
    for (int attempt = 0; attempt < MaxAttempts; ++attempt) {
        path = drawPath(directory, digits, collisions);
        int fd = -1;
        int error = 0;
        {
            // No signal may find the file created but not yet recorded, nor remove a file of
            // that name that is someone else's.
            const EndingSignalsHeld held;
            // O_EXCL: never open, truncate or follow anything that is already there.
            fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
            error = errno;
            if (fd >= 0) {
                // Nobody else has the new file open yet, so the lock is granted at once.
                ::flock(fd, LOCK_EX | LOCK_NB);
                pendingLock = fd;
                recordPending(path);
            }
        }
        if (fd < 0) {
            if (error != EEXIST)
                return common::fail(common::describeInLowerCase({"open", path, error}));
            ++collisions;
            continue;
        }
        if (whileWriting)
            whileWriting(path);
        if (auto written = common::writeAll(fd, content); !written) {
            removeCredentialsFile(path);
            return common::fail(common::describeInLowerCase({"write", path, written.error()}));
        }
        return path;
    }
    return common::fail(common::describeInLowerCase({"open", path, EEXIST}));
}

// The file made unnamed where the file system can, else by name.
common::Result<std::string> makeFile(const std::string &directory, const NameDigits &digits,
                                     std::string_view content, const WhileWriting &whileWriting) {
    NFE_ASSIGN_OR_RETURN(auto unnamed, makeUnnamed(directory, digits, content, whileWriting));
    if (unnamed)
        return std::move(*unnamed);
    return makeNamed(directory, digits, content, whileWriting);
}

} // namespace

common::Result<void> refuseSharedWithoutStickyBit(const std::string &directory) {
    struct stat info {};
    if (::stat(directory.c_str(), &info) != 0)
        return {}; // creating the file will say what is wrong
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0) {
        return common::fail(
            "Erro - o diretório " + directory +
            " pode ser escrito por outros usuários e não tem o sticky bit; o arquivo "
            "temporário com o certificado não foi criado");
    }
    return {};
}

common::Result<std::string> storeCertIn(const std::string &directory, const NameDigits &digits,
                                        const x509::Certificate &client,
                                        const pkcs12::PrivateKey &key, std::string_view password,
                                        const WhileWriting &whileWriting, IssuingChain chain) {
    // In a directory that others can write without the sticky bit, anyone may rename or
    // replace the file (a FIFO at its name stalls libcurl's reading) between its writing and
    // the transfer.
    NFE_TRY(refuseSharedWithoutStickyBit(directory));
    // Everything is encoded before the file exists, so only writing can fail after.
    NFE_ASSIGN_OR_RETURN(auto content, credentialsPem(client, key, password, chain));
    sweepLeftovers(directory);
    // Armed before the file exists, so that a signal while it is written removes it too.
    armRemovalOnSignal();
    auto path = makeFile(directory, digits, content, whileWriting);
    if (!path)
        disarmRemovalOnSignal();
    // The descriptor stays open, and the file locked, until removeCredentialsFile: what the
    // transfer reads is complete, and a closing on tmpfs or a local disk reports nothing that
    // the write did not.
    return path;
}

common::Result<std::string> storeCert(const x509::Certificate &client,
                                      const pkcs12::PrivateKey &key, std::string_view password,
                                      IssuingChain chain) {
    return storeCertIn("/tmp", drawProcessDigits, client, key, password, {}, chain);
}

void removeCredentialsFile(const std::string &path) {
    // Once only: after the first removal the name may already be another run's new file.
    if (pendingLock < 0)
        return;
    // Emptied first, so that a hard link to it keeps nothing. The name goes before the lock: no
    // moment where another run could take the file as a leftover while it is still this run's.
    (void)::ftruncate(pendingLock, 0);
    ::unlink(path.c_str());
    releasePending();
}

} // namespace exchange
