#include "trust/trust_store.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <ranges>
#include <unordered_map>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "asn1/pem.h"
#include "common/file.h"
#include "common/owned.h"
#include "common/text.h"

namespace trust {
namespace {

// Where the distributions keep their bundle of authorities, most common first.
constexpr std::array<const char *, 5> BundleFiles{
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki/tls/cacert.pem",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
};
constexpr std::array<const char *, 5> CertificateDirectories{
    "/etc/ssl/certs",     "/system/etc/security/cacerts", "/usr/local/share/certs",
    "/etc/pki/tls/certs", "/etc/openssl/certs",
};

std::uint64_t hashOf(asn1::View bytes) {
    return std::hash<std::string_view>{}(common::asText(bytes));
}

void setIndexKeys(StoredCertificate &stored, asn1::View subject, asn1::View keyId) {
    stored.SubjectHash = hashOf(subject);
    stored.HasKeyId = !keyId.empty();
    stored.KeyIdHash = stored.HasKeyId ? hashOf(keyId) : 0;
}

// ---------------------------------------------------------------------------------------------
// Loading. A bundle and the directory beside it usually hold the same certificates, and hash
// links point at files already read, so no file is read twice and no encoding kept twice. Full
// parsing waits until it decides something: whether a directory yielded a certificate, whether
// the store is empty, or, later, whether a candidate issuer is a certificate at all.

enum class Kind : std::uint8_t { Unchecked, Certificate, NotCertificate };

// A certificate ends in its signature, in DER and in Base64 alike: the last bytes and the length
// tell encodings apart as well as the whole would, at a fraction of the hashing.
std::uint64_t tailHashOf(std::string_view bytes) {
    constexpr std::size_t Tail = 64;
    return std::hash<std::string_view>{}(
               bytes.substr(bytes.size() - std::min(bytes.size(), Tail))) ^
           bytes.size();
}

struct TextTailHash {
    std::size_t operator()(std::string_view text) const { return tailHashOf(text); }
};

// Everything met so far. Encodings are known by their position in Store.Certificates.
struct Loader {
    TrustStore Store;        // every distinct encoding met, certificate or not
    std::vector<Kind> Kinds; // of each, by position
    std::unordered_multimap<std::uint64_t, std::size_t> ByHash; // encoding hash, position
    // Files read already, with the position of every encoding each holds.
    std::map<common::FileId, std::vector<std::size_t>> SeenFiles;
    // Every certificate text decoded so far, with the position of its encoding: a directory
    // mostly repeats the bundle's texts, which are then not decoded again. The texts are views
    // into the mapped files held here or into copies of texts read into the reused buffer.
    std::unordered_map<std::string_view, std::size_t, TextTailHash> Texts;
    std::vector<std::shared_ptr<const void>> TextMaps;
    std::deque<std::string> TextCopies;
    std::string FirstError;
    // Buffers reused from file to file and block to block.
    std::string FileBuffer;
    std::string Scratch;
    asn1::Bytes Der;
    std::string KnownScratch;
    asn1::Bytes Known;
};

void remember(Loader &loader, const common::FileError &error) {
    if (loader.FirstError.empty() && error.Code != ENOENT)
        loader.FirstError = common::describeAsWorded(error);
}

// Whether a stored certificate has this encoding. Files that repeat a bundle's certificates
// usually repeat its text too, which spares decoding the stored one (a fifth of a system store's
// loading work).
bool sameEncoding(Loader &loader, const StoredCertificate &stored, asn1::View encoding,
                  std::string_view base64) {
    if (stored.Base64.empty())
        return std::ranges::equal(stored.Der, encoding);
    if (stored.Base64 == base64)
        return true;
    return asn1::decodeBase64(stored.Base64, loader.KnownScratch, loader.Known) &&
           std::ranges::equal(loader.Known, encoding);
}

// The position of the encoding among those met, adding it when it is new. A persistent Base64
// text stays valid for the store's life and is kept instead of a copy of the DER: a copy would
// take fresh heap pages for every authority, most of which nothing reads again.
std::size_t addEncoding(Loader &loader, asn1::View encoding, std::string_view base64,
                        bool persistent) {
    const std::uint64_t hash = tailHashOf(common::asText(encoding));
    const auto [first, last] = loader.ByHash.equal_range(hash);
    for (auto it = first; it != last; ++it) {
        if (sameEncoding(loader, loader.Store.Certificates[it->second], encoding, base64))
            return it->second;
    }
    StoredCertificate stored;
    Kind kind = Kind::Unchecked;
    // Reading only the index keys: most of a store's authorities are never looked at again, and
    // the few that are get parsed then.
    if (const auto keys = x509::readIndexKeys(encoding)) {
        setIndexKeys(stored, keys->Subject, keys->KeyId.value_or(asn1::View{}));
    } else if (const auto certificate = x509::parseCertificate(encoding)) {
        setIndexKeys(stored, certificate->Subject.Raw, certificate->SubjectKeyId);
        kind = Kind::Certificate;
    } else {
        kind = Kind::NotCertificate;
    }
    if (persistent) {
        stored.Base64 = base64;
    } else {
        stored.Der.assign(encoding.begin(), encoding.end());
    }
    const std::size_t position = loader.Store.Certificates.size();
    loader.ByHash.emplace(hash, position);
    loader.Store.Certificates.push_back(std::move(stored));
    loader.Kinds.push_back(kind);
    return position;
}

bool isCertificate(Loader &loader, std::size_t position) {
    Kind &kind = loader.Kinds[position];
    if (kind == Kind::Unchecked) {
        kind = x509::parseCertificate(encodingOf(loader.Store.Certificates[position]))
                   ? Kind::Certificate
                   : Kind::NotCertificate;
    }
    return kind == Kind::Certificate;
}

bool anyCertificate(Loader &loader, const std::vector<std::size_t> &positions) {
    return std::ranges::any_of(positions, [&](std::size_t p) { return isCertificate(loader, p); });
}

// Adds the certificates of a file's text; returns the position of every encoding it holds,
// new or met before.
std::vector<std::size_t> addFile(Loader &loader, const common::FileContent &file) {
    const bool persistent = file.Map != nullptr;
    const std::size_t before = loader.Kinds.size();
    std::vector<std::size_t> positions;
    bool textsKept = false;
    asn1::forEachCertificateBlock(
        file.Text, loader.Scratch, loader.Der,
        [&](asn1::View der, std::string_view base64) {
            const std::size_t position = addEncoding(loader, der, base64, persistent);
            positions.push_back(position);
            // Not met before, or the scanner would not have decoded it.
            if (!persistent)
                base64 = loader.TextCopies.emplace_back(base64);
            loader.Texts.emplace(base64, position);
            textsKept = true;
        },
        [&](std::string_view base64) {
            const auto known = loader.Texts.find(base64);
            if (known == loader.Texts.end())
                return false;
            positions.push_back(known->second);
            return true;
        });
    const bool referenced =
        std::ranges::any_of(positions, [&](std::size_t p) { return p >= before; });
    if (persistent && referenced)
        loader.Store.Sources.push_back(file.Map);
    if (persistent && textsKept)
        loader.TextMaps.push_back(file.Map);
    if (file.Id)
        loader.SeenFiles.emplace(*file.Id, positions);
    return positions;
}

struct DirectoryEntry {
    std::string Name;
    unsigned char Type = DT_UNKNOWN;
    bool Read = false; // its file has been read (through it or a link to it)
};

struct Directory {
    int Fd = -1;
    std::vector<DirectoryEntry> Entries; // sorted by name
};

// Certificate files are small: one read of this size takes one whole without asking for its
// status, and only a file that fills it (a bundle, or a device that never ends) is looked at
// further.
constexpr std::size_t SmallFile = 16 * 1024;

// Reads a directory entry as a file, unless it is not a regular file (a pipe would block, a
// subdirectory cannot be read). Errors are not kept. Returns the positions of the encodings the
// file holds; a file read before (the bundle, which /etc/ssl/certs holds too) gives those it
// gave then, so that its authorities are decoded once.
std::vector<std::size_t> addEntryFile(Loader &loader, int directory, const std::string &name) {
    const common::FileDescriptor file{
        ::openat(directory, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (file.Fd < 0)
        return {};
    std::string &buffer = loader.FileBuffer;
    buffer.resize(std::max(buffer.size(), SmallFile));
    const ssize_t n = ::read(file.Fd, buffer.data(), SmallFile);
    if (n < 0)
        return {};
    common::FileContent content;
    if (static_cast<std::size_t>(n) < SmallFile) {
        content.Text = {buffer.data(), static_cast<std::size_t>(n)};
        return addFile(loader, content);
    }
    struct stat info {};
    if (::fstat(file.Fd, &info) != 0 || !S_ISREG(info.st_mode))
        return {};
    if (const auto seen = loader.SeenFiles.find({info.st_dev, info.st_ino});
        seen != loader.SeenFiles.end()) {
        return seen->second;
    }
    if (::lseek(file.Fd, 0, SEEK_SET) != 0)
        return {};
    if (!common::readOpened(file.Fd, &info, name, buffer, content))
        return {};
    return addFile(loader, content);
}

// OpenSSL's hash links are named by eight hex digits, a dot and a number ("02265526.0").
// Only those are looked at as links to a sibling: the other links of a system directory point
// out of it (into /usr/share/ca-certificates), and reading their target costs a system call
// per certificate for nothing. A sibling link of another name is read as a file, and its
// certificates are recognised as known.
bool looksLikeHashLink(std::string_view name) {
    if (name.size() < 10 || name[8] != '.')
        return false;
    const auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    const auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
    return std::all_of(name.begin(), name.begin() + 8, hex) &&
           std::all_of(name.begin() + 9, name.end(), digit);
}

// The other entry of the same directory that a link names, if that is what it names.
DirectoryEntry *linkedSibling(Directory &directory, const DirectoryEntry &link) {
    if (!looksLikeHashLink(link.Name))
        return nullptr;
    std::array<char, 256> target{};
    const ssize_t n = ::readlinkat(directory.Fd, link.Name.c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size())
        return nullptr;
    const std::string_view name(target.data(), static_cast<std::size_t>(n));
    if (name.find('/') != std::string_view::npos || name == link.Name)
        return nullptr;
    const auto sibling =
        std::ranges::lower_bound(directory.Entries, name, {}, &DirectoryEntry::Name);
    if (sibling == directory.Entries.end() || sibling->Name != name)
        return nullptr;
    return &*sibling;
}

// Reads the file an entry names, unless it was read already; returns the positions of the
// encodings it holds. A link to another entry of the directory (an OpenSSL hash link) stands
// for that entry, so it costs one readlink instead of a second open.
std::vector<std::size_t> addEntry(Loader &loader, Directory &directory, DirectoryEntry &entry) {
    if (entry.Read || entry.Type == DT_DIR)
        return {};
    entry.Read = true;
    DirectoryEntry *target = &entry;
    if (entry.Type == DT_LNK) {
        if (DirectoryEntry *sibling = linkedSibling(directory, entry)) {
            if (sibling->Read)
                return {};
            sibling->Read = true;
            target = sibling;
        }
    }
    return addEntryFile(loader, directory.Fd, target->Name);
}

// Whether a certificate came from the directory's files. A directory that yields one ends the
// loading even when the bundle already held it (as /etc/ssl/certs repeats ca-certificates.crt).
bool addDirectory(Loader &loader, const std::string &path) {
    const common::Owned<DIR, ::closedir> dir(::opendir(path.c_str()));
    if (!dir) {
        remember(loader, {"open", path, errno});
        return false;
    }
    Directory directory{::dirfd(dir.get()), {}};
    while (const dirent *entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..")
            directory.Entries.push_back({std::string(name), entry->d_type, false});
    }
    std::ranges::sort(directory.Entries, {}, &DirectoryEntry::Name);
    bool yielded = false;
    for (DirectoryEntry &entry : directory.Entries) {
        const std::vector<std::size_t> positions = addEntry(loader, directory, entry);
        // One certificate settles it: the others are not parsed for this.
        yielded = yielded || anyCertificate(loader, positions);
    }
    return yielded;
}

// Adds the first bundle file of the list that can be read.
void addFirstBundle(Loader &loader, const std::vector<std::string> &paths) {
    for (const std::string &path : paths) {
        common::FileContent file;
        const auto read = common::readWhole(path, loader.FileBuffer, file);
        if (read) {
            addFile(loader, file);
            return;
        }
        remember(loader, read.error());
    }
}

// The store: every encoding met that is not known to be something other than a certificate.
TrustStore finish(Loader &loader) {
    TrustStore store;
    store.Sources = std::move(loader.Store.Sources);
    for (std::size_t p = 0; p < loader.Kinds.size(); ++p) {
        if (loader.Kinds[p] != Kind::NotCertificate)
            store.Certificates.push_back(std::move(loader.Store.Certificates[p]));
    }
    return store;
}

std::vector<std::string> locations(const char *variable, const auto &defaults) {
    const char *value = std::getenv(variable);
    if (value != nullptr && *value != '\0')
        return {value};
    return {defaults.begin(), defaults.end()};
}

} // namespace

asn1::Bytes encodingOf(const StoredCertificate &stored) {
    if (stored.Base64.empty())
        return stored.Der;
    std::string scratch;
    asn1::Bytes der;
    if (!asn1::decodeBase64(stored.Base64, scratch, der))
        return {};
    return der;
}

bool containsCertificate(const TrustStore &store, const x509::Certificate &certificate) {
    const std::uint64_t subject = hashOf(certificate.Subject.Raw);
    return std::ranges::any_of(store.Certificates, [&](const StoredCertificate &stored) {
        return stored.SubjectHash == subject && encodingOf(stored) == certificate.Raw;
    });
}

std::vector<x509::Certificate> issuerCandidates(const TrustStore &store,
                                                const x509::Certificate &certificate) {
    std::vector<x509::Certificate> candidates;
    // The hashes narrow the search; the parsed certificate has the last word.
    const auto collect = [&](auto hashMatches, auto matches) {
        for (const StoredCertificate &stored : store.Certificates) {
            if (!hashMatches(stored))
                continue;
            auto parsed = x509::parseCertificate(encodingOf(stored));
            if (parsed && matches(*parsed))
                candidates.push_back(std::move(*parsed));
        }
    };
    if (!certificate.AuthorityKeyId.empty()) {
        const std::uint64_t keyId = hashOf(certificate.AuthorityKeyId);
        collect([&](const StoredCertificate &s) { return s.HasKeyId && s.KeyIdHash == keyId; },
                [&](const x509::Certificate &c) {
                    return c.SubjectKeyId == certificate.AuthorityKeyId;
                });
    }
    if (candidates.empty()) {
        const std::uint64_t issuer = hashOf(certificate.Issuer.Raw);
        collect(
            [&](const StoredCertificate &s) { return s.SubjectHash == issuer; },
            [&](const x509::Certificate &c) { return c.Subject.Raw == certificate.Issuer.Raw; });
    }
    return candidates;
}

common::Result<TrustStore> loadTrustStoreFrom(const std::vector<std::string> &bundleFiles,
                                              const std::vector<std::string> &directories) {
    Loader loader;
    addFirstBundle(loader, bundleFiles);
    for (const std::string &path : directories) {
        if (addDirectory(loader, path))
            return finish(loader);
    }
    if (std::ranges::any_of(std::views::iota(std::size_t{0}, loader.Kinds.size()),
                            [&](std::size_t p) { return isCertificate(loader, p); })) {
        return finish(loader);
    }
    std::string text = LoadFailureText;
    if (!loader.FirstError.empty())
        text += "; " + loader.FirstError;
    return common::fail(std::move(text));
}

common::Result<TrustStore> loadTrustStore() {
    return loadTrustStoreFrom(locations("SSL_CERT_FILE", BundleFiles),
                              locations("SSL_CERT_DIR", CertificateDirectories));
}

const common::Result<TrustStore> &systemTrustStore() {
    static const common::Result<TrustStore> store = loadTrustStore();
    return store;
}

} // namespace trust
