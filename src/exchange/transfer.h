// The HTTPS transfer: one libcurl easy handle per run, one POST per handle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <curl/curl.h>

#include "common/error.h"
#include "common/owned.h"

namespace exchange {

// What libcurl points into once a transfer is configured (URL, credentials path, pass phrase,
// body, header list, trust directories): CURLOPT_POSTFIELDS and CURLOPT_HTTPHEADER are not
// copied by libcurl.
struct TransferTexts;
struct FreeTransferTexts {
    void operator()(TransferTexts *texts) const;
};

// One transfer: libcurl's easy handle and the texts it points into. The handle is cleaned up
// before the texts it points into go, whatever the order of the fields: the destructor and the
// move assignment do it in that order.
struct Transfer {
    std::unique_ptr<TransferTexts, FreeTransferTexts> Texts;
    common::Owned<CURL, curl_easy_cleanup> Handle;

    Transfer() = default;
    Transfer(Transfer &&) noexcept = default;
    Transfer &operator=(Transfer &&other) noexcept;
    ~Transfer();
};

// A new transfer with its easy handle, or the run's line when libcurl cannot make one.
// libcurl's global set-up happens here, with its defaults but allocation functions that note a
// failure (common::noteAllocationFailure). SSLKEYLOGFILE, which libcurl opens then, is first
// removed from the environment unless it names a regular file.
common::Result<Transfer> createTransfer();

// Where the handshake finds the authorities it trusts for the authorizer's certificate, as
// libcurl's CA directory option takes it (OpenSSL's list, separated by ':'): libcurl's default CA
// directory (else OpenSSL's), then the shipped ICP-Brasil set at shippedSet when a directory is
// there. Both are directories of certificates named by subject hash, which OpenSSL searches only
// for the certificates a chain needs. libcurl's default CA bundle is left out: on a store that
// update-ca-certificates keeps, the directory holds the same authorities, and OpenSSL would
// decode all of the bundle's before every handshake.
std::string serverTrustDirectories(CURL *handle, const std::string &shippedSet);

struct TransferSettings {
    std::string Url;
    std::string CredentialsPath;   // the PEM file holding both the certificate and the key
    std::string_view Password;     // the key's pass phrase (copied as a Secret)
    std::string Envelope;          // the POST body
    std::int64_t Verbosity = 0;    // libcurl's own diagnostics, the TLS handshake's too, above 2
    long TimeoutSeconds = 0;       // the whole transfer's limit; 0 for none
    std::string ServerAuthorities; // the shipped ICP-Brasil set's directory
};

// Sets URL, client certificate, key, pass phrase, the removal of the credentials file once it is
// read (removeCredentialsOnceLoaded), body, verbosity (with writeVerbose as the debug callback
// above level 2), the two headers, the time limit and the server trust (serverTrustDirectories,
// and no CA bundle), in that order. libcurl is handed copies that the transfer owns (its Texts),
// because it keeps pointers to the body and the header list instead of copying them. Fails, with
// the allocation failure noted (the run's ending is then the out-of-memory line), when the header
// list cannot be built: the request must never go out without its two headers.
common::Result<void> configureTransfer(Transfer &transfer, const TransferSettings &settings);

// The SSL context callback (CURLOPT_SSL_CTX_FUNCTION), with the credentials file's path as its
// data: libcurl calls it after it has loaded the client certificate and key into the context and
// before the handshake, so the file is removed there (exchange::removeCredentialsFile) when
// the context holds both; the run's removal after the transfer remains for every path that does
// not get this far. Always lets the transfer go on.
CURLcode removeCredentialsOnceLoaded(CURL *handle, void *context, void *path) noexcept;

struct TransferOutcome {
    std::string Body;            // whatever arrived, also when the transfer failed
    common::Result<void> Status; // else "curl: " and libcurl's description
};

// Performs the transfer, collecting the body through writeBody. libcurl's out-of-memory result,
// and a failed resolution when no thread can start (libcurl's resolver needs one), are noted as
// allocation failures, so that the run's ending names the lack of memory.
TransferOutcome doRequest(CURL *handle);

// One piece of libcurl's verbose account as `curl -v` writes it: a text (its TLS handshake
// messages and alerts among them) after "* ", received header lines after "< ", sent ones after
// "> ", each line prefixed. Every other piece (body, raw TLS records) gives nothing.
std::string verboseText(curl_infotype type, std::string_view data);

// The debug callback installed above level 2: writes verboseText to standard error.
int writeVerbose(CURL *handle, curl_infotype type, char *data, std::size_t size,
                 void *userdata) noexcept;

// Renames the first two occurrences of "nfeStatusServicoNFResult" in one chunk to
// "nfeResultMsg", the result element name the response reader looks for.
std::string renameResultElement(std::string_view chunk);

// The write callback: appends the renamed chunk to the std::string at userdata and reports every
// byte taken. An empty chunk is taken as it is (0 of 0 bytes), which neither stops nor pauses
// the transfer. A chunk that would grow the body beyond config::MaxAnswerBytes, or that cannot
// be stored, is refused (0), which ends the transfer with libcurl's write error.
std::size_t writeBody(char *data, std::size_t size, std::size_t count, void *userdata) noexcept;

// The HTTP response code, -1 when libcurl cannot say.
long responseCode(CURL *handle);

// The transfer's total time in seconds, 0 when libcurl cannot say.
double totalTime(CURL *handle);

} // namespace exchange
