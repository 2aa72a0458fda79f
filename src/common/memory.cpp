#include "common/memory.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <malloc.h>

#include <openssl/crypto.h>
#include <openssl/err.h>

#include "common/secret.h"

namespace common {
namespace {

// A thread of libcurl's resolver may allocate through OpenSSL's functions too.
std::atomic<bool> failed{false};
void (*openSslFailureEnds)() = nullptr;

// What OpenSSL's allocation returned: a failure, noted already, then ends the run when asked.
void *endingOnFailure(void *block, bool asked) {
    if (block == nullptr && asked && openSslFailureEnds != nullptr)
        openSslFailureEnds();
    return block;
}

// The watched functions in the form OpenSSL calls them.
void *openSslMalloc(std::size_t size, const char *, int) {
    return endingOnFailure(watchedMalloc(size), size != 0);
}

void *openSslRealloc(void *block, std::size_t size, const char *, int) {
    return endingOnFailure(watchedRealloc(block, size), size != 0);
}

void openSslFree(void *block, const char *, int) {
    unwatchedFree(block);
}

// ERR_R_MALLOC_FAILURE from any library of OpenSSL, or a system call's ENOMEM that it recorded.
bool recordsAllocationFailure(unsigned long code) {
    if (ERR_SYSTEM_ERROR(code))
        return ERR_GET_REASON(code) == ENOMEM;
    return ERR_GET_REASON(code) == ERR_R_MALLOC_FAILURE;
}

} // namespace

void *watchedMalloc(std::size_t size) {
    void *block = std::malloc(size);
    if (block == nullptr && size != 0)
        noteAllocationFailure();
    return block;
}

void *watchedRealloc(void *block, std::size_t size) {
    void *grown = std::realloc(block, size);
    if (grown == nullptr && size != 0)
        noteAllocationFailure();
    return grown;
}

void *watchedCalloc(std::size_t count, std::size_t size) {
    void *block = std::calloc(count, size);
    if (block == nullptr && count != 0 && size != 0)
        noteAllocationFailure();
    return block;
}

char *watchedStrdup(const char *text) {
    char *copy = ::strdup(text);
    if (copy == nullptr)
        noteAllocationFailure();
    return copy;
}

void unwatchedFree(void *block) {
    std::free(block);
}

void wipingFree(void *block) {
    if (block != nullptr)
        wipeMemory(block, ::malloc_usable_size(block));
    std::free(block);
}

bool watchOpenSslAllocations(void (*onFailure)()) {
    openSslFailureEnds = onFailure;
    const bool taken = CRYPTO_set_mem_functions(openSslMalloc, openSslRealloc, openSslFree) == 1;
    // The error queue's own state, made now: an error recorded when memory is short then has
    // somewhere to go.
    ERR_clear_error();
    return taken;
}

void noteAllocationFailure() {
    failed.store(true, std::memory_order_relaxed);
}

bool allocationFailed() {
    if (failed.load(std::memory_order_relaxed))
        return true;
    // OpenSSL offers no walk that leaves the queue whole; by now it has nothing more to say.
    bool recorded = false;
    for (unsigned long code = ERR_get_error(); code != 0; code = ERR_get_error())
        recorded = recorded || recordsAllocationFailure(code);
    if (recorded)
        noteAllocationFailure();
    return recorded;
}

} // namespace common
