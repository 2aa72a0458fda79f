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
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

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

std::string keyOf(der::View bytes) {
    return std::string(textOf(bytes));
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

struct DirClose {
    void operator()(DIR *dir) const { ::closedir(dir); }
};

// A read-only mapping of a whole file, released with the struct.
struct Mapping {
    void *Address = MAP_FAILED;
    std::size_t Length = 0;
    Mapping() = default;
    Mapping(const Mapping &) = delete;
    Mapping &operator=(const Mapping &) = delete;
    ~Mapping() {
        if (Address != MAP_FAILED)
            ::munmap(Address, Length);
    }
};

// Files this large (a bundle) are mapped rather than copied: fresh heap pages cost more than
// the page cache's own.
constexpr std::size_t MapThreshold = 64 * 1024;

// The whole content of a file. Large files are mapped; small ones are read into a buffer that
// is reused from file to file.
struct FileContent {
    std::string_view Text;
    FileId Id;
    Mapping Map;
};

// Reads an open file to its end. The shown path goes into the error text only.
std::expected<void, ReadError> readOpened(int fd, const struct stat *info,
                                          std::string_view shownPath, std::string &buffer,
                                          FileContent &content) {
    const bool regular = info != nullptr && S_ISREG(info->st_mode);
    if (info != nullptr)
        content.Id = {info->st_dev, info->st_ino};
    const auto size = regular ? static_cast<std::size_t>(info->st_size) : 0;
    if (size >= MapThreshold) {
        void *address = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (address != MAP_FAILED) {
            content.Map.Address = address;
            content.Map.Length = size;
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
    char *end = scratch.data();
    for (const char c : text) {
        *end = c;
        end += c != ' ' && c != '\t' && c != '\r' && c != '\n';
    }
    const std::string_view clean(scratch.data(), static_cast<std::size_t>(end - scratch.data()));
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

// Calls visit with the DER of each PEM block of type "CERTIFICATE" without header lines. The
// view is valid during the call only.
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
        if (!decodeBase64(rest.substr(0, endAt), scratch, der))
            continue;
        rest = splitLine(trailer).second;
        if (type == "CERTIFICATE" && !headers)
            visit(der::View(der));
    }
}

void appendCertificate(TrustStore &store, const Certificate &certificate) {
    const std::size_t index = store.Certificates.size();
    store.BySubject[keyOf(certificate.Subject.Raw)].push_back(index);
    if (!certificate.SubjectKeyId.empty()) {
        store.BySubjectKeyId[keyOf(certificate.SubjectKeyId)].push_back(index);
    }
    store.Certificates.push_back(certificate.Raw);
}

// Everything met while loading: the store, each certificate encoding seen (parsed or not) and
// each file read. A bundle and the directory beside it usually hold the same certificates, and
// hash links point at files already read, so no file is read twice and no encoding is parsed
// twice.
struct Loader {
    struct Seen {
        bool Parsed = false;
        std::size_t Index = 0; // into Store.Certificates when parsed, else into Rejected
    };

    TrustStore Store;
    std::unordered_multimap<std::size_t, Seen> SeenEncodings;
    std::vector<Bytes> Rejected;
    std::map<FileId, bool> SeenFiles; // whether the file held a certificate
    std::string FirstError;
    // Buffers reused from file to file and block to block.
    std::string FileBuffer;
    std::string Scratch;
    Bytes Der;

    void remember(const ReadError &error) {
        if (FirstError.empty() && error.Code != ENOENT)
            FirstError = error.Text;
    }

    // Whether the encoding is a certificate (added now or already in the store).
    bool addEncoding(der::View encoding) {
        const std::size_t hash = std::hash<std::string_view>{}(textOf(encoding));
        const auto [first, last] = SeenEncodings.equal_range(hash);
        for (auto it = first; it != last; ++it) {
            const Seen seen = it->second;
            const Bytes &known =
                seen.Parsed ? Store.Certificates[seen.Index] : Rejected[seen.Index];
            if (std::ranges::equal(known, encoding))
                return seen.Parsed;
        }
        const auto certificate = parseCertificate(encoding);
        if (!certificate) {
            SeenEncodings.emplace(hash, Seen{false, Rejected.size()});
            Rejected.emplace_back(encoding.begin(), encoding.end());
            return false;
        }
        SeenEncodings.emplace(hash, Seen{true, Store.Certificates.size()});
        appendCertificate(Store, *certificate);
        return true;
    }

    // Whether the file held at least one certificate.
    bool addFile(const FileContent &file) {
        bool found = false;
        forEachCertificateBlock(file.Text, Scratch, Der,
                                [&](der::View block) { found |= addEncoding(block); });
        SeenFiles.emplace(file.Id, found);
        return found;
    }

    // Whether a certificate came from the directory's files.
    bool addDirectory(const std::string &path) {
        const std::unique_ptr<DIR, DirClose> dir(::opendir(path.c_str()));
        if (!dir) {
            remember(readError("open", path, errno));
            return false;
        }
        std::vector<DirectoryEntry> entries;
        while (const dirent *entry = ::readdir(dir.get())) {
            const std::string_view name = entry->d_name;
            if (name != "." && name != "..")
                entries.push_back({std::string(name), entry->d_type, std::nullopt});
        }
        std::ranges::sort(entries, {}, &DirectoryEntry::Name);
        const Directory directory{::dirfd(dir.get()), entries};
        bool found = false;
        for (std::size_t i = 0; i < entries.size(); ++i)
            found |= addEntry(directory, i);
        return found;
    }

    struct DirectoryEntry {
        std::string Name;
        unsigned char Type = DT_UNKNOWN;
        std::optional<bool> Found; // whether its file held a certificate, once read
    };
    struct Directory {
        int Fd;
        std::vector<DirectoryEntry> &Entries;
    };

    // Whether the entry's file holds a certificate. An entry is read as the file it names; a
    // link to another entry of the directory (an OpenSSL hash link) shares that entry's answer,
    // so it costs one readlink instead of a second open.
    bool addEntry(const Directory &directory, std::size_t index) {
        DirectoryEntry &entry = directory.Entries[index];
        if (!entry.Found && entry.Type == DT_DIR)
            entry.Found = false;
        if (!entry.Found && entry.Type == DT_LNK) {
            if (DirectoryEntry *sibling = linkedSibling(directory, entry)) {
                if (!sibling->Found)
                    sibling->Found = addEntryFile(directory.Fd, sibling->Name);
                entry.Found = sibling->Found;
            }
        }
        if (!entry.Found)
            entry.Found = addEntryFile(directory.Fd, entry.Name);
        return *entry.Found;
    }

    // The other entry of the same directory that a link names, if that is what it names.
    static DirectoryEntry *linkedSibling(const Directory &directory, const DirectoryEntry &link) {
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
    bool addEntryFile(int directory, const std::string &name) {
        const FileDescriptor file{
            ::openat(directory, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
        struct stat info {};
        if (file.Fd < 0 || ::fstat(file.Fd, &info) != 0 || !S_ISREG(info.st_mode))
            return false;
        if (const auto seen = SeenFiles.find({info.st_dev, info.st_ino}); seen != SeenFiles.end()) {
            return seen->second;
        }
        FileContent content;
        if (!readOpened(file.Fd, &info, name, FileBuffer, content))
            return false;
        return addFile(content);
    }
};

std::vector<std::string> candidates(const char *variable, const auto &defaults) {
    const char *value = std::getenv(variable);
    if (value != nullptr && *value != '\0')
        return {value};
    return {defaults.begin(), defaults.end()};
}

} // namespace

bool containsCertificate(const TrustStore &store, const Certificate &certificate) {
    for (const std::size_t index : findBySubject(store, certificate.Subject.Raw)) {
        if (store.Certificates[index] == certificate.Raw)
            return true;
    }
    return false;
}

bool addCertificate(TrustStore &store, const Certificate &certificate) {
    if (containsCertificate(store, certificate))
        return false;
    appendCertificate(store, certificate);
    return true;
}

std::span<const std::size_t> findBySubject(const TrustStore &store, der::View subject) {
    const auto found = store.BySubject.find(keyOf(subject));
    if (found == store.BySubject.end())
        return {};
    return found->second;
}

std::span<const std::size_t> findBySubjectKeyId(const TrustStore &store, der::View keyId) {
    const auto found = store.BySubjectKeyId.find(keyOf(keyId));
    if (found == store.BySubjectKeyId.end())
        return {};
    return found->second;
}

std::vector<Bytes> certificateBlocks(std::string_view pem) {
    std::vector<Bytes> blocks;
    std::string scratch;
    Bytes der;
    forEachCertificateBlock(pem, scratch, der, [&](der::View block) {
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
            return std::move(loader.Store);
    }
    if (!loader.Store.Certificates.empty())
        return std::move(loader.Store);
    std::string text = LoadFailureText;
    if (!loader.FirstError.empty())
        text += "; " + loader.FirstError;
    return fail(std::move(text));
}

} // namespace credentials
