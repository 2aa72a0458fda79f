// Secrets wiped where they lie: the Secret type itself, then a run's steps (the password read
// from the command line, the environment or a file, the container decoded, the credentials file
// written and removed, the transfer configured) watched by an allocator hook that inspects every
// block this program frees, its own and OpenSSL's: none may still hold the password, its UTF-16
// form, the key's PKCS #1 encoding or the key's PEM text.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/x509.h>

#include "common/secret.h"
#include "exchange/credentials_file.h"
#include "exchange/transfer.h"
#include "fixtures/certs.h"
#include "fixtures/containers.h"
#include "fixtures/environment.h"
#include "pkcs12/container.h"
#include "pkcs12/pkcs12.h"
#include "plugin/password.h"
#include "status_check/options.h"
#include "x509/certificate.h"

namespace {

// --- the hook --------------------------------------------------------------------------------
// Every block carries its requested size in a header, so that exactly what was handed out is
// inspected, and is filled when handed out, so that nothing left over from before shows.

constexpr std::size_t Header = alignof(std::max_align_t);
constexpr std::size_t MaxNeedles = 8;

struct Needle {
    const std::uint8_t *Bytes = nullptr;
    std::size_t Size = 0;
    const char *What = "";
};

// Fixed storage: the hook may not allocate.
std::atomic<bool> watching{false};
std::array<Needle, MaxNeedles> needles;
std::size_t needleCount = 0;
std::array<const char *, 64> found;
std::atomic<std::size_t> foundCount{0};

void *allocateFilled(std::size_t size) {
    auto *block = static_cast<unsigned char *>(std::malloc(Header + size));
    if (block == nullptr)
        return nullptr;
    std::memcpy(block, &size, sizeof size);
    std::memset(block + Header, 0xA5, size);
    return block + Header;
}

void inspectAndFree(void *data) {
    if (data == nullptr)
        return;
    auto *block = static_cast<unsigned char *>(data) - Header;
    std::size_t size = 0;
    std::memcpy(&size, block, sizeof size);
    if (watching.load()) {
        const auto *begin = static_cast<const unsigned char *>(data);
        for (std::size_t i = 0; i < needleCount; ++i) {
            const Needle &needle = needles[i];
            if (std::search(begin, begin + size, needle.Bytes, needle.Bytes + needle.Size) !=
                begin + size) {
                const std::size_t at = foundCount.fetch_add(1);
                if (at < found.size())
                    found[at] = needle.What;
            }
        }
    }
    std::free(block);
}

void *reallocateFilled(void *data, std::size_t size) {
    void *grown = allocateFilled(size);
    if (grown == nullptr || data == nullptr)
        return grown;
    std::size_t old = 0;
    std::memcpy(&old, static_cast<unsigned char *>(data) - Header, sizeof old);
    std::memcpy(grown, data, std::min(old, size));
    inspectAndFree(data);
    return grown;
}

void *openSslMalloc(std::size_t size, const char *, int) {
    return allocateFilled(size);
}
void *openSslRealloc(void *data, std::size_t size, const char *, int) {
    return reallocateFilled(data, size);
}
void openSslFree(void *data, const char *, int) {
    inspectAndFree(data);
}

// OpenSSL's functions before OpenSSL allocates anything.
struct OpenSslHooked {
    OpenSslHooked() { CRYPTO_set_mem_functions(openSslMalloc, openSslRealloc, openSslFree); }
};
[[gnu::init_priority(101)]] const OpenSslHooked openSslHooked;

} // namespace

void *operator new(std::size_t size) {
    if (void *block = allocateFilled(size == 0 ? 1 : size))
        return block;
    throw std::bad_alloc();
}
void *operator new[](std::size_t size) {
    return ::operator new(size);
}
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
    return allocateFilled(size == 0 ? 1 : size);
}
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept {
    return allocateFilled(size == 0 ? 1 : size);
}
void operator delete(void *block) noexcept {
    inspectAndFree(block);
}
void operator delete[](void *block) noexcept {
    inspectAndFree(block);
}
void operator delete(void *block, std::size_t) noexcept {
    inspectAndFree(block);
}
void operator delete[](void *block, std::size_t) noexcept {
    inspectAndFree(block);
}

namespace {

// The blocks freed while it lives that held any of the needles, by what they held.
struct FreedMemoryWatch {
    explicit FreedMemoryWatch(const std::vector<Needle> &wanted) {
        needleCount = std::min(wanted.size(), MaxNeedles);
        std::copy_n(wanted.begin(), needleCount, needles.begin());
        foundCount = 0;
        watching = true;
    }
    ~FreedMemoryWatch() { watching = false; }
    std::vector<std::string> stop() {
        watching = false;
        std::vector<std::string> what(found.begin(),
                                      found.begin() + std::min(foundCount.load(), found.size()));
        return what;
    }
};

template <class Bytes> Needle needleOf(const Bytes &bytes, const char *what) {
    return {reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size(), what};
}

TEST(Secret, HoldsBytesAndCopiesOnlyByName) {
    static_assert(!std::is_copy_constructible_v<common::Secret>);
    static_assert(!std::is_copy_assignable_v<common::Secret>);
    common::Secret secret("abc");
    EXPECT_EQ(secret.text(), "abc");
    EXPECT_STREQ(secret.cString(), "abc");
    secret.append(std::string_view("def"));
    secret.push_back('g');
    EXPECT_EQ(secret.text(), "abcdefg");
    secret.resize(2);
    EXPECT_EQ(secret.text(), "ab");
    EXPECT_STREQ(secret.cString(), "ab");
    const common::Secret copy = secret.copy();
    common::Secret moved = std::move(secret);
    EXPECT_EQ(copy.text(), "ab");
    EXPECT_EQ(moved.text(), "ab");
    EXPECT_STREQ(common::Secret().cString(), "");
}

TEST(Secret, WipesWhatItGivesBackAndWhatItCutsOff) {
    const std::string text = "segredo-que-cresce";
    {
        const std::string front = text.substr(0, 12);
        FreedMemoryWatch watch({needleOf(front, "the secret's bytes")});
        common::Secret grown;
        for (char c : text)
            grown.push_back(static_cast<std::uint8_t>(c)); // grows through several blocks
        common::Secret moved = std::move(grown);
        moved = common::Secret(std::string_view("outro"));
        EXPECT_EQ(watch.stop(), std::vector<std::string>{});
    }
    common::Secret cut(text);
    const std::uint8_t *data = cut.data();
    cut.resize(3);
    EXPECT_EQ(std::string_view(reinterpret_cast<const char *>(data) + 3, text.size() - 3),
              std::string(text.size() - 3, '\0'));
}

struct Run {
    std::string password;
};

class RunSteps : public ::testing::TestWithParam<Run> {};

TEST_P(RunSteps, LeaveNoFreedBlockHoldingThePasswordOrTheKey) {
    const std::string password = GetParam().password;
    const fixtures::Made client = fixtures::makeCert();
    const fixtures::Bytes container =
        fixtures::makeContainer(client.Der, client.Key.get(), password);
    const auto parsed = x509::parseCertificate(client.Der);
    ASSERT_TRUE(parsed) << parsed.error().text;
    // What must not be left in freed memory.
    const auto utf16 = pkcs12::bmpString(password);
    ASSERT_TRUE(utf16);
    const std::string utf16Text(utf16->text().substr(0, utf16->size() - 2)); // no terminator
    std::string pkcs1(static_cast<std::size_t>(i2d_PrivateKey(client.Key.get(), nullptr)), '\0');
    auto *out = reinterpret_cast<unsigned char *>(pkcs1.data());
    i2d_PrivateKey(client.Key.get(), &out);
    const std::string keyBlock = "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED";

    const fixtures::TempDir dir;
    ASSERT_EQ(::chmod(dir.Path.c_str(), 0700), 0);
    const std::string passwordFile = fixtures::writeFile(dir / "password", password + "\n");
    const std::vector<std::string> commandLine = {"-certificate", "x.p12", "-password",
                                                  password,       "-uf",   "SP"};
    const std::vector<std::string_view> arguments(commandLine.begin(), commandLine.end());
    const exchange::NameDigits digits = [](bool) { return 42u; };
    // Put back afterwards; set and unset below with the C library's own functions, whose
    // memory is the environment's, not a freed block.
    const fixtures::EnvOverride variable("NFE_PASSWORD", std::nullopt);
    const fixtures::EnvOverride file("NFE_PASSWORD_FILE", std::nullopt);

    FreedMemoryWatch watch(
        {needleOf(password, "the password"), needleOf(utf16Text, "the password in UTF-16"),
         needleOf(pkcs1, "the key's PKCS #1 encoding"), needleOf(keyBlock, "the key's PEM text")});
    {
        auto options = status_check::parseOptions(arguments);
        ASSERT_TRUE(options);
        auto given = plugin::choosePassword(std::move(options->Password));
        ASSERT_TRUE(given);
        ::setenv("NFE_PASSWORD", password.c_str(), 1);
        auto fromVariable = plugin::choosePassword({});
        ASSERT_TRUE(fromVariable);
        ::unsetenv("NFE_PASSWORD");
        ::setenv("NFE_PASSWORD_FILE", passwordFile.c_str(), 1);
        auto fromFile = plugin::choosePassword({});
        ASSERT_TRUE(fromFile) << fromFile.error().text;
        ASSERT_EQ(fromFile->text(), password);

        auto decoded = pkcs12::decodeContainer(container, fromFile->text());
        ASSERT_TRUE(decoded) << decoded.error().text;
        std::string path;
        {
            auto stored =
                exchange::storeCertIn(dir.Path, digits, *parsed, decoded->Key, fromFile->text());
            ASSERT_TRUE(stored) << stored.error().text;
            path = stored->Path;
        }
        auto transfer = exchange::createTransfer();
        ASSERT_TRUE(transfer) << transfer.error().text;
        ASSERT_TRUE(exchange::configureTransfer(
            *transfer, {"https://localhost/", path, fromFile->text(), "<x/>", 0, 1, dir.Path}));
    }
    EXPECT_EQ(watch.stop(), std::vector<std::string>{});
}

// A password longer than a string keeps in itself, and one short enough to be kept there.
INSTANTIATE_TEST_SUITE_P(Passwords, RunSteps,
                         ::testing::Values(Run{"Senha-Muito-Secreta-2026!"}, Run{"Zq9#x7"}),
                         [](const auto &info) { return info.index == 0 ? "Long" : "Short"; });

} // namespace
