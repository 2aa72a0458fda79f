// Whether the process has run out of memory at some point: a failure that a library turns into
// some other reason (a MAC that does not match, a host that does not resolve) must be told as what
// it is, so that no operator changes a right password.
#pragma once

#include <cstddef>

namespace common {

// The allocation functions the libraries are given, libcurl's (curl_global_init_mem) and OpenSSL's
// (watchOpenSslAllocations): the system's, each noting a failure (noteAllocationFailure), since a
// library may word one as some other failure (a resolver that cannot start is a host that does
// not resolve). The free function needs no watching.
void *watchedMalloc(std::size_t size);
void *watchedRealloc(void *block, std::size_t size);
void *watchedCalloc(std::size_t count, std::size_t size);
char *watchedStrdup(const char *text);
void unwatchedFree(void *block);
// libcurl's free: the block wiped first, whole (libcurl keeps its own copy of every text option
// it is given, the key's pass phrase among them).
void wipingFree(void *block);

// Installs OpenSSL's allocation functions: the watched ones above, a failure then calling
// onFailure (when given), which must end the process without allocating. OpenSSL 3.5 reports a
// failed allocation through its error queue, whose set-up allocates under the same one-time
// initialisation: a failure during that initialisation would wait on itself for ever. Must come
// before OpenSSL allocates anything (OpenSSL refuses it after); returns whether it was taken.
bool watchOpenSslAllocations(void (*onFailure)() = nullptr);

// Notes an allocation failure seen elsewhere (libcurl's functions, a thread that cannot start).
// Allocates nothing.
void noteAllocationFailure();

// Whether an allocation failed in this process: one noted above, or one that OpenSSL recorded in
// this thread's error queue (by any of its libraries), which this empties. For the moment a
// run's ending is worded.
bool allocationFailed();

} // namespace common
