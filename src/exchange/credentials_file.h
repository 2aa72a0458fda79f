// The temporary credentials file's lifetime: its creation as a new owner-only file that libcurl
// reads for the transfer, its lock, its removal, and its removal on a signal. What it holds is
// credentials_pem's; the sweep of the leftovers of killed runs is leftovers'.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "exchange/credentials_pem.h"
#include "pkcs12/container.h"
#include "x509/certificate.h"

namespace exchange {

// A stored credentials file, from its creation until its removal: its end removes the file
// (removeCredentialsFile), so that no return between the two can leave it behind. A move hands
// the removal on; the object moved from removes nothing.
struct CredentialsFile {
    std::string Path;

    explicit CredentialsFile(std::string path);
    CredentialsFile(CredentialsFile &&other) noexcept;
    CredentialsFile(const CredentialsFile &) = delete;
    CredentialsFile &operator=(const CredentialsFile &) = delete;
    CredentialsFile &operator=(CredentialsFile &&) = delete;
    ~CredentialsFile();
};

// Writes credentialsPem (the certificate, its issuing chain and the encrypted key) to a new
// file "/tmp/nfe" + nine digits (always /tmp, whatever the environment says).
// Before creating it, removes the leftovers of killed runs there (see sweepLeftovers). The file
// is made unnamed (O_TMPFILE), locked and written, and only then linked at its name, so no one
// ever sees it named but unlocked or incomplete; where the file system cannot make unnamed
// files, it is created by name, exclusively. From before the file is created until
// removeCredentialsFile, every catchable signal whose default action ends the process removes
// the file and then ends the process as it would have; the file stays open and exclusively
// flock(2)ed by this process all that time. One such file exists at a time.
common::Result<CredentialsFile> storeCert(const x509::Certificate &client,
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
common::Result<CredentialsFile>
storeCertIn(const std::string &directory, const NameDigits &digits, const x509::Certificate &client,
            const pkcs12::PrivateKey &key, std::string_view password,
            const WhileWriting &whileWriting = {}, IssuingChain chain = {});

} // namespace exchange
