#include "plugin/reporting.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include "common/file.h"
#include "common/memory.h"
#include "common/process.h"
#include "plugin/line.h"

namespace plugin {
namespace {

// Flushes both streams and ends the process without running anything else of the run.
[[noreturn]] void endProcess(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

// Formats the arguments (printf conventions) with a newline appended, prints the result on
// standard output and ends the process at once.
[[noreturn]] __attribute__((format(printf, 2, 3))) void exitf(int status, const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
    std::fputc('\n', stdout);
    endProcess(status);
}

// Prints the message and a newline on standard output and ends the process at once (through
// exitf, so every line is written by one routine).
[[noreturn]] void exit(int status, std::string_view message) {
    exitf(status, "%.*s", static_cast<int>(message.size()), message.data());
}

std::int64_t currentLevel = 0;

// The out-of-memory ending, prepared while memory was still there: the handler allocates
// nothing.
char outOfMemoryText[256];
std::size_t outOfMemoryLength = 0;
int outOfMemoryStatus = 2;
void (*outOfMemoryCleanUp)() = nullptr;

// The process ends once, with one line: a thread that also runs out of memory or faults
// (libcurl's resolver) waits for the process to end. The thread already ending, should it fault
// in its own ending, ends at once.
std::atomic<pid_t> endingThread{0};
void waitForTheEndUnlessEnding(int status) {
    pid_t none = 0;
    const pid_t self = ::gettid();
    if (endingThread.compare_exchange_strong(none, self))
        return;
    if (none == self)
        std::_Exit(status);
    for (;;)
        ::pause();
}

void endForLackOfMemory() {
    waitForTheEndUnlessEnding(outOfMemoryStatus);
    if (outOfMemoryCleanUp != nullptr)
        outOfMemoryCleanUp();
    // What the run had already printed goes first; flushing a stream allocates nothing.
    std::fflush(stdout);
    // A failed write has no one left to be told to: this is the run's last act.
    (void)common::writeAll(STDOUT_FILENO, {outOfMemoryText, outOfMemoryLength});
    std::_Exit(outOfMemoryStatus);
}

// From here on, an allocation that fails ends the run with the prefix and the system's reason
// as its line, instead of an abort. Allocates nothing itself, so it may be the first step.
void endOnOutOfMemory(const char *prefix, State status, void (*cleanUp)()) {
    // The prefix and the reason in lower case throughout, as reasonInLowerCase words it.
    std::size_t length = 0;
    const auto append = [&length](const char *text, bool lower) {
        for (; *text != '\0' && length < sizeof outOfMemoryText - 1; ++text) {
            const auto c = static_cast<unsigned char>(*text);
            outOfMemoryText[length++] = static_cast<char>(lower && c < 0x80 ? std::tolower(c) : c);
        }
    };
    append(prefix, false);
    append(std::strerror(ENOMEM), true);
    outOfMemoryText[length++] = '\n';
    outOfMemoryLength = length;
    outOfMemoryStatus = static_cast<int>(status);
    outOfMemoryCleanUp = cleanUp;
    std::set_new_handler(endForLackOfMemory);
}

#ifndef NFE_SANITIZERS
// The internal-failure ending's prefix, kept for the handler.
const char *internalFailurePrefix = "";

// The line in a buffer of its own, the signal's number in decimal: nothing here may allocate,
// lock or use stdio.
extern "C" void endOnFatalSignal(int signal) {
    waitForTheEndUnlessEnding(outOfMemoryStatus);
    if (outOfMemoryCleanUp != nullptr)
        outOfMemoryCleanUp();
    char line[256];
    std::size_t length = 0;
    const auto append = [&](const char *text) {
        for (; *text != '\0' && length < sizeof line - 16; ++text)
            line[length++] = *text;
    };
    append(internalFailurePrefix);
    append(" (sinal ");
    char digits[12];
    std::size_t count = 0;
    for (unsigned n = static_cast<unsigned>(signal); count == 0 || n != 0; n /= 10)
        digits[count++] = static_cast<char>('0' + n % 10);
    while (count > 0)
        line[length++] = digits[--count];
    line[length++] = ')';
    line[length++] = '\n';
    for (std::size_t written = 0; written < length;) {
        const ssize_t n = ::write(STDOUT_FILENO, line + written, length - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        written += static_cast<std::size_t>(n);
    }
    ::_exit(outOfMemoryStatus);
}

// On its own stack, so that a main thread that overflowed its own still gets its line. Other
// threads (libcurl's resolver) run it on theirs.
alignas(16) char fatalSignalStack[64 * 1024];

#endif

void endOnFatalSignals([[maybe_unused]] const char *prefix) {
#ifndef NFE_SANITIZERS
    internalFailurePrefix = prefix;
    stack_t stack{};
    stack.ss_sp = fatalSignalStack;
    stack.ss_size = sizeof fatalSignalStack;
    (void)::sigaltstack(&stack, nullptr);
    struct sigaction action {};
    action.sa_handler = endOnFatalSignal;
    action.sa_flags = SA_ONSTACK;
    sigfillset(&action.sa_mask);
    for (const int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT})
        (void)::sigaction(signal, &action, nullptr);
#endif
}

} // namespace

// Texts carry what the operator gave (the container's path, NFE_PASSWORD_FILE's value), which
// may hold a line break or a vertical bar; a monitoring engine reads the first line only, and
// from a bar on, performance data.
Ending criticalEnding(const common::Error &error) {
    if (auto lackOfMemory = outOfMemoryEnding())
        return *std::move(lackOfMemory);
    return {State::Critical, oneLine(error.text)};
}

std::optional<Ending> outOfMemoryEnding() {
    if (outOfMemoryLength == 0 || !common::allocationFailed())
        return std::nullopt;
    // Without the newline that the handler writes itself.
    return Ending{static_cast<State>(outOfMemoryStatus),
                  std::string(outOfMemoryText, outOfMemoryLength - 1)};
}

void setTraceLevel(std::int64_t level) {
    currentLevel = level;
}

std::string traceRecord(std::string_view message, const std::tm &t) {
    char prefix[96];
    std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", t.tm_year + 1900,
                  t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    std::string record = prefix;
    record += message;
    record += "\n\n";
    return record;
}

void trace(std::string_view message) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::fflush(stderr);
    // Nothing could be done about a failed write on the way out.
    (void)common::writeAll(STDERR_FILENO, traceRecord(message, local));
}

void debug(std::string_view message, std::int64_t level) {
    if (!message.empty() && currentLevel >= level)
        trace(message);
}

void end(const Ending &ending) {
    const int status = static_cast<int>(ending.Status);
    if (ending.Line)
        exit(status, *ending.Line);
    endProcess(status);
}

void writeError(std::string_view text) {
    std::fflush(stderr);
    // Nothing could be done about a failed write on the way out.
    (void)common::writeAll(STDERR_FILENO, text);
}

ProcessStart::ProcessStart(const char *outOfMemoryPrefix, const char *internalFailurePrefix,
                           State status, void (*cleanUp)()) {
    common::openStandardDescriptors();
    common::keepMemoryPrivate();
    // The out-of-memory ending is prepared first: from then on a failed allocation of OpenSSL's
    // ends the run with it too, before OpenSSL has allocated anything (it does on first use).
    endOnOutOfMemory(outOfMemoryPrefix, status, cleanUp);
    endOnFatalSignals(internalFailurePrefix);
    (void)common::watchOpenSslAllocations(endForLackOfMemory);
}

} // namespace plugin
