// The temporary credentials file: the client certificate and its RSA key, the key encrypted under
// the container's password, in a new owner-only PEM file that libcurl reads for the transfer.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "pkcs12/container.h"
#include "x509/certificate.h"

namespace exchange {

// The client certificate's issuing chain, nearest issuer first (see x509/chain.h).
using IssuingChain = std::span<const x509::Certificate *const>;

// Writes the certificate's stored DER, then those of its issuing chain (so that libcurl sends
// them too: some authorizers know only the roots), and the key, encrypted under the password,
// to a new file "/tmp/nfe" + nine digits (always /tmp, whatever the environment says). Returns
// its path.
// Before creating it, removes the leftovers of killed runs there (see sweepLeftovers). The file
// is made unnamed (O_TMPFILE), locked and written, and only then linked at its name, so no one
// ever sees it named but unlocked or incomplete; where the file system cannot make unnamed
// files, it is created by name, exclusively. From before the file is created until
// removeCredentialsFile, every catchable signal whose default action ends the process removes
// the file and then ends the process as it would have; the file stays open and exclusively
// flock(2)ed by this process all that time.
common::Result<std::string> storeCert(const x509::Certificate &client,
                                      const pkcs12::PrivateKey &key, std::string_view password,
                                      IssuingChain chain = {});

// Empties the file (a hard link to it then keeps nothing), removes it, then releases its lock
// and puts back the signal dispositions it found; the outcome is of no interest to the run. Only
// the first call for a stored file acts (the transfer removes it as soon as libcurl has read it,
// the run again after the transfer): a later one does nothing, since by then the name may be
// another run's. Allocates nothing.
void removeCredentialsFile(const std::string &path);

// Removes the credentials file that exists at this moment, if any, and nothing else: for a run
// that must end at once (out of memory). Safe in a signal handler; allocates nothing.
void removePendingCredentialsFile();

// Removes from the directory the leftover credentials files of runs that were killed: a name of
// exactly "nfe" and nine digits, a regular file (never through a symbolic link) owned by this
// user, not modified for at least 60 seconds, and whose lock no live run holds. A file with that
// one name is emptied before it goes; one with other names as well (a hard link to a file of this
// user) is never emptied: only its "nfe" name goes. An entry is judged by name (fstatat) before it
// is opened, so another user's entries are never opened. Its cost is bounded whatever the directory
// holds: it reads 1024 entries from a point drawn at random (then from the start) and judges at
// most 256 of the name, so under a flood it may leave leftovers for later runs. Touches nothing
// else, and fails silently: what it cannot remove changes nothing for the run.
void sweepLeftovers(const std::string &directory);

// The nine digits of a file name, 0 to 999999999. `reseed` asks for the generator to be seeded
// afresh before drawing.
using NameDigits = std::function<std::uint32_t(bool reseed)>;

// Refuses a directory that others than its owner can write and that lacks the sticky bit:
// there anyone could rename or replace the file before libcurl reads it. A directory that
// cannot be looked at passes; creating the file there says what is wrong.
common::Result<void> refuseSharedWithoutStickyBit(const std::string &directory);

// storeCert with the directory and the digit source given, for tests. Refuses the directory first
// (refuseSharedWithoutStickyBit). At most 10000 attempts;
// after more than 10 collisions every further draw is made with reseed set. Sweeps the directory
// first. A failure after the file was created removes it again. whileWriting, when given, is called
// with the path once the file exists and before anything is written to it.
using WhileWriting = std::function<void(const std::string &path)>;
common::Result<std::string> storeCertIn(const std::string &directory, const NameDigits &digits,
                                        const x509::Certificate &client,
                                        const pkcs12::PrivateKey &key, std::string_view password,
                                        const WhileWriting &whileWriting = {},
                                        IssuingChain chain = {});

} // namespace exchange
