// Whether the process has run out of memory at some point: a failure that a library turns into
// some other reason (a MAC that does not match, a host that does not resolve) must be told as what
// it is, so that no operator changes a right password.
#pragma once

namespace common {

// Installs OpenSSL's allocation functions: the system's, noting each failure. Must come before
// OpenSSL allocates anything (OpenSSL refuses it after); returns whether it was taken.
bool watchOpenSslAllocations();

// Notes an allocation failure seen elsewhere (libcurl's functions, a thread that cannot start).
// Allocates nothing.
void noteAllocationFailure();

// Whether an allocation failed in this process: one noted above, or one that OpenSSL recorded in
// this thread's error queue (by any of its libraries), which this empties. For the moment a
// run's ending is worded.
bool allocationFailed();

} // namespace common
