// Finding, reading and decoding credential containers: the two-place lookup on the real file
// system, ordinary containers written by OpenSSL (library and command), and odd ones assembled
// layer by layer to reach every refusal.
#include <gtest/gtest.h>

#include <cerrno>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include <sys/stat.h>
#include <unistd.h>

#include "common/file.h"

#include "fixtures/certs.h"
#include "fixtures/containers.h"
#include "fixtures/environment.h"
#include "pkcs12/container.h"
#include "pkcs12/pkcs12.h"
#include "plugin/container_file.h"
#include "x509/oids.h"

namespace fs = std::filesystem;
using pkcs12::decodeContainer;
using pkcs12::KeyKind;
namespace ids = x509::oid;
using namespace fixtures;

namespace {

// --- executableDirectory and getPkcs12Data ---

TEST(Dirname, IsTheDirectoryOfThisTestExecutable) {
    EXPECT_EQ(plugin::executableDirectory(),
              fs::canonical("/proc/self/exe").parent_path().string());
    EXPECT_EQ(plugin::executableDirectory(), fs::canonical(NFE_BINARY_DIR).string());
}

TEST(CleanPath, ResolvesElementsLexically) {
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"", "."},
        {"/", "/"},
        {"//usr///lib//", "/usr/lib"},
        {"/usr/./lib/.", "/usr/lib"},
        {"/usr/lib/../bin", "/usr/bin"},
        {"/..", "/"},
        {"/../../usr", "/usr"},
        {"a/b/../../..", ".."},
        {"../a/./../b", "../b"},
        {"a/..", "."},
    };
    for (const auto &c : cases)
        EXPECT_EQ(plugin::cleanPath(c.in), c.out) << '"' << c.in << '"';
}

void writeFile(const fs::path &path, const std::string &content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// A scratch working directory and a scratch area beside the executable, both removed afterwards.
class Lookup : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/nfe-lookup-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        work = pattern;
        besideRoot =
            fs::path(plugin::executableDirectory()) / ("lookup-" + work.filename().string());
        fs::create_directories(besideRoot);
        previous = fs::current_path();
        fs::current_path(work);
    }
    void TearDown() override {
        fs::current_path(previous);
        fs::remove_all(work);
        fs::remove_all(besideRoot);
        // A copy of the working directory's path below the executable, and its emptied parent.
        fs::remove_all(beside(work.string().substr(1)));
        std::error_code ignored;
        fs::remove(beside(work.parent_path().string().substr(1)), ignored);
    }
    // A relative name under the scratch area, valid in both places.
    std::string name(const std::string &leaf) const {
        return besideRoot.filename().string() + "/" + leaf;
    }
    fs::path beside(const std::string &relative) const {
        return fs::path(plugin::executableDirectory()) / relative;
    }
    fs::path work, besideRoot, previous;
};

std::string textOf(const asn1::Bytes &bytes) {
    return std::string(bytes.begin(), bytes.end());
}

TEST_F(Lookup, PrefersTheCopyBesideTheExecutable) {
    const std::string both = name("both.p12");
    writeFile(beside(both), "beside");
    writeFile(work / both, "cwd");
    const std::string cwdOnly = name("cwd.p12");
    writeFile(work / cwdOnly, "cwd only");
    const std::string emptyFile = name("empty.p12");
    writeFile(work / emptyFile, "");
    // A directory beside the executable is a failed first try like any other.
    const std::string dirBeside = name("dir.p12");
    fs::create_directories(beside(dirBeside));
    writeFile(work / dirBeside, "cwd file");

    struct Case {
        std::string name;
        std::string content;
    } cases[] = {
        {both, "beside"}, {cwdOnly, "cwd only"},   {"./" + cwdOnly, "cwd only"},
        {emptyFile, ""},  {dirBeside, "cwd file"},
    };
    for (const auto &c : cases) {
        auto data = plugin::getPkcs12Data(c.name);
        ASSERT_TRUE(data) << c.name << ": " << data.error().text;
        EXPECT_EQ(textOf(*data), c.content) << c.name;
    }
}

TEST_F(Lookup, TriesAnAbsoluteNameBelowTheExecutableFirst) {
    // "/x/y" is first read as executableDirectory() + "//x/y".
    const std::string shadowed = (work / "shadowed.p12").string();
    writeFile(work / "shadowed.p12", "real path");
    writeFile(beside(shadowed.substr(1)), "below executable");
    const std::string plain = (work / "plain.p12").string();
    writeFile(plain, "absolute");

    auto first = plugin::getPkcs12Data(shadowed);
    ASSERT_TRUE(first) << first.error().text;
    EXPECT_EQ(textOf(*first), "below executable");
    auto second = plugin::getPkcs12Data(plain);
    ASSERT_TRUE(second) << second.error().text;
    EXPECT_EQ(textOf(*second), "absolute");
}

TEST_F(Lookup, ReportsTheSecondAttemptWithTheNameAsGiven) {
    fs::create_directories(work / name("folder.p12"));
    writeFile(work / name("file.p12"), "x");
    const std::string missingAbsolute = (work / "nowhere.p12").string();
    struct Case {
        std::string name;
        std::string error;
    } cases[] = {
        {name("missing.p12"), "open " + name("missing.p12") + ": " + fixtures::systemText(ENOENT)},
        {missingAbsolute, "open " + missingAbsolute + ": " + fixtures::systemText(ENOENT)},
        {name("folder.p12"), "read " + name("folder.p12") + ": " + fixtures::systemText(EISDIR)},
        {name("missing/inner.p12"),
         "open " + name("missing/inner.p12") + ": " + fixtures::systemText(ENOENT)},
        {name("folder.p12/../file.p12/x"),
         "open " + name("folder.p12/../file.p12/x") + ": " + fixtures::systemText(ENOTDIR)},
    };
    for (const auto &c : cases) {
        auto data = plugin::getPkcs12Data(c.name);
        ASSERT_FALSE(data) << c.name;
        EXPECT_EQ(data.error().text, c.error);
    }
}

TEST_F(Lookup, ReportsPermissionDenied) {
    const std::string locked = name("locked.p12");
    writeFile(work / locked, "x");
    fs::permissions(work / locked, fs::perms::none);
    // The unprivileged user may enter the working directory but not read the file.
    fs::permissions(work, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    EXPECT_EQ(fixtures::asUnprivileged([&] {
                  auto data = plugin::getPkcs12Data(locked);
                  return data ? std::string("read") : data.error().text;
              }),
              "open " + locked + ": " + fixtures::systemText(EACCES));
}

// Only a regular file of at most 1 MiB is read, and what is not one ends the lookup at once:
// a FIFO would stall the run, a device or a huge file would exhaust it.
TEST_F(Lookup, RefusesWhatIsNoContainerFileAtOnce) {
    const std::string fifo = (work / "fifo.p12").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string sparse = (work / "sparse.p12").string();
    writeFile(sparse, "");
    fs::resize_file(sparse, std::uintmax_t{2} << 30);
    const std::string over = (work / "over.p12").string();
    writeFile(over, std::string(plugin::MaxContainerBytes + 1, '\0'));
    const std::string limit = (work / "limit.p12").string();
    writeFile(limit, std::string(plugin::MaxContainerBytes, '\0'));
    const std::string tooLarge = common::reasonInLowerCase(EFBIG);
    struct Case {
        std::string name;
        std::string error;
    } cases[] = {
        {fifo, "read " + fifo + ": a FIFO, not a regular file"},
        {"/dev/zero", "read /dev/zero: a character device, not a regular file"},
        {"/dev/urandom", "read /dev/urandom: a character device, not a regular file"},
        {work.string(), "read " + work.string() + ": " + common::reasonInLowerCase(EISDIR)},
        {sparse, "read " + sparse + ": " + tooLarge + ": 2147483648 bytes, at most 1048576"},
        {over, "read " + over + ": " + tooLarge + ": 1048577 bytes, at most 1048576"},
    };
    for (const auto &c : cases) {
        auto data = plugin::getPkcs12Data(c.name);
        ASSERT_FALSE(data) << c.name;
        EXPECT_EQ(data.error().text, c.error);
    }
    auto whole = plugin::getPkcs12Data(limit);
    ASSERT_TRUE(whole) << whole.error().text;
    EXPECT_EQ(whole->size(), plugin::MaxContainerBytes);
}

// --- decodeContainer ---

const std::string Password = "nfe-teste";

struct Material {
    Made Ca;
    Made Client;
    Bytes KeyPkcs8;
};

const Material &material() {
    static const Material m = [] {
        Material out;
        out.Ca = makeCa({{x509::oid::CommonName, "Test CA"}});
        CertSpec client;
        client.Subject = {{x509::oid::CommonName, "EMPRESA TESTE:12345678000195"}};
        client.IssuedBy = out.Ca.asIssuer();
        out.Client = makeCert(client);
        out.KeyPkcs8 = keyPkcs8(out.Client.Key.get());
        return out;
    }();
    return m;
}

void expectRawCertificates(const pkcs12::Credentials &decoded, const std::vector<Bytes> &expected,
                           const std::string &what) {
    ASSERT_EQ(decoded.Certificates.size(), expected.size()) << what;
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(decoded.Certificates[i].Raw, expected[i]) << what << ", certificate " << i;
}

TEST(DecodeContainer, ReadsOrdinaryLegacyContainers) {
    const auto &m = material();
    struct Case {
        const char *name;
        ContainerOptions options;
        std::string password;
    } cases[] = {
        {"RC2-40 certificates, triple-DES key",
         {Pbe::Rc2_40, Pbe::TripleDes, "SHA1", 2048},
         Password},
        {"triple-DES throughout", {Pbe::TripleDes, Pbe::TripleDes, "SHA1", 2000}, Password},
        {"one iteration", {Pbe::TripleDes, Pbe::TripleDes, "SHA1", 1}, Password},
        // Far beyond what exporters use (1 to 10,000), still below the cap.
        {"100,000 iterations", {Pbe::TripleDes, Pbe::TripleDes, "SHA1", 100000}, Password},
        {"non-ASCII password",
         {Pbe::Rc2_40, Pbe::TripleDes, "SHA1", 2048},
         "\xC5\x81\xC3\xB3\x64\xC5\xBA is in Poland"},
    };
    for (const auto &c : cases) {
        const Bytes container =
            makeContainer(m.Client.Der, m.Client.Key.get(), c.password, {}, c.options);
        auto decoded = decodeContainer(container, c.password);
        ASSERT_TRUE(decoded) << c.name << ": " << decoded.error().text;
        expectRawCertificates(*decoded, {m.Client.Der}, c.name);
        EXPECT_EQ(decoded->Key.Kind, KeyKind::Rsa) << c.name;
        EXPECT_EQ(EVP_PKEY_eq(decoded->Key.Key.get(), m.Client.Key.get()), 1) << c.name;
    }
}

TEST(DecodeContainer, KeepsTheCertificatesInContainerOrder) {
    const auto &m = material();
    const Made secondCa = makeCa({{x509::oid::CommonName, "Root"}});
    const Bytes chain =
        makeContainer(m.Client.Der, m.Client.Key.get(), Password, {m.Ca.Der, secondCa.Der});
    auto decoded = decodeContainer(chain, Password);
    ASSERT_TRUE(decoded) << decoded.error().text;
    expectRawCertificates(*decoded, {m.Client.Der, m.Ca.Der, secondCa.Der}, "chain");

    // The first item's bags come first, whichever kind of item holds them; a CA stored first
    // is taken as the client certificate; bags that are not certificates or shrouded keys
    // (plain key, CRL, secret), and bag attributes, are passed over.
    const Bytes attributes = set({seq({oid("1.2.840.113549.1.9.20"), set({bmp("friendly")})})});
    const Bytes layered = pfxOf(
        {encryptedItem({certBag(m.Ca.Der), keyBag(m.KeyPkcs8)}, Password, Pbe::TripleDes),
         dataItem({safeBag(pkcs12oid::CrlBag, seq({})),
                   safeBag("1.2.840.113549.1.12.10.1.5", seq({})),
                   safeBag(ids::CertBag,
                           seq({oid(ids::X509Certificate), explicitTag(0, octets(m.Client.Der))}),
                           attributes),
                   shroudedKeyBag(m.KeyPkcs8, Password)})},
        Password);
    decoded = decodeContainer(layered, Password);
    ASSERT_TRUE(decoded) << decoded.error().text;
    expectRawCertificates(*decoded, {m.Ca.Der, m.Client.Der}, "layered");
    EXPECT_EQ(EVP_PKEY_eq(decoded->Key.Key.get(), m.Client.Key.get()), 1);
}

TEST(DecodeContainer, ReadsAnEcKeyOnP256) {
    const Key key = ecKey();
    CertSpec wanted;
    wanted.Key = key.get();
    const Made cert = makeCert(wanted);
    auto decoded = decodeContainer(makeContainer(cert.Der, key.get(), Password), Password);
    ASSERT_TRUE(decoded) << decoded.error().text;
    EXPECT_EQ(decoded->Key.Kind, KeyKind::Ec);
    EXPECT_EQ(EVP_PKEY_eq(decoded->Key.Key.get(), key.get()), 1);
    expectRawCertificates(*decoded, {cert.Der}, "EC");
}

// The openssl command, as users export their certificates.
class OpensslCommand : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/nfe-p12-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        writeFile(dir / "cert.pem", certPem(material().Client.Der));
        writeFile(dir / "key.pem", keyPem(material().Client.Key.get()));
    }
    void TearDown() override { fs::remove_all(dir); }
    Bytes exportContainer(const std::string &extra) {
        const std::string command = "openssl pkcs12 -export " + extra + " -in " +
                                    (dir / "cert.pem").string() + " -inkey " +
                                    (dir / "key.pem").string() + " -passout pass:" + Password +
                                    " -out " + (dir / "out.p12").string() + " 2>/dev/null";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        std::ifstream in(dir / "out.p12", std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    fs::path dir;
};

TEST_F(OpensslCommand, LegacyExportDecodesAndModernDefaultIsRefused) {
    for (const char *extra : {"-legacy", "-legacy -descert"}) {
        auto decoded = decodeContainer(exportContainer(extra), Password);
        ASSERT_TRUE(decoded) << extra << ": " << decoded.error().text;
        expectRawCertificates(*decoded, {material().Client.Der}, extra);
        EXPECT_EQ(EVP_PKEY_eq(decoded->Key.Key.get(), material().Client.Key.get()), 1);
    }
    auto modern = decodeContainer(exportContainer(""), Password);
    ASSERT_FALSE(modern);
    EXPECT_EQ(modern.error().text, "pkcs12: unknown digest algorithm: 2.16.840.1.101.3.4.2.1");
}

struct RefusalCase {
    std::string name;
    Bytes container;
    std::string password;
    std::string error;
    bool prefixOnly = false;
};

std::vector<RefusalCase> refusals() {
    const auto &m = material();
    const Bytes &cert = m.Client.Der;
    const Bytes &pkcs8 = m.KeyPkcs8;
    const std::string &pw = Password;
    const std::string readError = "pkcs12: error reading P12 data: ";
    const Bytes good =
        pfxOf({encryptedItem({certBag(cert)}, pw), dataItem({shroudedKeyBag(pkcs8, pw)})}, pw);
    const Bytes goodItems =
        seq({encryptedItem({certBag(cert)}, pw), dataItem({shroudedKeyBag(pkcs8, pw)})});
    const Bytes keyItem = dataItem({shroudedKeyBag(pkcs8, pw)});
    const Bytes certItem = dataItem({certBag(cert)});
    const auto withItems = [&](const std::vector<Bytes> &items) { return pfxOf(items, pw); };
    const auto withBags = [&](const std::vector<Bytes> &bags) {
        return pfxOf({dataItem(bags), dataItem({})}, pw);
    };
    const Bytes salt = fromHex("0102030405060708");
    const Bytes tripleDes = pbeAlgorithm(ids::PbeSha1TripleDes, salt, 10);
    const Bytes badPadding =
        pbeEncrypt(Pbe::TripleDes, pw, salt, 10, fromHex("3000000000000000"), false);
    const Key k1(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "secp256k1"));
    const ContainerOptions pbes2Certs{Pbe::Aes128, Pbe::TripleDes, "SHA1", 2048};
    const ContainerOptions pbes2Key{Pbe::TripleDes, Pbe::Aes256, "SHA1", 2048};
    const ContainerOptions sha256Mac{Pbe::TripleDes, Pbe::TripleDes, "SHA256", 2048};
    const std::string pem = certPem(cert);
    MacOptions noMac, sha256, otherPassword;
    noMac.Digest = nullptr;
    sha256.Digest = "SHA256";
    otherPassword.Password = "outra";

    return {
        // Password and outer structure.
        {"password beyond UCS-2", bytesOf("no container at all"), "senha\xF0\x9F\x94\x91",
         "pkcs12: string contains characters that cannot be encoded in UCS-2"},
        {"password beyond UCS-2, good container", good, "\xF0\x9F\x94\x91",
         "pkcs12: string contains characters that cannot be encoded in UCS-2"},
        {"empty file", {}, pw, readError + asn1::TruncatedText},
        {"text file", bytesOf("senha=123\n"), pw, readError + asn1::TruncatedText},
        {"short text file", bytesOf("o\x01!"), pw,
         readError + "asn1: structure error: tags don't match (expected 0x30, found 0x6f)"},
        {"PEM file", bytesOf(pem), pw, readError, true},
        {"BER indefinite length", cat({{0x30, 0x80}, integer(3), {0x00, 0x00}}), pw,
         readError + "asn1: syntax error: indefinite length found (not DER)"},
        {"trailing byte", cat({good, {0x00}}), pw, readError + "pkcs12: trailing data found"},
        {"trailing container", cat({good, good}), pw, readError + "pkcs12: trailing data found"},
        {"damaged MAC structure",
         seq({integer(3), contentInfo(ids::Data, octets(goodItems)), seq({})}), pw,
         readError + asn1::TruncatedText},
        {"version 2", pfx(goodItems, pw, {}, 2), pw, "pkcs12: can only decode v3 PFX PDU's"},
        {"public-key integrity", seq({integer(3), contentInfo(pkcs12oid::SignedData, seq({}))}), pw,
         "pkcs12: only password-protected PFX is implemented"},
        {"authSafe not octets", seq({integer(3), contentInfo(ids::Data, goodItems)}), pw,
         "asn1: structure error: tags don't match (expected 0x04, found 0x30)"},
        {"authSafe octets and more",
         seq({integer(3), contentInfo(ids::Data, cat({octets(goodItems), null()}))}), pw,
         "pkcs12: trailing data found"},
        // Integrity.
        {"no MAC", pfx(goodItems, pw, noMac), pw, "pkcs12: no MAC in data"},
        {"SHA-256 MAC", pfx(goodItems, pw, sha256), pw,
         "pkcs12: unknown digest algorithm: 2.16.840.1.101.3.4.2.1"},
        {"SHA-256 MAC from OpenSSL, wrong password",
         makeContainer(cert, m.Client.Key.get(), pw, {}, sha256Mac), "wrong",
         "pkcs12: unknown digest algorithm: 2.16.840.1.101.3.4.2.1"},
        {"wrong password, RC2 certificates", makeContainer(cert, m.Client.Key.get(), pw), "wrong",
         "pkcs12: decryption password incorrect"},
        {"wrong password, PBES2 certificates",
         makeContainer(cert, m.Client.Key.get(), pw, {}, pbes2Certs), "wrong",
         "pkcs12: decryption password incorrect"},
        {"MAC under another password", pfx(goodItems, pw, otherPassword), pw,
         "pkcs12: decryption password incorrect"},
        // Authenticated safe and its items.
        {"authSafe not a sequence", pfx(null(), pw), pw,
         "asn1: structure error: tags don't match (expected 0x30, found 0x05)"},
        {"one item", withItems({keyItem}), pw,
         "pkcs12: expected exactly two items in the authenticated safe"},
        {"three items", withItems({certItem, keyItem, dataItem({})}), pw,
         "pkcs12: expected exactly two items in the authenticated safe"},
        // Every item is read as a ContentInfo before they are counted or looked into.
        {"three items, one unreadable", withItems({certItem, keyItem, seq({integer(1)})}), pw,
         "asn1: structure error: tags don't match (expected 0x06, found 0x02)"},
        {"unreadable item after an unsupported one",
         withItems({contentInfo(pkcs12oid::EnvelopedData, seq({})), seq({})}), pw,
         asn1::TruncatedText},
        {"data item not octets", withItems({contentInfo(ids::Data, seq({})), keyItem}), pw,
         "asn1: structure error: tags don't match (expected 0x04, found 0x30)"},
        {"data item without content", withItems({seq({oid(ids::Data)}), keyItem}), pw,
         asn1::TruncatedText},
        {"EncryptedData version 1", withItems({encryptedItemRaw(tripleDes, Bytes(16), 1), keyItem}),
         pw, "pkcs12: only version 0 of EncryptedData is supported"},
        {"EncryptedData not a sequence",
         withItems({contentInfo(ids::EncryptedData, octets(Bytes(8))), keyItem}), pw,
         "asn1: structure error: tags don't match (expected 0x30, found 0x04)"},
        {"enveloped item", withItems({contentInfo(pkcs12oid::EnvelopedData, seq({})), keyItem}), pw,
         "pkcs12: only data and encryptedData content types are supported in authenticated safe"},
        {"PBES2 certificates", makeContainer(cert, m.Client.Key.get(), pw, {}, pbes2Certs), pw,
         "pkcs12: algorithm 1.2.840.113549.1.5.13 is not supported"},
        {"PBE parameters missing",
         withItems({encryptedItemRaw(seq({oid(ids::PbeSha1TripleDes)}), Bytes(16)), keyItem}), pw,
         asn1::TruncatedText},
        {"empty encrypted data", withItems({encryptedItemRaw(tripleDes, {}), keyItem}), pw,
         "pkcs12: empty encrypted data"},
        {"encrypted data cut", withItems({encryptedItemRaw(tripleDes, Bytes(20)), keyItem}), pw,
         "pkcs12: input is not a multiple of the block size"},
        {"encrypted data badly padded",
         withItems({encryptedItemRaw(tripleDes, badPadding), keyItem}), pw,
         "pkcs12: decryption error, incorrect padding"},
        {"safe contents not a sequence",
         withItems({contentInfo(ids::Data, octets(null())), keyItem}), pw,
         "asn1: structure error: tags don't match (expected 0x30, found 0x05)"},
        {"bag without value", withBags({seq({oid(ids::CertBag)})}), pw, asn1::TruncatedText},
        // Certificate bags.
        {"cert bag not a sequence", withBags({safeBag(ids::CertBag, octets(cert))}), pw,
         "pkcs12: error decoding cert bag: asn1: structure error: tags don't match (expected "
         "0x30, found 0x04)"},
        {"SDSI certificate",
         withBags({safeBag(ids::CertBag,
                           seq({oid(pkcs12oid::SdsiCertificate), explicitTag(0, octets(cert))}))}),
         pw, "pkcs12: only X509 certificates are supported"},
        {"certificate unreadable", withBags({certBag(bytesOf("not a certificate"))}), pw,
         x509::parseCertificates(bytesOf("not a certificate")).error().text},
        {"two certificates in one bag", withBags({certBag(cat({cert, m.Ca.Der}))}), pw,
         "pkcs12: expected exactly one certificate in the certBag"},
        {"empty certificate bag", withBags({certBag({})}), pw,
         "pkcs12: expected exactly one certificate in the certBag"},
        // Key bags.
        {"two key bags",
         withItems({certItem, dataItem({shroudedKeyBag(pkcs8, pw), shroudedKeyBag(pkcs8, pw)})}),
         pw, "pkcs12: expected exactly one key bag"},
        {"shrouded key bag not a sequence",
         withItems({certItem, dataItem({safeBag(ids::ShroudedKeyBag, octets(pkcs8))})}), pw,
         "pkcs12: error decoding PKCS#8 shrouded key bag: asn1: structure error: tags don't match "
         "(expected 0x30, found 0x04)"},
        {"PBES2 key", makeContainer(cert, m.Client.Key.get(), pw, {}, pbes2Key), pw,
         "pkcs12: error decrypting PKCS#8 shrouded key bag: pkcs12: algorithm "
         "1.2.840.113549.1.5.13 is not supported"},
        {"key badly padded",
         withItems({certItem, dataItem({shroudedKeyBagRaw(tripleDes, badPadding)})}), pw,
         "pkcs12: error decrypting PKCS#8 shrouded key bag: pkcs12: decryption error, incorrect "
         "padding"},
        {"key followed by more",
         withItems({certItem, dataItem({shroudedKeyBag(cat({pkcs8, null()}), pw)})}), pw,
         "pkcs12: error unmarshaling decrypted private key: asn1: syntax error: trailing data"},
        {"Ed25519 key",
         withItems({certItem, dataItem({shroudedKeyBag(keyPkcs8(ed25519Key().get()), pw)})}), pw,
         "pkcs12: error parsing PKCS#8 private key: x509: PKCS#8 wrapping contained private key "
         "with unknown algorithm: 1.3.101.112"},
        {"secp256k1 key", withItems({certItem, dataItem({shroudedKeyBag(keyPkcs8(k1.get()), pw)})}),
         pw,
         "pkcs12: error parsing PKCS#8 private key: x509: failed to parse EC private key embedded "
         "in PKCS#8: x509: unknown elliptic curve"},
        {"RSA key damaged",
         withItems({certItem, dataItem({shroudedKeyBag(
                                  seq({integer(0), seq({oid("1.2.840.113549.1.1.1"), null()}),
                                       octets(null())}),
                                  pw)})}),
         pw,
         "pkcs12: error parsing PKCS#8 private key: x509: failed to parse RSA private key embedded "
         "in PKCS#8: asn1: structure error: tags don't match (expected 0x30, found 0x05)"},
        // What must be there.
        {"key only", withItems({keyItem, dataItem({})}), pw, "pkcs12: certificate missing"},
        {"nothing", withItems({dataItem({}), dataItem({})}), pw, "pkcs12: certificate missing"},
        {"plain key bag only", withItems({certItem, dataItem({keyBag(pkcs8)})}), pw,
         "pkcs12: private key missing"},
        // OpenSSL stores certificates without a key in a single item.
        {"certificates only, from OpenSSL", makeContainer(cert, nullptr, pw, {m.Ca.Der}), pw,
         "pkcs12: expected exactly two items in the authenticated safe"},
        // Key derivation is bounded: a count above the cap is refused before any derivation
        // (2^40 rounds would keep a core busy for days), for the MAC and for either kind of
        // encrypted part.
        {"MAC with 2^40 iterations",
         seq({integer(3), contentInfo(ids::Data, octets(goodItems)),
              seq({seq({seq({oid(ids::Sha1), null()}), octets(Bytes(20, 0))}), octets(salt),
                   integer(std::int64_t{1} << 40)})}),
         pw, "pkcs12: iteration count 1099511627776 is above the limit of 300000"},
        {"MAC one iteration above the cap",
         seq({integer(3), contentInfo(ids::Data, octets(goodItems)),
              seq({seq({seq({oid(ids::Sha1), null()}), octets(Bytes(20, 0))}), octets(salt),
                   integer(pkcs12::MaxIterations + 1)})}),
         pw, "pkcs12: iteration count 300001 is above the limit of 300000"},
        {"certificates encrypted with 2^40 iterations",
         withItems(
             {encryptedItemRaw(pbeAlgorithm(ids::PbeSha1TripleDes, salt, std::int64_t{1} << 40),
                               Bytes(8, 0)),
              keyItem}),
         pw, "pkcs12: iteration count 1099511627776 is above the limit of 300000"},
        {"key encrypted with 2^40 iterations",
         withItems({certItem, dataItem({shroudedKeyBagRaw(
                                  pbeAlgorithm(ids::PbeSha1Rc2_40, salt, std::int64_t{1} << 40),
                                  Bytes(8, 0))})}),
         pw,
         "pkcs12: error decrypting PKCS#8 shrouded key bag: pkcs12: iteration count "
         "1099511627776 is above the limit of 300000"},
    };
}

TEST(DecodeContainer, RefusesWithTheFixedMessages) {
    for (const auto &c : refusals()) {
        auto decoded = decodeContainer(c.container, c.password);
        ASSERT_FALSE(decoded) << c.name;
        if (c.prefixOnly)
            EXPECT_TRUE(decoded.error().text.starts_with(c.error))
                << c.name << ": " << decoded.error().text;
        else
            EXPECT_EQ(decoded.error().text, c.error) << c.name;
    }
}

} // namespace
