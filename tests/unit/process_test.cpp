#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/process.h"
#include "fixtures/environment.h"

namespace {

// In a child, so that the test process itself stays as it was.
TEST(KeepMemoryPrivate, NotDumpableAndNoCore) {
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        const rlimit generous{RLIM_INFINITY, RLIM_INFINITY};
        setrlimit(RLIMIT_CORE, &generous);
        common::keepMemoryPrivate();
        rlimit core{};
        getrlimit(RLIMIT_CORE, &core);
        _exit(prctl(PR_GET_DUMPABLE) == 0 && core.rlim_cur == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

} // namespace

namespace {

// The check as a monitoring engine may start it: standard input and output closed. It is held
// at its first trace line by a standard error that nobody reads (a full pipe), after it has read
// its command line, password included. By then its standard descriptors are /dev/null, not free
// for the credentials file to take, and it is not dumpable: /proc shows it as root's, so no core
// file and no other process of its user can get at the password.
TEST(Executable, StandardDescriptorsValidAndNotDumpableBeforeThePasswordIsRead) {
    if (geteuid() != 0)
        GTEST_SKIP() << "whether another user's process is dumpable shows to root only";
    // A copy the unprivileged user can reach: the build tree may lie below a private directory
    // (root's home on a fresh machine).
    const fixtures::TempDir reachable;
    const std::string executable = reachable / "check_nfe_status";
    std::filesystem::copy_file(NFE_BINARY_DIR "/check_nfe_status", executable);
    ASSERT_EQ(::chmod(reachable.Path.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(executable.c_str(), 0755), 0);
    int err[2];
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    ASSERT_EQ(fcntl(err[1], F_SETFL, O_NONBLOCK), 0);
    const std::string filler(4096, 'x');
    while (write(err[1], filler.data(), filler.size()) > 0) {
    }
    ASSERT_EQ(fcntl(err[1], F_SETFL, 0), 0);

    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        close(0);
        close(1);
        dup2(err[1], 2);
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(120);
        execl(executable.c_str(), "check_nfe_status", "-certificate", "c.p12", "-password",
              "segredo", "-uf", "SP", "-verbose", "1", nullptr);
        _exit(127);
    }
    close(err[1]);
    const std::string proc = "/proc/" + std::to_string(child);
    auto wchan = [&] {
        std::ifstream in(proc + "/wchan");
        std::string text;
        std::getline(in, text);
        return text;
    };
    // "pipe_write", or "anon_pipe_write" on newer kernels.
    for (int i = 0; i < 500 && !wchan().ends_with("pipe_write"); ++i)
        usleep(10000);
    EXPECT_TRUE(wchan().ends_with("pipe_write")) << wchan();

    char target[64] = {};
    for (const char *fd : {"/fd/0", "/fd/1"}) {
        const ssize_t n = readlink((proc + fd).c_str(), target, sizeof target - 1);
        EXPECT_EQ(std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0), "/dev/null") << fd;
    }
    struct stat info {};
    ASSERT_EQ(stat((proc + "/mem").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 0u) << "dumpable while it holds the password";

    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    close(err[0]);
}

} // namespace
