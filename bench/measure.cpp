// Runs a command and prints its own CPU time and peak resident set size, taken from wait4.
// The bench starts commands through this small process rather than from Python: a child's
// peak RSS counts the memory of the process it was forked from, and Python's would hide the
// figure being measured.
//
//   bench_measure COMMAND [ARG...]   →   "<user µs> <system µs> <peak RSS KiB> <exit status>"
#include <cstdio>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc < 2)
        return 64;
    const pid_t pid = fork();
    if (pid < 0)
        return 71;
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execvp(argv[1], argv + 1);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) < 0)
        return 71;
    const long code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::printf("%ld %ld %ld %ld\n",
                static_cast<long>(usage.ru_utime.tv_sec) * 1000000 + usage.ru_utime.tv_usec,
                static_cast<long>(usage.ru_stime.tv_sec) * 1000000 + usage.ru_stime.tv_usec,
                usage.ru_maxrss, code);
    return 0;
}
