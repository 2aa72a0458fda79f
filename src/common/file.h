// Reading and writing whole files, and the wording of system errors in our messages.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

#include "common/error.h"
#include "common/secret.h"

namespace common {

// The system's description of an error number in lower case throughout ("permission denied"),
// as the container and credentials-file messages give it. reasonAsWorded lowers the first
// letter only.
std::string reasonInLowerCase(int error);

// The platform's own wording with only its first letter lowered ("remote I/O error"), as the
// trust store's messages give it.
std::string reasonAsWorded(int error);

// A failed file operation: what was done, to which path, and the error number.
struct FileError {
    const char *Operation = "";
    std::string Path;
    int Code = 0;
};

// "open /x/ca.pem: permission denied", with the reason in lower case throughout
// (reasonInLowerCase).
std::string describeInLowerCase(const FileError &error);

// The same with the platform's wording of the reason (see reasonAsWorded).
std::string describeAsWorded(const FileError &error);

// Which file: two paths that name the same file give the same id.
struct FileId {
    dev_t Device = 0;
    ino_t Inode = 0;
    auto operator<=>(const FileId &) const = default;
};

// A read-only mapping of a whole file, released with the last reference to it.
struct Mapping {
    void *Address = nullptr;
    std::size_t Length = 0;
    Mapping(void *address, std::size_t length) : Address(address), Length(length) {}
    Mapping(const Mapping &) = delete;
    Mapping &operator=(const Mapping &) = delete;
    ~Mapping();
};

// The whole content of a file: a view into its mapping when the file is large, else into the
// caller's buffer.
struct FileContent {
    std::string_view Text;
    std::optional<FileId> Id;     // known for files whose status was asked
    std::shared_ptr<Mapping> Map; // holds the mapping Text points into, when it is mapped
};

// Files this large (a bundle of authorities) are mapped rather than copied: fresh heap pages
// cost more than the page cache's own, and a reader can keep pointing into the mapping.
inline constexpr std::size_t MapThreshold = 64 * 1024;

// Reads an open file to its end; info is its status when known. The shown path goes into the
// error only. The buffer is reused from file to file.
[[nodiscard]] common::Result<void, FileError> readOpened(int fd, const struct stat *info,
                                                         std::string_view shownPath,
                                                         std::string &buffer, FileContent &content);

// Reads a whole file by path, whatever kind of file it is (a pipe will do).
[[nodiscard]] common::Result<void, FileError> readWhole(const std::string &path,
                                                        std::string &buffer, FileContent &content);

// The whole file as bytes; an empty file gives none. Errors name "open" or "read", the path and
// the reason in lower case.
common::Result<std::vector<std::uint8_t>> readWholeFile(const std::string &path);

// The whole content of a regular file of at most maxBytes. The file is opened without blocking,
// so that a FIFO or a device of that name cannot stall the run, and is then judged on what was
// opened: anything but a regular file, or one larger than maxBytes, is refused before a byte is
// read. Errors name "open" or "read", the path and the reason ("read /x: is a directory",
// "read /x: a FIFO, not a regular file", "read /x: file too large: 2147483648 bytes, at most
// 1048576").
common::Result<std::vector<std::uint8_t>> readRegularFile(const std::string &path,
                                                          std::size_t maxBytes);
// The same for a file that holds a secret (the password file): read into a Secret, so that no
// block it grows through keeps the bytes.
common::Result<common::Secret> readSecretFile(const std::string &path, std::size_t maxBytes);

// Writes all of data, retrying short and interrupted writes; on failure, the error number
// (EIO when the system wrote nothing and said nothing).
[[nodiscard]] common::Result<void, int> writeAll(int fd, std::string_view data);

// An open descriptor, closed with its owner.
struct FileDescriptor {
    int Fd = -1;
    FileDescriptor(int fd) : Fd(fd) {}
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;
    ~FileDescriptor();
};

} // namespace common
