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
#include "credentials/certificate.h"
#include "credentials/container.h"

namespace credentials {

// Writes the certificate's stored DER and the key, encrypted under the password, to a new file
// "/tmp/nfe" + nine digits (always /tmp, whatever the environment says). Returns its path.
// From before the file is created until removeCredentialsFile, a SIGHUP, SIGINT, SIGTERM or
// SIGALRM removes the file and then ends the process as the signal would have.
Result<std::string> storeCert(const Certificate &client, const PrivateKey &key,
                              std::string_view password);

// Removes the file, and with it the removal on a signal; the outcome is of no interest to the
// run.
void removeCredentialsFile(const std::string &path);

// The nine digits of a file name, 0 to 999999999. `reseed` asks for the generator to be seeded
// afresh before drawing.
using NameDigits = std::function<std::uint32_t(bool reseed)>;

// storeCert with the directory and the digit source given, for tests. At most 10000 attempts;
// after more than 10 collisions every further draw is made with reseed set. A failure after the
// file was created removes it again. whileWriting, when given, is called with the path once the
// file exists and before anything is written to it.
using WhileWriting = std::function<void(const std::string &path)>;
Result<std::string> storeCertIn(const std::string &directory, const NameDigits &digits,
                                const Certificate &client, const PrivateKey &key,
                                std::string_view password, const WhileWriting &whileWriting = {});

} // namespace credentials
