/*
 * Checks how certificate blocks are found in PEM text and how a trust store is loaded from a
 * bundle file and directories of such files. The tests make certificates with known DER, write
 * them to temporary paths, load the store and compare encodings() with the expected list, so order
 * and duplicates count as well as content. Store points SSL_CERT_FILE and SSL_CERT_DIR at those
 * paths; other tests pass paths directly or use the default locations. Parsing is put off by the
 * loader, so several cases mix in a block that decodes but does not parse. The rest cover failure
 * texts, permissions and a private mount namespace.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "asn1/pem.h"
#include "fixtures/certs.h"
#include "fixtures/der_writer.h"
#include "fixtures/environment.h"
#include "trust/trust_store.h"
#include "x509/oids.h"

using namespace fixtures;
using trust::LoadFailureText;
using trust::TrustStore;
using x509::Certificate;
namespace ids = x509::oid;

namespace {

// Throws when the DER does not parse, which ends the test with the parser's text instead of
// reading an empty result.
Certificate parsed(const Bytes &der) {
    auto certificate = x509::parseCertificate(der);
    if (!certificate)
        throw std::runtime_error(certificate.error().text);
    return *certificate;
}

Made authority(const std::string &name) {
    // A new key for each call, so authorities differ in key as well as name. CertSpec takes the
    // raw pointer, so key has to live until makeCert has signed.
    const Key key = ecKey();
    CertSpec wanted;
    wanted.Subject = {{ids::CommonName, name}};
    wanted.Key = key.get();
    wanted.IsCA = true;
    return makeCert(wanted);
}

// The DER of the certificate blocks forEachCertificateBlock finds, in file order.
std::vector<Bytes> certificateBlocks(std::string_view text) {
    std::vector<Bytes> blocks;
    std::string scratch;
    Bytes der;
    asn1::forEachCertificateBlock(text, scratch, der, [&](asn1::View block, std::string_view) {
        // The block is a view, so its bytes are copied; the result then does not depend on der,
        // the buffer handed to the scanner.
        blocks.emplace_back(block.begin(), block.end());
    });
    return blocks;
}

// Keeps the store's order, so comparing with a list checks the sequence in which certificates were
// kept too.
std::vector<Bytes> encodings(const TrustStore &store) {
    std::vector<Bytes> out;
    for (const auto &stored : store.Certificates)
        out.push_back(trust::encodingOf(stored));
    return out;
}

// "-----BEGIN type-----", the Base64 lines, "-----END type-----", as PEM writers do.
std::string block(const std::string &type, const std::string &base64,
                  const std::string &eol = "\n") {
    std::string text = "-----BEGIN " + type + "-----" + eol;
    // Lines of 64 characters with the rest on the last: 70 characters give lines of 64 and 6, and
    // empty Base64 gives no line at all.
    for (std::size_t at = 0; at < base64.size(); at += 64)
        text += base64.substr(at, 64) + eol;
    return text + "-----END " + type + "-----" + eol;
}

TEST(CertificateBlocks, ScansPemLikeTheStoreFilesAreWritten) {
    const Bytes a = bytesOf("first certificate bytes"), b = bytesOf("second");
    // The Base64 of a and b. The 23 bytes of a need one "=" to fill 32 characters; the 6 bytes of
    // b fill 8 without padding, so the cases cover both endings.
    const std::string aText = "Zmlyc3QgY2VydGlmaWNhdGUgYnl0ZXM=", bText = "c2Vjb25k";
    struct Case {
        const char *Name;
        std::string Pem;
        std::vector<Bytes> Expected;
    };
    // Most unusable blocks are followed by a good one, to show that a bad block costs nothing but
    // itself. A new begin line inside an open block starts over there. In the last row {{}} means
    // one block of zero bytes, which is different from {}, no block.
    const Case cases[] = {
        {"two blocks with text around",
         "# bundle\n" + block("CERTIFICATE", aText) + "note\n" + block("CERTIFICATE", bText) +
             "trailer",
         {a, b}},
        {"CRLF line ends and trailing blanks",
         "-----BEGIN CERTIFICATE-----  \r\nZmlyc3QgY2VydGlm \r\n\taWNhdGUgYnl0ZXM=\r\n"
         "-----END CERTIFICATE-----\r\n",
         {a}},
        {"no line break at the end",
         "-----BEGIN CERTIFICATE-----\nc2Vjb25k\n-----END CERTIFICATE-----",
         {b}},
        {"headers make a block unusable",
         "-----BEGIN CERTIFICATE-----\nProc-Type: 4,ENCRYPTED\n\n" + aText +
             "\n-----END CERTIFICATE-----\n" + block("CERTIFICATE", bText),
         {b}},
        {"other block types",
         block("TRUSTED CERTIFICATE", aText) + block("X509 CRL", aText) +
             block("CERTIFICATE", bText),
         {b}},
        {"begin line inside a line", "x" + block("CERTIFICATE", aText), {}},
        {"end line of another type",
         "-----BEGIN CERTIFICATE-----\n" + aText + "\n-----END X509 CRL-----\n" +
             block("CERTIFICATE", bText),
         {b}},
        {"end line with more after it",
         "-----BEGIN CERTIFICATE-----\n" + aText + "\n-----END CERTIFICATE----- x\n",
         {}},
        {"a block without end swallows nothing",
         "-----BEGIN CERTIFICATE-----\n" + aText + "\n" + block("CERTIFICATE", bText),
         {b}},
        {"broken Base64", block("CERTIFICATE", "c2Vjb2*k") + block("CERTIFICATE", bText), {b}},
        {"padding before the end", block("CERTIFICATE", "c2Vj=b25k"), {}},
        {"missing padding", block("CERTIFICATE", "c2Vjb25kIQ"), {}},
        {"empty block", "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n", {{}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(certificateBlocks(c.Pem), c.Expected);
        // Told which texts it decoded before, the scanner meets the same blocks in the same
        // order and decodes none of them again.
        std::vector<std::string_view> visited, known;
        // scratch and der serve both scans below, so the second one starts with whatever the first
        // left in them.
        std::string scratch;
        Bytes der;
        asn1::forEachCertificateBlock(c.Pem, scratch, der, [&](asn1::View, std::string_view text) {
            // The texts are kept as views after the callback returns, so they must point at memory
            // that outlives the scan.
            visited.push_back(text);
        });
        // The last argument is asked about a block's text before it is decoded; true skips the
        // block, so the block callback must not run for a text already met.
        asn1::forEachCertificateBlock(
            c.Pem, scratch, der, [&](asn1::View, std::string_view) { ADD_FAILURE(); },
            [&](std::string_view text) {
                // Compares content. A text that failed to decode in the first scan is not in
                // visited, so it gets false here and is not counted as known.
                const bool met = std::ranges::find(visited, text) != visited.end();
                if (met)
                    known.push_back(text);
                return met;
            });
        // Equal lists mean the same blocks in the same order, with a repeated text counted as
        // often as it occurs.
        EXPECT_EQ(known, visited);
    }
}

// A trust-store location, set up in a test's own directory.
struct Store {
    // Must stay the first member: Bundle and Certs are built from it, and members are initialised
    // in the order they are declared.
    TempDir Dir;
    std::string Bundle = Dir / "bundle.pem";
    std::string Certs = Dir / "certs";
    // Creates the directory but not the bundle; each test writes what it needs. Mode 0755 lets
    // another user reach both paths, so refusals in the permission tests come from the modes those
    // tests set.
    Store() {
        ::chmod(Dir.Path.c_str(), 0755);
        ::mkdir(Certs.c_str(), 0755);
    }
    common::Result<TrustStore> load() const {
        // Both overrides are named so that they last until the load has returned; unnamed
        // temporaries would be gone before it starts.
        const EnvOverride file("SSL_CERT_FILE", Bundle);
        const EnvOverride dir("SSL_CERT_DIR", Certs);
        return trust::loadTrustStore();
    }
};

// Turns success and failure into one string, such as "loaded 1", so one comparison covers both and
// the result is easy to hand back from asUnprivileged.
std::string loadOutcome(const Store &store) {
    const auto loaded = store.load();
    if (!loaded)
        return loaded.error().text;
    return "loaded " + std::to_string(loaded->Certificates.size());
}

TEST(LoadTrustStore, BundleThenDirectoryInNameOrder) {
    const Made a = authority("A"), b = authority("B"), c = authority("C"), d = authority("D"),
               e = authority("E"), f = authority("F");
    const Store store;
    // A stands in the bundle twice and must be kept once, at its first place.
    writeFile(store.Bundle, pemOf({a.Der, b.Der, a.Der}));
    writeFile(store.Certs + "/c.pem", pemOf({c.Der}));
    writeFile(store.Certs + "/b.pem", pemOf({b.Der}));
    writeFile(store.Dir / "elsewhere.pem", pemOf({e.Der}));
    // A relative link inside the directory: C can be reached under two names and is still kept
    // once.
    ASSERT_EQ(::symlink("c.pem", (store.Certs + "/0a1b2c3d.0").c_str()), 0);
    // A link that leads out of the directory is followed, which is how E gets into the result.
    ASSERT_EQ(::symlink((store.Dir / "elsewhere.pem").c_str(), (store.Certs + "/z.pem").c_str()),
              0);
    // A link to nothing must not make the load fail.
    ASSERT_EQ(::symlink((store.Dir / "missing.pem").c_str(), (store.Certs + "/dangling").c_str()),
              0);
    // Leads back to the bundle, so it adds no certificate.
    ASSERT_EQ(::symlink(store.Bundle.c_str(), (store.Certs + "/bundle.crt").c_str()), 0);
    // Subdirectories are not entered, so D must be missing from the result.
    ASSERT_EQ(::mkdir((store.Certs + "/sub").c_str(), 0755), 0);
    writeFile(store.Certs + "/sub/d.pem", pemOf({d.Der}));
    // Opening a FIFO for reading waits for a writer, and none comes here; a loader that treated it
    // as a file would hang.
    ASSERT_EQ(::mkfifo((store.Certs + "/pipe").c_str(), 0644), 0);
    writeFile(store.Certs + "/notes.txt", "not a certificate\n");
    // Reading /dev/zero never reaches an end, so this entry has to be passed over as well,
    // although it is found through a link.
    ASSERT_EQ(::symlink("/dev/zero", (store.Certs + "/endless").c_str()), 0);
    // F starts after more than 40000 bytes of filler, so the whole file has to be read. The file
    // is written after the z.pem link, yet F comes before E in the result: names decide, not the
    // order of creation.
    writeFile(store.Certs + "/large.pem", std::string(40000, '#') + "\n" + pemOf({f.Der}));

    const auto loaded = store.load();
    ASSERT_TRUE(loaded) << loaded.error().text;
    EXPECT_EQ(encodings(*loaded), (std::vector<Bytes>{a.Der, b.Der, c.Der, f.Der, e.Der}));
}

// A malformed validity period is found only by the full parse, which the loader puts off.
Made unparsable(const std::string &name, EVP_PKEY *key) {
    CertSpec wanted;
    wanted.Subject = {{ids::CommonName, name}};
    // The key comes from the caller, so the malformed certificate can share name and key with a
    // good one.
    wanted.Key = key;
    wanted.IsCA = true;
    // Month 13 of 2050: well-formed as DER, but not a date.
    wanted.RawNotAfter = generalizedTime("20501301000000Z");
    return makeCert(wanted);
}

TEST(LoadTrustStore, BlocksThatDoNotParseAreNoCertificates) {
    const Key key = ecKey();
    // good and bad have the same name and key, so the client's issuer fields fit both of them.
    const Made good = makeCa({{ids::CommonName, "Test CA"}}, key.get());
    const Made bad = unparsable("Test CA", key.get());
    // Makes sure the bad certificate really fails to parse; otherwise the cases below would prove
    // nothing.
    ASSERT_FALSE(x509::parseCertificate(bad.Der));
    CertSpec clientSpec;
    clientSpec.IssuedBy = good.asIssuer();
    const Certificate client = parsed(makeCert(clientSpec).Der);
    {
        const Store store;
        writeFile(store.Bundle, pemOf({bad.Der}));
        // A bundle of nothing but unparsable blocks ends like no bundle at all, with the plain
        // failure text.
        EXPECT_EQ(loadOutcome(store), LoadFailureText);
    }
    {
        const Store store;
        writeFile(store.Bundle, pemOf({good.Der}));
        writeFile(store.Certs + "/bad.pem", pemOf({bad.Der}));
        const auto loaded = store.load();
        ASSERT_TRUE(loaded) << loaded.error().text;
        // The directory holds just the bad block and so contributes nothing; the one certificate
        // left is the bundle's.
        EXPECT_EQ(loaded->Certificates.size(), 1u);
    }
    {
        // Found by name and key identifier, but never offered as an issuer.
        const Store store;
        writeFile(store.Certs + "/a.pem", pemOf({good.Der}));
        writeFile(store.Certs + "/b.pem", pemOf({bad.Der}));
        const auto loaded = store.load();
        ASSERT_TRUE(loaded) << loaded.error().text;
        const auto candidates = trust::issuerCandidates(*loaded, client);
        ASSERT_EQ(candidates.size(), 1u);
        EXPECT_EQ(candidates[0].Raw, good.Der);
    }
}

// A text met again is not decoded again (see the scanner's test above); what the loading keeps
// and decides stays that of decoding every block: a text repeated in the bundle, the directory
// repeating the bundle's texts, the same certificate under two names and in another text, a
// directory file's text in another directory file, a repeated block that is no certificate, and
// whether a directory made of known texts ends the loading.
TEST(LoadTrustStore, TextsMetAgainDecideAsBefore) {
    const Key key = ecKey();
    const Made a = authority("A"), b = authority("B"), c = authority("C");
    const Made bad = unparsable("Bad", key.get());
    const std::string large = std::string(70000, '#') + "\n"; // a bundle this large is mapped
    // Gives the same certificate a different PEM text, so it has to be recognised by its DER and
    // not by its text.
    const auto crlf = [](std::string text) {
        // Steps over both characters just written: "a\nb" has its break at 1, becomes "a\r\nb",
        // and the search goes on at 3. A smaller step would find the same line feed again without
        // end.
        for (std::size_t at = 0; (at = text.find('\n', at)) != std::string::npos; at += 2)
            text.replace(at, 1, "\r\n");
        return text;
    };
    struct Case {
        const char *Name;
        std::string Bundle;                                      // none when empty
        std::vector<std::pair<std::string, std::string>> First;  // name, text
        std::vector<std::pair<std::string, std::string>> Second; // the next directory
        std::vector<Bytes> Expected;
    };
    // C in the second directory tells whether the first one ended the search: it is missing where
    // the first directory yielded a certificate, known or new, and present where it held none. In
    // the fourth case the malformed block stays in the store beside A; in the last it was already
    // found to be no certificate and is left out even beside C.
    const Case cases[] = {
        {"bundle texts again in the directory",
         pemOf({a.Der, b.Der, a.Der}),
         {{"a.pem", pemOf({a.Der})}, {"b.pem", pemOf({b.Der})}, {"twin.pem", pemOf({a.Der})}},
         {{"c.pem", pemOf({c.Der})}},
         {a.Der, b.Der}},
        {"a mapped bundle, another text of the same certificate",
         large + pemOf({a.Der, b.Der}),
         {{"a.pem", crlf(pemOf({a.Der}))}, {"b.pem", pemOf({b.Der, b.Der})}},
         {{"c.pem", pemOf({c.Der})}},
         {a.Der, b.Der}},
        {"a directory file's texts in the next file",
         "",
         {{"a.pem", pemOf({a.Der, b.Der})}, {"b.pem", pemOf({b.Der})}, {"c.pem", pemOf({a.Der})}},
         {},
         {a.Der, b.Der}},
        {"a known certificate beside one that does not parse yields",
         large + pemOf({bad.Der, a.Der}),
         {{"a.pem", pemOf({a.Der})}},
         {{"c.pem", pemOf({c.Der})}},
         {bad.Der, a.Der}},
        {"a block that is no certificate, met again, yields nothing",
         large + pemOf({bad.Der}),
         {{"bad.pem", pemOf({bad.Der})}, {"again.pem", pemOf({bad.Der})}},
         {{"c.pem", pemOf({c.Der, bad.Der})}},
         {c.Der}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        const TempDir dir;
        const std::string bundle = dir / "bundle.pem";
        std::vector<std::string> directories;
        for (const auto *files : {&c.First, &c.Second}) {
            // The size is read before the element is added, so the directories are called certs0
            // and certs1. Each is created even when the case gives it no files.
            directories.push_back(dir / ("certs" + std::to_string(directories.size())));
            ::mkdir(directories.back().c_str(), 0755);
            for (const auto &[name, text] : *files)
                writeFile(directories.back() + "/" + name, text);
        }
        // Without a text the file is not written, but its path is still passed to the loader,
        // which must carry on past a missing bundle.
        if (!c.Bundle.empty())
            writeFile(bundle, c.Bundle);
        // Takes the paths as arguments, so these cases need no environment variables.
        const auto loaded = trust::loadTrustStoreFrom({bundle}, directories);
        ASSERT_TRUE(loaded) << loaded.error().text;
        EXPECT_EQ(encodings(*loaded), c.Expected);
    }
}

TEST(LoadTrustStore, FailureTexts) {
    const Made ca = authority("A");
    const std::string bare = LoadFailureText;
    struct Case {
        const char *Name;
        std::function<void(const Store &)> Prepare;
        // A function and not a string, because the expected text contains paths that exist only
        // once the Store is made.
        std::function<std::string(const Store &)> Expected; // a failure text, or "loaded N"
    };
    const auto noDir = [](const Store &s) { ::rmdir(s.Certs.c_str()); };
    // The inner lambda copies t, since the outer parameter is a reference that may be gone by the
    // time the case runs.
    const auto text = [](const std::string &t) { return [t](const Store &) { return t; }; };
    // Missing paths leave the plain failure text. Other errors are appended as operation, path and
    // system text, such as "; open" followed by the path.
    const Case cases[] = {
        {"missing bundle, empty directory", [](const Store &) {}, text(bare)},
        {"missing bundle and directory", noDir, text(bare)},
        {"bundle without certificates", [](const Store &s) { writeFile(s.Bundle, "garbage\n"); },
         text(bare)},
        {"bundle is a directory", [](const Store &s) { ::mkdir(s.Bundle.c_str(), 0755); },
         [&](const Store &s) {
             // On Linux a directory can be opened for reading and fails at the read with EISDIR,
             // so the text says "read" where the next case says "open".
             return bare + "; read " + s.Bundle + ": " + fixtures::systemText(EISDIR);
         }},
        {"directory is a file",
         [&](const Store &s) {
             ::rmdir(s.Certs.c_str());
             // The directory has to be removed first, because a file cannot be created under a
             // name that is taken.
             writeFile(s.Certs, "");
         },
         [&](const Store &s) {
             return bare + "; open " + s.Certs + ": " + fixtures::systemText(ENOTDIR);
         }},
        {"bundle only",
         [&](const Store &s) {
             writeFile(s.Bundle, pemOf({ca.Der}));
             noDir(s);
         },
         text("loaded 1")},
        {"directory only", [&](const Store &s) { writeFile(s.Certs + "/a.pem", pemOf({ca.Der})); },
         text("loaded 1")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        const Store store;
        // Runs before the load and before Expected, which describes the state it leaves.
        c.Prepare(store);
        EXPECT_EQ(loadOutcome(store), c.Expected(store));
    }
}

TEST(LoadTrustStore, ReadingErrorsOtherThanMissingPaths) {
    const Made ca = authority("A");
    {
        const Store store;
        writeFile(store.Bundle, pemOf({ca.Der}));
        ::chmod(store.Bundle.c_str(), 0);
        // Mode 0 does not stop root, so the load runs without privileges to get EACCES whoever
        // starts the tests.
        EXPECT_EQ(asUnprivileged([&] { return loadOutcome(store); }),
                  std::string(LoadFailureText) + "; open " + store.Bundle + ": " +
                      fixtures::systemText(EACCES));
        // A directory that yields certificates makes the error irrelevant.
        writeFile(store.Certs + "/a.pem", pemOf({ca.Der}));
        EXPECT_EQ(asUnprivileged([&] { return loadOutcome(store); }), "loaded 1");
    }
    {
        // The first error is the one reported.
        const Store store;
        writeFile(store.Bundle, pemOf({ca.Der}));
        ::chmod(store.Bundle.c_str(), 0);
        ::chmod(store.Certs.c_str(), 0);
        // The bundle and the directory are both unreadable now; the bundle is tried first, so its
        // error is the one expected.
        EXPECT_EQ(asUnprivileged([&] { return loadOutcome(store); }),
                  std::string(LoadFailureText) + "; open " + store.Bundle + ": " +
                      fixtures::systemText(EACCES));
        ::unlink(store.Bundle.c_str());
        // With the bundle gone, its absence is not an error to report, and the directory's refusal
        // becomes the first one.
        EXPECT_EQ(asUnprivileged([&] { return loadOutcome(store); }),
                  std::string(LoadFailureText) + "; open " + store.Certs + ": " +
                      fixtures::systemText(EACCES));
        ::chmod(store.Certs.c_str(), 0755);
    }
}

// The default locations, in a private mount namespace: /etc/ssl/certs holding nothing but the
// bundle itself (a large file, read once) still ends the loading, so a later default directory
// is not searched.
TEST(LoadTrustStore, DirectoryHoldingOnlyTheBundleEndsTheLoading) {
    const Made a = authority("A"), b = authority("B");
    const std::string bundle = std::string(20000, '#') + "\n" + pemOf({a.Der});
    int channel[2];
    // The child sends its verdict through this pipe, because test results recorded in a forked
    // process do not reach the parent.
    ASSERT_EQ(::pipe(channel), 0);
    // Mounts and environment changes stay in the child, so the other tests keep the real file
    // system.
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        // The mounts are made private before the tmpfs ones are added, so these do not spread to
        // the parent's namespace. Any step refused ends the child with status 2, which the parent
        // turns into a skip.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", "/etc/ssl/certs", "tmpfs", 0, nullptr) != 0 ||
            ::mount("tmpfs", "/usr/local/share", "tmpfs", 0, nullptr) != 0) {
            ::_exit(2);
        }
        writeFile("/etc/ssl/certs/ca-certificates.crt", bundle);
        ::mkdir("/usr/local/share/certs", 0755);
        // B lies in a later default directory and would show up in the store if the search went
        // on.
        writeFile("/usr/local/share/certs/b.pem", pemOf({b.Der}));
        // No value is given for either variable, so the default locations are used.
        const EnvOverride file("SSL_CERT_FILE", std::nullopt);
        const EnvOverride dir("SSL_CERT_DIR", std::nullopt);
        const auto loaded = trust::loadTrustStore();
        // 'F' is a failed load, 'A' a store holding exactly A, and 'X' any other content, B
        // included. The child leaves with _exit, so it does not run the rest of the test program a
        // second time.
        const char verdict = !loaded                                           ? 'F'
                             : encodings(*loaded) == std::vector<Bytes>{a.Der} ? 'A'
                                                                               : 'X';
        ::_exit(::write(channel[1], &verdict, 1) == 1 ? 0 : 1);
    }
    ::close(channel[1]);
    char verdict = 0;
    // The parent has closed its own write end, so this returns 0 when the child ends without a
    // verdict instead of waiting for ever.
    const ssize_t n = ::read(channel[0], &verdict, 1);
    ::close(channel[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Comes before the check of n, since a child that could not set up its mounts has written
    // nothing.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 2)
        GTEST_SKIP() << "no private mount namespace";
    ASSERT_EQ(n, 1);
    EXPECT_EQ(verdict, 'A');
}

// The system's own store, where it exists: the directory repeats the bundle's certificates
// (and links to them), and none of them may be kept twice.
TEST(LoadTrustStore, SystemStoreKeepsEachCertificateOnce) {
    const std::string bundle = "/etc/ssl/certs/ca-certificates.crt";
    // Depends on the machine, so an absent or unreadable bundle skips the test instead of failing
    // it.
    if (::access(bundle.c_str(), R_OK) != 0)
        GTEST_SKIP() << "no system bundle";
    const EnvOverride file("SSL_CERT_FILE", std::nullopt);
    const EnvOverride dir("SSL_CERT_DIR", std::nullopt);
    const auto loaded = trust::loadTrustStore();
    ASSERT_TRUE(loaded) << loaded.error().text;
    const std::vector<Bytes> stored = encodings(*loaded);
    // A set drops equal encodings, so the sizes agree exactly when no certificate is stored twice.
    EXPECT_EQ(std::set<Bytes>(stored.begin(), stored.end()).size(), stored.size());
    // An empty store would pass the comparison above as 0 against 0.
    EXPECT_GT(stored.size(), 0u);
}

} // namespace
