#include "exchange/credentials_file.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <optional>
#include <random>
#include <tuple>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/file.h"
#include "common/process.h"
#include "exchange/credentials_pem.h"
#include "exchange/leftovers.h"

namespace exchange {
namespace {

constexpr int MaxAttempts = 10000;
constexpr int CollisionsBeforeReseed = 10;
constexpr std::uint32_t DigitsRange = 1000000000; // nine decimal digits

// The process's own generator: names only need to differ between simultaneous checks, the
// exclusive creation is what keeps an existing file safe.
std::uint32_t drawProcessDigits(bool reseed) {
    static std::mt19937_64 generator(common::clockAndPidSeed());
    if (reseed)
        generator.seed(common::clockAndPidSeed());
    return std::uniform_int_distribution<std::uint32_t>(0, DigitsRange - 1)(generator);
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
        std::ignore = ::ftruncate(pendingLock, 0);
    if (pendingCredentialsFile[0] != '\0')
        ::unlink(pendingCredentialsFile);
    // Once: the name may be another run's file the next moment.
    pendingCredentialsFile[0] = '\0';
}

namespace {

struct sigaction previousActions[NSIG];
bool replacedAction[NSIG];

extern "C" void removeCredentialsFileAndEnd(int signal) {
    removePendingCredentialsFile();
    // Back to what was there before (the default action, the check's own ending on a fault, a
    // sanitizer's report), delivered as soon as this handler returns (the signal is held while
    // it runs); a fault that is not re-raised recurs on return and ends the process then.
    if (replacedAction[signal])
        sigaction(signal, &previousActions[signal], nullptr);
    else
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

// Forgets the file: no signal removes it any more, and its lock goes.
void releasePending() {
    const EndingSignalsHeld held;
    pendingCredentialsFile[0] = '\0';
    if (pendingLock >= 0)
        ::close(pendingLock);
    pendingLock = -1;
    disarmRemovalOnSignal();
}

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

// Owner-readable and -writable whatever the umask, set on the descriptor so that it is this very
// file: a umask that takes the owner's own bits (0277, 0777) would leave a file that libcurl
// cannot read, and the check would blame the certificate.
void makeOwnerReadWrite(int fd) {
    std::ignore = ::fchmod(fd, S_IRUSR | S_IWUSR);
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
    makeOwnerReadWrite(fd);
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
                makeOwnerReadWrite(fd);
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

CredentialsFile::CredentialsFile(std::string path) : Path(std::move(path)) {}

CredentialsFile::CredentialsFile(CredentialsFile &&other) noexcept
    : Path(std::exchange(other.Path, {})) {}

CredentialsFile::~CredentialsFile() {
    if (!Path.empty())
        removeCredentialsFile(Path);
}

common::Result<CredentialsFile> storeCertIn(const std::string &directory, const NameDigits &digits,
                                            const x509::Certificate &client,
                                            const pkcs12::PrivateKey &key,
                                            std::string_view password,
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
    auto path = makeFile(directory, digits, content.text(), whileWriting);
    if (!path) {
        disarmRemovalOnSignal();
        return std::unexpected(std::move(path).error());
    }
    // The descriptor stays open, and the file locked, until removeCredentialsFile: what the
    // transfer reads is complete, and a closing on tmpfs or a local disk reports nothing that
    // the write did not.
    return CredentialsFile(std::move(*path));
}

common::Result<CredentialsFile> storeCert(const x509::Certificate &client,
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
    std::ignore = ::ftruncate(pendingLock, 0);
    ::unlink(path.c_str());
    releasePending();
}

} // namespace exchange
