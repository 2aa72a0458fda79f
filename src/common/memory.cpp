#include "common/memory.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include <openssl/crypto.h>
#include <openssl/err.h>

namespace common {
namespace {

// A thread of libcurl's resolver may allocate through OpenSSL's functions too.
std::atomic<bool> failed{false};
void (*openSslFailureEnds)() = nullptr;

void openSslAllocationFailed() {
    noteAllocationFailure();
    if (openSslFailureEnds != nullptr)
        openSslFailureEnds();
}

void *watchedMalloc(std::size_t size, const char *, int) {
    void *block = std::malloc(size);
    if (block == nullptr && size != 0)
        openSslAllocationFailed();
    return block;
}

void *watchedRealloc(void *block, std::size_t size, const char *, int) {
    void *grown = std::realloc(block, size);
    if (grown == nullptr && size != 0)
        openSslAllocationFailed();
    return grown;
}

void watchedFree(void *block, const char *, int) {
    std::free(block);
}

// ERR_R_MALLOC_FAILURE from any library of OpenSSL, or a system call's ENOMEM that it recorded.
bool recordsAllocationFailure(unsigned long code) {
    if (ERR_SYSTEM_ERROR(code))
        return ERR_GET_REASON(code) == ENOMEM;
    return ERR_GET_REASON(code) == ERR_R_MALLOC_FAILURE;
}

} // namespace

bool watchOpenSslAllocations(void (*onFailure)()) {
    openSslFailureEnds = onFailure;
    const bool taken = CRYPTO_set_mem_functions(watchedMalloc, watchedRealloc, watchedFree) == 1;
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
