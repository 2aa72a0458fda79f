#include "common/file.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace common {

std::string reasonInLowerCase(int error) {
    std::string reason = std::strerror(error);
    for (char &c : reason)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return reason;
}

std::string reasonAsWorded(int error) {
    std::string reason = std::strerror(error);
    if (!reason.empty())
        reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    return reason;
}

std::string describeInLowerCase(const FileError &error) {
    return std::string(error.Operation) + " " + error.Path + ": " + reasonInLowerCase(error.Code);
}

std::string describeAsWorded(const FileError &error) {
    return std::string(error.Operation) + " " + error.Path + ": " + reasonAsWorded(error.Code);
}

Mapping::~Mapping() {
    ::munmap(Address, Length);
}

FileDescriptor::~FileDescriptor() {
    if (Fd >= 0)
        ::close(Fd);
}

common::Result<void, FileError> readOpened(int fd, const struct stat *info,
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
            return std::unexpected(FileError{"read", std::string(shownPath), errno});
        }
        used += static_cast<std::size_t>(n);
        // A regular file comes back whole unless its end was reached; no need to ask again.
        if (n == 0 || (regular && static_cast<std::size_t>(n) < wanted))
            break;
    }
    content.Text = {buffer.data(), used};
    return {};
}

common::Result<void, FileError> readWhole(const std::string &path, std::string &buffer,
                                          FileContent &content) {
    const FileDescriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.Fd < 0)
        return std::unexpected(FileError{"open", path, errno});
    struct stat info {};
    const bool known = ::fstat(file.Fd, &info) == 0;
    return readOpened(file.Fd, known ? &info : nullptr, path, buffer, content);
}

common::Result<std::vector<std::uint8_t>> readWholeFile(const std::string &path) {
    const FileDescriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.Fd < 0)
        return common::fail(describeInLowerCase({"open", path, errno}));
    // Without the file's status: read to the end, never mapped, so the bytes are our own copy.
    std::string buffer;
    FileContent content;
    if (auto read = readOpened(file.Fd, nullptr, path, buffer, content); !read)
        return common::fail(describeInLowerCase(read.error()));
    return std::vector<std::uint8_t>(content.Text.begin(), content.Text.end());
}

namespace {

// What a file is, in the words of a refusal; empty for a regular file.
std::string_view notRegular(mode_t mode) {
    if (S_ISREG(mode))
        return {};
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    if (S_ISSOCK(mode))
        return "a socket";
    return "not a plain file";
}

template <class Buffer>
common::Result<Buffer> readRegularFileInto(const std::string &path, std::size_t maxBytes) {
    // Judged by name first, so that a device is never opened (opening one can rewind a tape or
    // wait for a carrier); then again on what was opened, which is what counts.
    const auto regular = [&path](const struct stat &info) -> common::Result<void> {
        if (S_ISDIR(info.st_mode))
            return common::fail(describeInLowerCase({"read", path, EISDIR}));
        if (const std::string_view kind = notRegular(info.st_mode); !kind.empty())
            return common::fail("read " + path + ": " + std::string(kind) + ", not a regular file");
        return {};
    };
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return common::fail(describeInLowerCase({"open", path, errno}));
    NFE_TRY(regular(info));
    // O_NONBLOCK: should the name have become a FIFO meanwhile, opening it still returns at once;
    // O_NOCTTY: nor does a terminal become ours.
    const FileDescriptor file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    if (file.Fd < 0)
        return common::fail(describeInLowerCase({"open", path, errno}));
    if (::fstat(file.Fd, &info) != 0)
        return common::fail(describeInLowerCase({"read", path, errno}));
    NFE_TRY(regular(info));
    if (info.st_size < 0 || static_cast<std::uint64_t>(info.st_size) > maxBytes) {
        return common::fail("read " + path + ": " + reasonInLowerCase(EFBIG) + ": " +
                            std::to_string(info.st_size) + " bytes, at most " +
                            std::to_string(maxBytes));
    }
    // The size said is only a hint (a file that grows, a /proc file that says 0): read on to the
    // end, but never more than one byte beyond the bound, which is enough to refuse the file.
    Buffer bytes;
    bytes.resize(static_cast<std::size_t>(info.st_size) + 1);
    std::size_t used = 0;
    for (;;) {
        if (used == bytes.size()) {
            if (used > maxBytes) {
                return common::fail("read " + path + ": " + reasonInLowerCase(EFBIG) +
                                    ": more than " + std::to_string(maxBytes) + " bytes");
            }
            bytes.resize(std::min(bytes.size() * 2, maxBytes + 1));
        }
        const ssize_t n = ::read(file.Fd, bytes.data() + used, bytes.size() - used);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return common::fail(describeInLowerCase({"read", path, errno}));
        if (n == 0)
            break;
        used += static_cast<std::size_t>(n);
    }
    bytes.resize(used);
    return bytes;
}

} // namespace

common::Result<std::vector<std::uint8_t>> readRegularFile(const std::string &path,
                                                          std::size_t maxBytes) {
    return readRegularFileInto<std::vector<std::uint8_t>>(path, maxBytes);
}

common::Result<common::Secret> readSecretFile(const std::string &path, std::size_t maxBytes) {
    return readRegularFileInto<common::Secret>(path, maxBytes);
}

common::Result<void, int> writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return std::unexpected(n < 0 ? errno : EIO);
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

} // namespace common
