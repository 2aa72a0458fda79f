// Whether the process has run out of memory at some point: a failure that a library turns into
// some other reason (a MAC that does not match, a host that does not resolve) must be told as what
// it is, so that no operator changes a right password.
#pragma once

namespace common {

// Installs OpenSSL's allocation functions: the system's, noting each failure and then calling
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
