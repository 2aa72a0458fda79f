#include "exchange/leftovers.h"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <random>
#include <tuple>

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "common/file.h"
#include "common/owned.h"
#include "common/process.h"

namespace exchange {
namespace {

// A check ended by SIGKILL (how Nagios and Naemon end an overdue check's process
// group) removes nothing; the next run of the same user removes what such runs left.

constexpr int SecondsBeforeLeftover = 60;
// How much of the directory one sweep reads (one system call's worth), and
// how many entries of the name it judges (an fstatat each, and an open for its own stale files
// only).
constexpr std::size_t MaxEntriesRead = 1024;
constexpr std::size_t MaxEntriesJudged = 256;

// A leftover: a regular file of this user, not modified for a minute. A run's file gets its
// name only once it is written and locked, so no age matters for safety; the minute only spares
// a file whose run is about to lock it in the exclusive-create fallback.
bool looksLeftover(const struct stat &info, std::time_t now) {
    return S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
           now - info.st_mtime >= SecondsBeforeLeftover;
}

// Removes the entry when it is a leftover whose lock no live run holds. A file with another name
// besides this one is not ours alone: a hard link anyone may have made to a file of this user
// (where fs.protected_hardlinks=0), an engine's state file for one. Only the name in the
// directory goes then; the file keeps every byte.
void removeIfLeftover(int directory, const char *name, std::time_t now) {
    // Judged by name first: another user's entry (a decoy) is never opened, and nothing but a
    // regular file is.
    struct stat named {};
    if (::fstatat(directory, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !looksLeftover(named, now))
        return;
    // O_NOFOLLOW: a link is never followed; O_NONBLOCK: should the name have become a FIFO
    // meanwhile, it does not stall the run. Judged again on what was opened.
    const int fd = ::openat(directory, name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;
    const common::FileDescriptor opened(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !looksLeftover(info, now))
        return;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        return;
    // Holding the lock, the file can no longer be taken by anyone else who keeps to it; but the
    // name may since have been removed by another sweep and taken by a new run's file: remove
    // the name only while it still leads to the file that is locked here.
    if (::fstatat(directory, name, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        named.st_dev != info.st_dev || named.st_ino != info.st_ino)
        return;
    // Emptied first, so that nothing of a leftover outlives its name; but only a file with this
    // one name, seen so by name and on the descriptor, the last look just before.
    struct stat last {};
    if (named.st_nlink == 1 && info.st_nlink == 1 && ::fstat(fd, &last) == 0 && last.st_nlink == 1)
        std::ignore = ::ftruncate(fd, 0);
    ::unlinkat(directory, name, 0);
}

} // namespace

bool isCredentialsFileName(std::string_view name) {
    return name.size() == 12 && name.starts_with("nfe") &&
           std::all_of(name.begin() + 3, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void sweepLeftovers(const std::string &directory) {
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    const common::Owned<DIR, ::closedir> listing(::fdopendir(fd));
    if (!listing) {
        ::close(fd);
        return;
    }
    const std::time_t now = std::time(nullptr);
    // Bounded, whatever the directory holds: another user can fill /tmp with entries, or with
    // decoys of the name, to slow every check down. So a sweep reads a bounded share of the
    // listing, from a point drawn at random to the end and then from the beginning, and what
    // one run does not reach a later one may. The order of positions along a listing is the
    // file system's own (tmpfs may list newest first), so the second part only stops at the
    // budget: a directory that fits the budget is read whole, some entries perhaps twice.
    std::uint64_t range = std::uint64_t{1} << 63;
    struct statfs system {};
    struct stat self {};
    // On tmpfs positions count entries (some 20 bytes of the directory's size each), with gaps
    // where entries went; elsewhere they are hashes over the whole range.
    if (::fstatfs(fd, &system) == 0 && system.f_type == TMPFS_MAGIC && ::fstat(fd, &self) == 0)
        range = static_cast<std::uint64_t>(self.st_size) / 10 + 3;
    const long start = static_cast<long>(std::mt19937_64(common::clockAndPidSeed())() % range);
    std::size_t read = 0, judged = 0;
    const auto visit = [&] {
        for (;;) {
            if (read == MaxEntriesRead)
                return false;
            const dirent *entry = ::readdir(listing.get());
            if (entry == nullptr)
                return true;
            ++read;
            // The name alone rules out nearly every entry of a busy /tmp, with no system call.
            if (isCredentialsFileName(entry->d_name) &&
                (entry->d_type == DT_REG || entry->d_type == DT_UNKNOWN)) {
                removeIfLeftover(fd, entry->d_name, now);
                if (++judged >= MaxEntriesJudged)
                    return false;
            }
        }
    };
    ::seekdir(listing.get(), start);
    if (visit()) {
        ::rewinddir(listing.get());
        visit();
    }
}

} // namespace exchange
