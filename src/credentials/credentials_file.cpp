#include "credentials/credentials_file.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>

#include <fcntl.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "common/file.h"
#include "common/owned.h"
#include "credentials/pem.h"

namespace credentials {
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
Result<void> encodePkcs1(EVP_PKEY *key, Cleansed &out) {
    Owned<OSSL_ENCODER_CTX, OSSL_ENCODER_CTX_free> ctx(
        OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "DER", "type-specific", nullptr));
    if (!ctx || OSSL_ENCODER_CTX_get_num_encoders(ctx.get()) == 0) {
        return fail("pem: cannot encode the private key as PKCS #1");
    }
    unsigned char *data = nullptr;
    std::size_t length = 0;
    if (OSSL_ENCODER_to_data(ctx.get(), &data, &length) != 1 || data == nullptr) {
        return fail("pem: cannot encode the private key as PKCS #1");
    }
    out.Bytes.assign(data, data + length);
    OPENSSL_clear_free(data, length);
    return {};
}

// The traditional PEM encryption: AES-256-CBC, key from MD5 over pass phrase and salt (one
// iteration, the salt being the IV's first 8 bytes), PKCS #7 padding.
Result<std::vector<std::uint8_t>> encryptKey(const Cleansed &plain, std::string_view password,
                                             const std::array<std::uint8_t, IvLength> &iv) {
    if (password.size() > INT_MAX || plain.Bytes.size() > INT_MAX - IvLength) {
        return fail("pem: cannot encrypt the private key");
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
        return fail("pem: cannot derive the key encryption key");
    }
    EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    std::vector<std::uint8_t> out(plain.Bytes.size() + IvLength);
    int written = 0;
    int last = 0;
    if (!ctx ||
        EVP_EncryptInit_ex2(ctx.get(), EVP_aes_256_cbc(), key.data(), iv.data(), nullptr) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out.data(), &written, plain.Bytes.data(),
                          static_cast<int>(plain.Bytes.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &last) != 1) {
        return fail("pem: cannot encrypt the private key");
    }
    out.resize(static_cast<std::size_t>(written + last));
    return out;
}

// The whole file: certificate block, then the encrypted key block.
Result<std::string> credentialsPem(const Certificate &client, const PrivateKey &key,
                                   std::string_view password) {
    if (!key.Key || EVP_PKEY_is_a(key.Key.get(), "RSA") != 1) {
        return fail("pem: the private key is not an RSA key");
    }
    Cleansed pkcs1;
    if (!key.Pkcs1.empty()) {
        pkcs1.Bytes = key.Pkcs1;
    } else {
        NFE_TRY(encodePkcs1(key.Key.get(), pkcs1));
    }
    std::array<std::uint8_t, IvLength> iv{};
    if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1) {
        return fail("pem: cannot draw random bytes for the key encryption");
    }
    NFE_ASSIGN_OR_RETURN(auto encrypted, encryptKey(pkcs1, password, iv));

    std::string dekInfo = "DEK-Info: AES-256-CBC,";
    std::array<char, 3> hex{};
    for (std::uint8_t b : iv) {
        std::snprintf(hex.data(), hex.size(), "%02X", b);
        dekInfo += hex.data();
    }
    return pem::pemBlock("CERTIFICATE", {}, client.Raw) +
           pem::pemBlock("RSA PRIVATE KEY", {"Proc-Type: 4,ENCRYPTED", dekInfo}, encrypted);
}

// The credentials file's path from its creation until its removal, for the signal handler
// below: a fixed buffer, because a handler may neither allocate nor take locks.
char pendingCredentialsFile[256];

// A monitoring system that gives up on a slow check ends it with a signal (SIGTERM, or the
// plugin's own alarm). The file holding the client certificate and the encrypted key must not
// stay behind then: remove it, then let the signal end the process as it would have.
extern "C" void removeCredentialsFileAndEnd(int signal) {
    if (pendingCredentialsFile[0] != '\0')
        ::unlink(pendingCredentialsFile);
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

constexpr std::array<int, 4> EndingSignals{SIGHUP, SIGINT, SIGTERM, SIGALRM};

sigset_t endingSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : EndingSignals)
        sigaddset(&set, signal);
    return set;
}

void armRemovalOnSignal() {
    struct sigaction action {};
    action.sa_handler = removeCredentialsFileAndEnd;
    action.sa_mask = endingSignalSet();
    for (const int signal : EndingSignals)
        sigaction(signal, &action, nullptr);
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

} // namespace

Result<std::string> storeCertIn(const std::string &directory, const NameDigits &digits,
                                const Certificate &client, const PrivateKey &key,
                                std::string_view password, const WhileWriting &whileWriting) {
    // Everything is encoded before the file exists, so only writing and closing can fail after.
    NFE_ASSIGN_OR_RETURN(auto content, credentialsPem(client, key, password));
    // Armed before the file exists, so that a signal while it is written removes it too.
    armRemovalOnSignal();

    std::string path;
    int collisions = 0;
    for (int attempt = 0; attempt < MaxAttempts; ++attempt) {
        std::array<char, 16> name{};
        std::snprintf(
            name.data(), name.size(), "%09u",
            static_cast<unsigned>(digits(collisions > CollisionsBeforeReseed) % DigitsRange));
        path = directory + "/nfe" + name.data();
        int fd = -1;
        int error = 0;
        {
            // No signal may find the file created but not yet recorded, nor remove a file of
            // that name that is someone else's.
            const EndingSignalsHeld held;
            // O_EXCL: never open, truncate or follow anything that is already there.
            fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
            error = errno;
            if (fd >= 0)
                recordPending(path);
        }
        if (fd < 0) {
            if (error != EEXIST)
                return fail(files::describe({"open", path, error}));
            ++collisions;
            continue;
        }
        if (whileWriting)
            whileWriting(path);
        if (auto written = files::writeAll(fd, content); !written) {
            ::close(fd);
            removeCredentialsFile(path);
            return fail(files::describe({"write", path, written.error()}));
        }
        if (::close(fd) != 0) {
            error = errno;
            removeCredentialsFile(path);
            return fail(files::describe({"close", path, error}));
        }
        return path;
    }
    return fail(files::describe({"open", path, EEXIST}));
}

Result<std::string> storeCert(const Certificate &client, const PrivateKey &key,
                              std::string_view password) {
    return storeCertIn("/tmp", drawProcessDigits, client, key, password);
}

void removeCredentialsFile(const std::string &path) {
    ::unlink(path.c_str());
    pendingCredentialsFile[0] = '\0';
}

} // namespace credentials
