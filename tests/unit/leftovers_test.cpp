#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "exchange/leftovers.h"
#include "fixtures/environment.h"

namespace {

class Sweep : public ::testing::Test {
protected:
    fixtures::TempDir scratch;
    const std::string dir = scratch.Path;
};

// What a sweep removes and what it keeps. Only a regular file of this user named "nfe" and nine
// digits, unlocked and unmodified for a minute, goes; every row but the first is kept.
TEST_F(Sweep, SweepRemovesOnlyUnlockedStaleOwnFilesOfTheName) {
    const time_t now = time(nullptr);
    const time_t stale = now - 120;
    auto make = [&](const std::string &name) {
        fixtures::writeFile(dir + "/" + name, "x");
        return dir + "/" + name;
    };
    auto age = [](const std::string &path, time_t when) {
        const timespec times[2] = {{when, 0}, {when, 0}};
        return utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
    };
    struct Row {
        std::string Name;
        bool Removed;
    };
    std::vector<Row> rows;

    ASSERT_TRUE(age(make("nfe000000001"), stale));
    rows.push_back({"nfe000000001", true});
    make("nfe000000002"); // fresh: may be a run's that has not locked it yet
    rows.push_back({"nfe000000002", false});
    const std::string locked = make("nfe000000003");
    ASSERT_TRUE(age(locked, stale));
    const int holder = open(locked.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    rows.push_back({"nfe000000003", false});
    if (geteuid() == 0) {
        const std::string others = make("nfe000000004");
        ASSERT_EQ(chown(others.c_str(), 65534, 65534), 0);
        ASSERT_TRUE(age(others, stale));
        rows.push_back({"nfe000000004", false});
    }
    // A link of the name, to a stale file of this user: neither the link nor its target goes.
    ASSERT_TRUE(age(make("victim"), stale));
    rows.push_back({"victim", false});
    ASSERT_EQ(symlink((dir + "/victim").c_str(), (dir + "/nfe000000005").c_str()), 0);
    ASSERT_TRUE(age(dir + "/nfe000000005", stale));
    rows.push_back({"nfe000000005", false});
    ASSERT_EQ(mkdir((dir + "/nfe000000006").c_str(), 0700), 0);
    ASSERT_TRUE(age(dir + "/nfe000000006", stale));
    rows.push_back({"nfe000000006", false});
    ASSERT_EQ(mkfifo((dir + "/nfe000000007").c_str(), 0600), 0); // must not stall the sweep
    ASSERT_TRUE(age(dir + "/nfe000000007", stale));
    rows.push_back({"nfe000000007", false});
    for (const char *name : {"nfe12345678", "nfe1234567890", "nfeabcdefghi", "xnfe123456789",
                             "nfe12345678a", "NFE123456789", "nfe000000001.bak"}) {
        ASSERT_TRUE(age(make(name), stale));
        rows.push_back({name, false});
    }

    exchange::sweepLeftovers(dir);
    exchange::sweepLeftovers(dir + "/absent"); // nothing to read: nothing happens
    for (const Row &row : rows) {
        struct stat info {};
        const bool present = lstat((dir + "/" + row.Name).c_str(), &info) == 0;
        EXPECT_EQ(present, !row.Removed) << row.Name;
    }
    close(holder);
}

// A stale file of the name is emptied before the sweep removes it only when that is its one
// name. A file with a second name is not ours alone: a hard link from /tmp to another file of
// the same user (an engine's state file) loses its "nfe" name and nothing else.
TEST_F(Sweep, SweepEmptiesOnlyAFileWithOneName) {
    const timespec old[2] = {{time(nullptr) - 600, 0}, {time(nullptr) - 600, 0}};
    struct Row {
        const char *Name;
        const char *OtherName; // a second hard link, or none
        const char *Left;      // the content the file has after the sweep
    };
    const Row rows[] = {
        {"nfe000000021", nullptr, ""},
        {"nfe000000022", "state.dat", "engine state"},
        {"nfe000000023", "sub/also", "engine state"},
    };
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0700), 0);
    std::vector<int> held;
    for (const Row &row : rows) {
        const std::string path = fixtures::writeFile(dir + "/" + row.Name, "engine state");
        if (row.OtherName != nullptr) {
            ASSERT_EQ(link(path.c_str(), (dir + "/" + row.OtherName).c_str()), 0);
        }
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
        // Open without a lock: it keeps the file reachable after its names go, and stops
        // no sweep.
        held.push_back(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_GE(held.back(), 0);
    }
    exchange::sweepLeftovers(dir);
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row &row = rows[i];
        struct stat info {};
        EXPECT_NE(lstat((dir + "/" + row.Name).c_str(), &info), 0) << row.Name << " stayed";
        std::string left(64, '\0');
        const ssize_t n = pread(held[i], left.data(), left.size(), 0);
        ASSERT_GE(n, 0);
        left.resize(static_cast<std::size_t>(n));
        EXPECT_EQ(left, row.Left) << row.Name;
        if (row.OtherName != nullptr) {
            EXPECT_EQ(fixtures::readFile(dir + "/" + row.OtherName), row.Left) << row.OtherName;
        }
        close(held[i]);
    }
}

// The sweep judges an entry by name (fstatat) before it opens anything: another user's entries
// (decoys) and files too young to be leftovers are never opened.
TEST_F(Sweep, SweepOpensNoEntryItWillNotRemove) {
    if (geteuid() != 0)
        GTEST_SKIP() << "another user's file needs root to make";
    const time_t stale = time(nullptr) - 120;
    const timespec old[2] = {{stale, 0}, {stale, 0}};
    const std::string decoy = fixtures::writeFile(dir + "/nfe000000011", "x");
    ASSERT_EQ(chown(decoy.c_str(), 65534, 65534), 0);
    ASSERT_EQ(utimensat(AT_FDCWD, decoy.c_str(), old, 0), 0);
    fixtures::writeFile(dir + "/nfe000000012", "young");
    const std::string leftover = fixtures::writeFile(dir + "/nfe000000013", "x");
    ASSERT_EQ(utimensat(AT_FDCWD, leftover.c_str(), old, 0), 0);

    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, dir.c_str(), IN_OPEN), 0);
    exchange::sweepLeftovers(dir);
    std::vector<std::string> opened;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = read(watch, buffer, sizeof buffer)) > 0;) {
        for (char *p = buffer; p < buffer + n;) {
            const auto *event = reinterpret_cast<const inotify_event *>(p);
            if (event->len > 0)
                opened.emplace_back(event->name);
            p += sizeof(inotify_event) + event->len;
        }
    }
    close(watch);
    EXPECT_EQ(opened, std::vector<std::string>{"nfe000000013"});
    std::vector<std::string> kept = fixtures::directoryEntries(dir);
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, (std::vector<std::string>{"nfe000000011", "nfe000000012"}));
}

} // namespace
