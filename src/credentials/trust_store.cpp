#include "credentials/trust_store.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "common/owned.h"

namespace credentials {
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

std::string_view textOf(der::View bytes) {
    return {reinterpret_cast<const char *>(bytes.data()), bytes.size()};
}

std::uint64_t hashOf(der::View bytes) {
    return std::hash<std::string_view>{}(textOf(bytes));
}

// The platform's wording of a system error, in the lower case of our messages.
std::string systemReason(int error) {
    std::string reason = std::strerror(error);
    if (!reason.empty()) {
        reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    }
    return reason;
}

struct ReadError {
    int Code = 0;
    std::string Text; // operation, path and reason: "open /x/ca.pem: permission denied"
};

ReadError readError(const char *operation, std::string_view path, int code) {
    return {code, std::string(operation) + " " + std::string(path) + ": " + systemReason(code)};
}

struct FileId {
    dev_t Device = 0;
    ino_t Inode = 0;
    auto operator<=>(const FileId &) const = default;
};

struct FileDescriptor {
    int Fd = -1;
    ~FileDescriptor() {
        if (Fd >= 0)
            ::close(Fd);
    }
};

// A read-only mapping of a whole file, released with the last reference to it.
struct Mapping {
    void *Address = nullptr;
    std::size_t Length = 0;
    Mapping(void *address, std::size_t length) : Address(address), Length(length) {}
    Mapping(const Mapping &) = delete;
    Mapping &operator=(const Mapping &) = delete;
    ~Mapping() { ::munmap(Address, Length); }
};

// Files this large (a bundle) are mapped rather than copied: fresh heap pages cost more than
// the page cache's own, and the store can keep pointing into the mapping.
constexpr std::size_t MapThreshold = 64 * 1024;
// Anything shorter is taken whole from a single read.
constexpr std::size_t SmallFile = 16 * 1024;

// The whole content of a file: mapped when large, else read into a buffer that is reused from
// file to file.
struct FileContent {
    std::string_view Text;
    std::optional<FileId> Id; // known for files whose status was asked
    std::shared_ptr<Mapping> Map;
};

// Reads an open file to its end. The shown path goes into the error text only.
std::expected<void, ReadError> readOpened(int fd, const struct stat *info,
                                          std::string_view shownPath, std::string &buffer,
                                          FileContent &content) {
    const bool regular = info != nullptr && S_ISREG(info->st_mode);
    if (info != nullptr)
        content.Id = FileId{info->st_dev, info->st_ino};
    const auto size = regular ? static_cast<std::size_t>(info->st_size) : 0;
    if (size >= MapThreshold) {
        void *address = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (address != MAP_FAILED) {
            content.Map = std::make_shared<Mapping>(address, size);
            content.Text = {static_cast<const char *>(address), size};
            return {};
        }
    }
    buffer.resize(std::max<std::size_t>(size + 1, 4096));
    std::size_t used = 0;
    for (;;) {
        if (used == buffer.size())
            buffer.resize(buffer.size() * 2);
        const std::size_t wanted = buffer.size() - used;
        const ssize_t n = ::read(fd, buffer.data() + used, wanted);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(readError("read", shownPath, errno));
        }
        used += static_cast<std::size_t>(n);
        // A regular file comes back whole unless its end was reached; no need to ask again.
        if (n == 0 || (regular && static_cast<std::size_t>(n) < wanted))
            break;
    }
    content.Text = {buffer.data(), used};
    return {};
}

// Reads a whole file by path, whatever kind of file it is (a pipe will do).
std::expected<void, ReadError> readWhole(const std::string &path, std::string &buffer,
                                         FileContent &content) {
    const FileDescriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.Fd < 0)
        return std::unexpected(readError("open", path, errno));
    struct stat info {};
    const bool known = ::fstat(file.Fd, &info) == 0;
    return readOpened(file.Fd, known ? &info : nullptr, path, buffer, content);
}

// One line without its line ending and trailing blanks, and the text after it.
std::pair<std::string_view, std::string_view> splitLine(std::string_view text) {
    const std::size_t newline = text.find('\n');
    std::size_t end = newline == std::string_view::npos ? text.size() : newline;
    const std::string_view rest =
        newline == std::string_view::npos ? std::string_view{} : text.substr(newline + 1);
    if (newline != std::string_view::npos && end > 0 && text[end - 1] == '\r')
        --end;
    std::string_view line = text.substr(0, end);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t'))
        line.remove_suffix(1);
    return {line, rest};
}

// Standard Base64 with padding; blanks and line breaks anywhere are ignored. Decodes into out,
// using scratch for the text without them.
bool decodeBase64(std::string_view text, std::string &scratch, Bytes &out) {
    scratch.resize(text.size());
    char *const start = scratch.data();
    char *end = start;
    if (text.find(' ') == std::string_view::npos && text.find('\t') == std::string_view::npos &&
        text.find('\r') == std::string_view::npos) {
        // The usual PEM text: only line breaks to drop.
        while (!text.empty()) {
            const std::size_t newline = std::min(text.find('\n'), text.size());
            end = std::copy_n(text.data(), newline, end);
            text.remove_prefix(std::min(newline + 1, text.size()));
        }
    } else {
        for (const char c : text) {
            if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
                *end++ = c;
        }
    }
    const std::string_view clean(start, static_cast<std::size_t>(end - start));
    if (clean.size() % 4 != 0)
        return false;
    std::size_t padding = 0;
    while (padding < 2 && padding < clean.size() && clean[clean.size() - 1 - padding] == '=') {
        ++padding;
    }
    // EVP_DecodeBlock takes '=' anywhere; padding belongs only at the very end.
    if (clean.find('=') < clean.size() - padding)
        return false;
    out.resize(clean.size() / 4 * 3);
    if (clean.empty())
        return true;
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char *>(clean.data()),
                                  static_cast<int>(clean.size()));
    if (n < 0)
        return false;
    out.resize(static_cast<std::size_t>(n) - padding);
    return true;
}

// Calls visit(der, base64) for each PEM block of type "CERTIFICATE" without header lines: its
// DER, valid during the call only, and the Base64 text it came from, a view into pem.
template <class Visit>
void forEachCertificateBlock(std::string_view pem, std::string &scratch, Bytes &der, Visit visit) {
    static constexpr std::string_view Begin = "-----BEGIN ";
    static constexpr std::string_view End = "-----END ";
    static constexpr std::string_view Dashes = "-----";
    std::string_view rest = pem;
    for (;;) {
        // A block starts at the beginning of the text or of a line.
        if (rest.starts_with(Begin)) {
            rest.remove_prefix(Begin.size());
        } else {
            const std::size_t at = rest.find("\n-----BEGIN ");
            if (at == std::string_view::npos)
                return;
            rest.remove_prefix(at + 1 + Begin.size());
        }
        const auto [typeLine, afterType] = splitLine(rest);
        rest = afterType;
        if (!typeLine.ends_with(Dashes))
            continue;
        const std::string_view type = typeLine.substr(0, typeLine.size() - Dashes.size());

        // Header lines ("Proc-Type: 4,ENCRYPTED") come before the Base64 text.
        bool headers = false;
        for (;;) {
            if (rest.empty())
                return;
            const auto [line, next] = splitLine(rest);
            if (line.find(':') == std::string_view::npos)
                break;
            headers = true;
            rest = next;
        }

        std::size_t endAt = 0;
        std::size_t trailerAt = End.size();
        if (headers || !rest.starts_with(End)) {
            endAt = rest.find("\n-----END ");
            if (endAt == std::string_view::npos)
                continue;
            trailerAt = endAt + 1 + End.size();
        }
        // The end line repeats the type and carries nothing after its dashes.
        const std::string_view trailer = rest.substr(trailerAt);
        const std::size_t trailerLength = type.size() + Dashes.size();
        if (trailer.size() < trailerLength)
            continue;
        if (!trailer.starts_with(type) || trailer.substr(type.size(), Dashes.size()) != Dashes) {
            continue;
        }
        if (!splitLine(trailer.substr(trailerLength)).first.empty())
            continue;
        const std::string_view base64 = rest.substr(0, endAt);
        if (!decodeBase64(base64, scratch, der))
            continue;
        rest = splitLine(trailer).second;
        if (type == "CERTIFICATE" && !headers)
            visit(der::View(der), base64);
    }
}

// The subject name and subject key identifier, read straight from an encoding the way the
// certificate parser reads them, without decoding the rest. Whether the whole encoding parses
// is settled later, and only when it matters.
struct IndexKeys {
    der::View Subject;
    std::optional<der::View> KeyId;
};

std::optional<IndexKeys> readIndexKeys(der::View encoding) {
    namespace tag = der::tag;
    static constexpr std::array<std::uint8_t, 3> SubjectKeyIdOid{0x55, 0x1D, 0x0E};
    der::Cursor outer = der::cursorOf(encoding);
    const auto certificate = der::readContent(outer, tag::Sequence);
    if (!certificate || !outer.empty())
        return std::nullopt;
    der::Cursor body = der::cursorOf(*certificate);
    const auto tbs = der::readContent(body, tag::Sequence);
    if (!tbs)
        return std::nullopt;
    der::Cursor fields = der::cursorOf(*tbs);
    if (der::peekTag(fields, tag::contextConstructed(0)) && !der::readElement(fields)) {
        return std::nullopt;
    }
    // Serial number, signature algorithm, issuer, validity.
    for (const std::uint8_t expected :
         {tag::Integer, tag::Sequence, tag::Sequence, tag::Sequence}) {
        if (!der::readElement(fields, expected))
            return std::nullopt;
    }
    const auto subject = der::readElement(fields, tag::Sequence);
    if (!subject || !der::readElement(fields, tag::Sequence))
        return std::nullopt;
    for (const unsigned uniqueId : {1u, 2u}) {
        if (!der::readOptional(fields, tag::context(uniqueId)))
            return std::nullopt;
    }
    IndexKeys keys{subject->Whole, std::nullopt};
    const auto extensions = der::readOptional(fields, tag::contextConstructed(3));
    if (!extensions)
        return std::nullopt;
    if (!*extensions)
        return keys;
    der::Cursor wrapper = der::cursorOf(**extensions);
    const auto list = der::readContent(wrapper, tag::Sequence);
    if (!list)
        return std::nullopt;
    der::Cursor items = der::cursorOf(*list);
    while (!items.empty()) {
        const auto extension = der::readContent(items, tag::Sequence);
        if (!extension)
            return std::nullopt;
        der::Cursor parts = der::cursorOf(*extension);
        const auto id = der::readContent(parts, tag::Oid);
        if (!id)
            return std::nullopt;
        if (!std::ranges::equal(*id, SubjectKeyIdOid))
            continue;
        if (der::peekTag(parts, tag::Boolean) && !der::readElement(parts))
            return std::nullopt;
        const auto value = der::readContent(parts, tag::OctetString);
        if (!value)
            return std::nullopt;
        der::Cursor inner = der::cursorOf(*value);
        const auto keyId = der::readContent(inner, tag::OctetString);
        if (!keyId || !inner.empty())
            return std::nullopt;
        keys.KeyId = *keyId;
        break;
    }
    return keys;
}

void setIndexKeys(StoredCertificate &stored, der::View subject, der::View keyId) {
    stored.SubjectHash = hashOf(subject);
    stored.HasKeyId = !keyId.empty();
    stored.KeyIdHash = stored.HasKeyId ? hashOf(keyId) : 0;
}

// Everything met while loading. A bundle and the directory beside it usually hold the same
// certificates, and hash links point at files already read, so no file is read twice and no
// encoding kept twice. Full parsing waits until it decides something: whether a directory
// yielded a certificate, whether the store is empty, or, later, whether a candidate issuer is
// a certificate at all.
struct Loader {
    enum class Kind : std::uint8_t { Unchecked, Certificate, NotCertificate };

    TrustStore Store;        // every distinct encoding met, certificate or not
    std::vector<Kind> Kinds; // of each, by position
    std::unordered_multimap<std::uint64_t, std::size_t> ByHash; // encoding hash, position
    // Files read already, with the position of every encoding each holds.
    std::map<FileId, std::vector<std::size_t>> SeenFiles;
    std::string FirstError;
    // While a directory is read: the position of every encoding its files hold, new or not.
    std::vector<std::size_t> *DirectoryYield = nullptr;
    // Buffers reused from file to file and block to block.
    std::string FileBuffer;
    std::string Scratch;
    Bytes Der;
    std::string KnownScratch;
    Bytes Known;

    void remember(const ReadError &error) {
        if (FirstError.empty() && error.Code != ENOENT)
            FirstError = error.Text;
    }

    // Whether a stored certificate has this encoding. Files that repeat a bundle's certificates
    // usually repeat its text too, which spares decoding the stored one.
    bool sameEncoding(const StoredCertificate &stored, der::View encoding,
                      std::string_view base64) {
        if (stored.Base64.empty())
            return std::ranges::equal(stored.Der, encoding);
        if (stored.Base64 == base64)
            return true;
        return decodeBase64(stored.Base64, KnownScratch, Known) &&
               std::ranges::equal(Known, encoding);
    }

    // The position of the encoding among those met, adding it when it is new. A persistent
    // Base64 text stays valid for the store's life and is kept instead of a copy of the DER.
    std::size_t addEncoding(der::View encoding, std::string_view base64, bool persistent) {
        const std::uint64_t hash = hashOf(encoding);
        const auto [first, last] = ByHash.equal_range(hash);
        for (auto it = first; it != last; ++it) {
            if (sameEncoding(Store.Certificates[it->second], encoding, base64))
                return it->second;
        }
        StoredCertificate stored;
        Kind kind = Kind::Unchecked;
        if (const auto keys = readIndexKeys(encoding)) {
            setIndexKeys(stored, keys->Subject, keys->KeyId.value_or(der::View{}));
        } else if (const auto certificate = parseCertificate(encoding)) {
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
        const std::size_t position = Store.Certificates.size();
        ByHash.emplace(hash, position);
        Store.Certificates.push_back(std::move(stored));
        Kinds.push_back(kind);
        return position;
    }

    bool isCertificate(std::size_t position) {
        if (Kinds[position] == Kind::Unchecked) {
            Kinds[position] = parseCertificate(encodingOf(Store.Certificates[position]))
                                  ? Kind::Certificate
                                  : Kind::NotCertificate;
        }
        return Kinds[position] == Kind::Certificate;
    }

    // Whether a certificate was added from the given position on: an encoding met before is
    // not added again, even when a later file repeats it.
    bool addedCertificate(std::size_t from) {
        for (std::size_t p = from; p < Kinds.size(); ++p) {
            if (isCertificate(p))
                return true;
        }
        return false;
    }

    void addFile(const FileContent &file) {
        const bool persistent = file.Map != nullptr;
        const std::size_t before = Kinds.size();
        bool referenced = false;
        std::vector<std::size_t> positions;
        forEachCertificateBlock(file.Text, Scratch, Der, [&](der::View der, std::string_view text) {
            const std::size_t position = addEncoding(der, text, persistent);
            referenced |= position >= before;
            positions.push_back(position);
        });
        if (DirectoryYield)
            DirectoryYield->insert(DirectoryYield->end(), positions.begin(), positions.end());
        if (persistent && referenced)
            Store.Sources.push_back(file.Map);
        if (file.Id)
            SeenFiles.emplace(*file.Id, std::move(positions));
    }

    struct DirectoryEntry {
        std::string Name;
        unsigned char Type = DT_UNKNOWN;
        bool Read = false; // its file has been read (through it or a link to it)
    };
    struct Directory {
        int Fd;
        std::vector<DirectoryEntry> &Entries;
    };

    // Whether a certificate came from the directory's files.
    bool addDirectory(const std::string &path) {
        const Owned<DIR, ::closedir> dir(::opendir(path.c_str()));
        if (!dir) {
            remember(readError("open", path, errno));
            return false;
        }
        std::vector<DirectoryEntry> entries;
        while (const dirent *entry = ::readdir(dir.get())) {
            const std::string_view name = entry->d_name;
            if (name != "." && name != "..") {
                entries.push_back({std::string(name), entry->d_type, false});
            }
        }
        std::ranges::sort(entries, {}, &DirectoryEntry::Name);
        const Directory directory{::dirfd(dir.get()), entries};
        // A directory that yields a certificate ends the loading even when the bundle already
        // held it (as /etc/ssl/certs repeats ca-certificates.crt).
        std::vector<std::size_t> yielded;
        DirectoryYield = &yielded;
        for (std::size_t i = 0; i < entries.size(); ++i)
            addEntry(directory, i);
        DirectoryYield = nullptr;
        return std::ranges::any_of(yielded, [&](std::size_t p) { return isCertificate(p); });
    }

    // Reads the file an entry names. A link to another entry of the directory (an OpenSSL hash
    // link) stands for that entry, so it costs one readlink instead of a second open.
    void addEntry(const Directory &directory, std::size_t index) {
        DirectoryEntry &entry = directory.Entries[index];
        if (entry.Read || entry.Type == DT_DIR)
            return;
        entry.Read = true;
        if (entry.Type == DT_LNK) {
            if (DirectoryEntry *sibling = linkedSibling(directory, entry)) {
                if (!sibling->Read) {
                    sibling->Read = true;
                    addEntryFile(directory.Fd, sibling->Name);
                }
                return;
            }
        }
        addEntryFile(directory.Fd, entry.Name);
    }

    // OpenSSL's hash links are named by eight hex digits, a dot and a number ("02265526.0").
    // Only those are looked at as links to a sibling: the other links of a system directory
    // point out of it (into /usr/share/ca-certificates), and reading their target costs a
    // system call per certificate for nothing. A sibling link of another name is read as a
    // file, and its certificates are recognised as known.
    static bool looksLikeHashLink(std::string_view name) {
        if (name.size() < 10 || name[8] != '.')
            return false;
        const auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
        const auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
        return std::all_of(name.begin(), name.begin() + 8, hex) &&
               std::all_of(name.begin() + 9, name.end(), digit);
    }

    // The other entry of the same directory that a link names, if that is what it names.
    static DirectoryEntry *linkedSibling(const Directory &directory, const DirectoryEntry &link) {
        if (!looksLikeHashLink(link.Name))
            return nullptr;
        std::array<char, 256> target{};
        const ssize_t n =
            ::readlinkat(directory.Fd, link.Name.c_str(), target.data(), target.size());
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

    // Reads a directory entry as a file, unless it is not a regular file (a pipe would block,
    // a subdirectory cannot be read) or the same file was read before. Errors are not kept.
    // Certificate files are small: one read of a few pages takes one whole, and only a file
    // that fills it (a bundle, or a device that never ends) is looked at further.
    void addEntryFile(int directory, const std::string &name) {
        const FileDescriptor file{
            ::openat(directory, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
        if (file.Fd < 0)
            return;
        FileBuffer.resize(std::max(FileBuffer.size(), SmallFile));
        const ssize_t n = ::read(file.Fd, FileBuffer.data(), SmallFile);
        if (n < 0)
            return;
        FileContent content;
        if (static_cast<std::size_t>(n) < SmallFile) {
            content.Text = {FileBuffer.data(), static_cast<std::size_t>(n)};
            addFile(content);
            return;
        }
        struct stat info {};
        if (::fstat(file.Fd, &info) != 0 || !S_ISREG(info.st_mode))
            return;
        // A file read before (the bundle, which /etc/ssl/certs holds too) counts for this
        // directory all the same.
        if (const auto seen = SeenFiles.find({info.st_dev, info.st_ino}); seen != SeenFiles.end()) {
            if (DirectoryYield)
                DirectoryYield->insert(DirectoryYield->end(), seen->second.begin(),
                                       seen->second.end());
            return;
        }
        if (::lseek(file.Fd, 0, SEEK_SET) != 0)
            return;
        if (readOpened(file.Fd, &info, name, FileBuffer, content))
            addFile(content);
    }

    // The store: every encoding met that is not known to be something other than a
    // certificate.
    TrustStore finish() {
        TrustStore store;
        store.Sources = std::move(Store.Sources);
        for (std::size_t p = 0; p < Kinds.size(); ++p) {
            if (Kinds[p] != Kind::NotCertificate) {
                store.Certificates.push_back(std::move(Store.Certificates[p]));
            }
        }
        return store;
    }
};

std::vector<std::string> candidates(const char *variable, const auto &defaults) {
    const char *value = std::getenv(variable);
    if (value != nullptr && *value != '\0')
        return {value};
    return {defaults.begin(), defaults.end()};
}

} // namespace

Bytes encodingOf(const StoredCertificate &stored) {
    if (stored.Base64.empty())
        return stored.Der;
    std::string scratch;
    Bytes der;
    if (!decodeBase64(stored.Base64, scratch, der))
        return {};
    return der;
}

bool containsCertificate(const TrustStore &store, const Certificate &certificate) {
    const std::uint64_t subject = hashOf(certificate.Subject.Raw);
    return std::ranges::any_of(store.Certificates, [&](const StoredCertificate &stored) {
        return stored.SubjectHash == subject && encodingOf(stored) == certificate.Raw;
    });
}

bool addCertificate(TrustStore &store, const Certificate &certificate) {
    if (containsCertificate(store, certificate))
        return false;
    StoredCertificate stored;
    stored.Der = certificate.Raw;
    setIndexKeys(stored, certificate.Subject.Raw, certificate.SubjectKeyId);
    store.Certificates.push_back(std::move(stored));
    return true;
}

std::vector<Certificate> issuerCandidates(const TrustStore &store, const Certificate &certificate) {
    std::vector<Certificate> candidates;
    // The hashes narrow the search; the parsed certificate has the last word.
    const auto collect = [&](auto hashMatches, auto matches) {
        for (const StoredCertificate &stored : store.Certificates) {
            if (!hashMatches(stored))
                continue;
            auto parsed = parseCertificate(encodingOf(stored));
            if (parsed && matches(*parsed))
                candidates.push_back(std::move(*parsed));
        }
    };
    if (!certificate.AuthorityKeyId.empty()) {
        const std::uint64_t keyId = hashOf(certificate.AuthorityKeyId);
        collect([&](const StoredCertificate &s) { return s.HasKeyId && s.KeyIdHash == keyId; },
                [&](const Certificate &c) { return c.SubjectKeyId == certificate.AuthorityKeyId; });
    }
    if (candidates.empty()) {
        const std::uint64_t issuer = hashOf(certificate.Issuer.Raw);
        collect([&](const StoredCertificate &s) { return s.SubjectHash == issuer; },
                [&](const Certificate &c) { return c.Subject.Raw == certificate.Issuer.Raw; });
    }
    return candidates;
}

std::vector<Bytes> certificateBlocks(std::string_view pem) {
    std::vector<Bytes> blocks;
    std::string scratch;
    Bytes der;
    forEachCertificateBlock(pem, scratch, der, [&](der::View block, std::string_view) {
        blocks.emplace_back(block.begin(), block.end());
    });
    return blocks;
}

Result<TrustStore> loadTrustStore() {
    Loader loader;
    for (const std::string &path : candidates("SSL_CERT_FILE", BundleFiles)) {
        FileContent file;
        const auto read = readWhole(path, loader.FileBuffer, file);
        if (read) {
            loader.addFile(file);
            break;
        }
        loader.remember(read.error());
    }
    for (const std::string &path : candidates("SSL_CERT_DIR", CertificateDirectories)) {
        if (loader.addDirectory(path))
            return loader.finish();
    }
    if (loader.addedCertificate(0))
        return loader.finish();
    std::string text = LoadFailureText;
    if (!loader.FirstError.empty())
        text += "; " + loader.FirstError;
    return fail(std::move(text));
}

} // namespace credentials
