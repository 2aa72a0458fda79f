#include "exchange/transfer.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "common/file.h"
#include "common/memory.h"
#include "common/owned.h"
#include "common/secret.h"
#include "exchange/credentials_file.h"
#include "exchange/envelope.h"
#include "settings.h"

namespace exchange {
namespace {

constexpr std::string_view OldResultName = "nfeStatusServicoNFResult";
constexpr std::string_view NewResultName = "nfeResultMsg";

// The request's header list; only an allocation can fail.
common::Result<curl_slist *> buildHeaders() {
    curl_slist *list = nullptr;
    for (const std::string &header : requestHeaders()) {
        curl_slist *grown = curl_slist_append(list, header.c_str());
        if (grown == nullptr) {
            curl_slist_free_all(list);
            common::noteAllocationFailure();
            return common::fail("Erro - não foi possível montar os cabeçalhos da requisição");
        }
        list = grown;
    }
    return list;
}

// libcurl opens SSLKEYLOGFILE when it starts, for appending: a FIFO there (or a device) would
// hold the check before any time limit applies. Only a regular file is used.
void ignoreKeyLogUnlessRegular() {
    const char *name = std::getenv("SSLKEYLOGFILE");
    if (name == nullptr)
        return;
    struct stat info {};
    if (::stat(name, &info) != 0 || !S_ISREG(info.st_mode))
        ::unsetenv("SSLKEYLOGFILE");
}

// Room for the resolver's work beyond its stack: what a look-up needs is far less.
constexpr std::size_t ResolverRoom = 4 * 1024 * 1024;

void *allocateRoom(void *) {
    void *room = std::malloc(ResolverRoom);
    const bool allocated = room != nullptr;
    std::free(room);
    static char marker;
    return allocated ? &marker : nullptr;
}

// Whether a thread could start now and allocate a little. libcurl's resolver runs in a thread,
// and words a thread that cannot start (no room for its stack), or a look-up that cannot
// allocate, as a host that does not resolve.
bool resolverHasRoom() {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, allocateRoom, nullptr) != 0)
        return false;
    void *allocated = nullptr;
    pthread_join(thread, &allocated);
    return allocated != nullptr;
}

} // namespace

CURLcode removeCredentialsOnceLoaded(CURL *, void *context, void *path) noexcept {
    // libcurl calls this after it has loaded the client certificate and key into the context,
    // before the handshake: from here on nothing reads the file. Should either be missing, the
    // file stays for the removal after the transfer.
    auto *ssl = static_cast<SSL_CTX *>(context);
#ifdef SSL_OP_NO_TX_CERTIFICATE_COMPRESSION
    // No certificate compression either way (OpenSSL 3.2 on): zlib and zstd would allocate their
    // work space with their own allocators, where a failure is no allocation OpenSSL's watch
    // sees but a handshake's "internal error". A client certificate is a kilobyte or two.
    SSL_CTX_set_options(ssl, SSL_OP_NO_TX_CERTIFICATE_COMPRESSION |
                                 SSL_OP_NO_RX_CERTIFICATE_COMPRESSION);
#endif
    if (path != nullptr && SSL_CTX_get0_certificate(ssl) != nullptr &&
        SSL_CTX_get0_privatekey(ssl) != nullptr)
        exchange::removeCredentialsFile(*static_cast<const std::string *>(path));
    return CURLE_OK;
}

struct TransferTexts {
    std::string Url;
    std::string CredentialsPath;
    common::Secret Password;
    std::string Envelope;
    common::Owned<curl_slist, curl_slist_free_all> Headers;
    std::string TrustDirectories;
};

void FreeTransferTexts::operator()(TransferTexts *texts) const {
    delete texts;
}

Transfer &Transfer::operator=(Transfer &&other) noexcept {
    Handle = std::move(other.Handle);
    Texts = std::move(other.Texts);
    return *this;
}

Transfer::~Transfer() {
    Handle.reset();
    Texts.reset();
}

namespace {

CURL *createHandle() {
    ignoreKeyLogUnlessRegular();
    // The first handle would set libcurl up with its defaults; this is the same set-up with
    // allocation functions that note failures, and a free that wipes (the pass phrase's copy).
    static const bool started =
        curl_global_init_mem(CURL_GLOBAL_DEFAULT, common::watchedMalloc, common::wipingFree,
                             common::watchedRealloc, common::watchedStrdup,
                             common::watchedCalloc) == CURLE_OK;
    (void)started;
    return curl_easy_init();
}

} // namespace

common::Result<Transfer> createTransfer() {
    Transfer transfer;
    transfer.Handle.reset(createHandle());
    if (transfer.Handle == nullptr)
        return common::fail("Erro - não foi possível iniciar a transferência HTTPS");
    return transfer;
}

std::string serverTrustDirectories(CURL *handle, const std::string &shippedSet) {
    char *directory = nullptr;
    std::string directories = curl_easy_getinfo(handle, CURLINFO_CAPATH, &directory) == CURLE_OK &&
                                      directory != nullptr && *directory != '\0'
                                  ? directory
                                  : X509_get_default_cert_dir();
    // Named only when it is there (a build run from its tree has none), so that the -verbose 3
    // account shows where the authorities really came from.
    struct stat status {};
    if (!shippedSet.empty() && shippedSet.find(':') == std::string::npos &&
        stat(shippedSet.c_str(), &status) == 0 && S_ISDIR(status.st_mode))
        directories += ":" + shippedSet;
    return directories;
}

common::Result<void> configureTransfer(Transfer &transfer, const TransferSettings &settings) {
    CURL *handle = transfer.Handle.get();
    std::unique_ptr<TransferTexts, FreeTransferTexts> texts(new TransferTexts());
    texts->Url = settings.Url;
    texts->CredentialsPath = settings.CredentialsPath;
    texts->Password = common::Secret(settings.Password);
    texts->Envelope = settings.Envelope;
    NFE_ASSIGN_OR_RETURN(curl_slist * headers, buildHeaders());
    texts->Headers.reset(headers);

    // Results of curl_easy_setopt are not examined: a bad option shows in the transfer itself.
    curl_easy_setopt(handle, CURLOPT_URL, texts->Url.c_str());
    curl_easy_setopt(handle, CURLOPT_SSLCERT, texts->CredentialsPath.c_str());
    curl_easy_setopt(handle, CURLOPT_SSLKEY, texts->CredentialsPath.c_str());
    curl_easy_setopt(handle, CURLOPT_KEYPASSWD, texts->Password.cString());
    // The file's name lives only until libcurl has read it: a SIGKILL during the handshake or
    // while the answer is awaited (an engine's time-out) then leaves nothing behind.
    curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, removeCredentialsOnceLoaded);
    curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, &texts->CredentialsPath);
    // No CURLOPT_POSTFIELDSIZE: libcurl takes the length of the NUL-terminated text.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, texts->Envelope.c_str());
    curl_easy_setopt(handle, CURLOPT_VERBOSE, settings.Verbosity > 2 ? 1L : 0L);
    // libcurl describes the TLS handshake (each message, the alerts) only to a debug callback;
    // without one, -verbose 3 would show no more than the library's reason for a failure.
    if (settings.Verbosity > 2)
        curl_easy_setopt(handle, CURLOPT_DEBUGFUNCTION, writeVerbose);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, texts->Headers.get());
    // A stalled authorizer must not hold the check until the monitoring engine kills it: that
    // kill cannot be caught, and the credentials file would stay behind.
    curl_easy_setopt(handle, CURLOPT_TIMEOUT, settings.TimeoutSeconds);
    texts->TrustDirectories = serverTrustDirectories(handle, settings.ServerAuthorities);
    curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(handle, CURLOPT_CAPATH, texts->TrustDirectories.c_str());

    // Replaces (and frees) an earlier set only now that the handle points at the new one.
    transfer.Texts = std::move(texts);
    return {};
}

std::string verboseText(curl_infotype type, std::string_view data) {
    std::string_view prefix;
    switch (type) {
    case CURLINFO_TEXT:
        prefix = "* ";
        break;
    case CURLINFO_HEADER_IN:
        prefix = "< ";
        break;
    case CURLINFO_HEADER_OUT:
        prefix = "> ";
        break;
    default:
        return {};
    }
    std::string out;
    while (!data.empty()) {
        const std::size_t end = data.find('\n');
        const std::size_t length = end == std::string_view::npos ? data.size() : end + 1;
        out.append(prefix);
        out.append(data.substr(0, length));
        data.remove_prefix(length);
    }
    return out;
}

int writeVerbose(CURL *, curl_infotype type, char *data, std::size_t size, void *) noexcept {
    // A failed write or allocation loses a line of the account, never the transfer.
    try {
        (void)common::writeAll(STDERR_FILENO, verboseText(type, std::string_view(data, size)));
    } catch (...) {
    }
    return 0;
}

std::string renameResultElement(std::string_view chunk) {
    std::string out;
    out.reserve(chunk.size());
    // At most two per chunk, as the check has always done: the opening and closing tag when the
    // answer arrives in one chunk. An occurrence split across chunks stays as it is.
    for (int replaced = 0; replaced < 2; ++replaced) {
        const std::size_t at = chunk.find(OldResultName);
        if (at == std::string_view::npos)
            break;
        out.append(chunk.substr(0, at));
        out.append(NewResultName);
        chunk.remove_prefix(at + OldResultName.size());
    }
    out.append(chunk);
    return out;
}

std::size_t writeBody(char *data, std::size_t size, std::size_t count, void *userdata) noexcept {
    const std::size_t received = size * count;
    if (received == 0)
        return 0;
    // Any short count ends the transfer with libcurl's write error; nothing may unwind through
    // libcurl's C frames, so an allocation failure ends it the same way.
    try {
        auto &body = *static_cast<std::string *>(userdata);
        const std::string renamed = renameResultElement(std::string_view(data, received));
        if (body.size() > config::MaxAnswerBytes ||
            renamed.size() > config::MaxAnswerBytes - body.size())
            return 0;
        body += renamed;
        return received;
    } catch (...) {
        return 0;
    }
}

TransferOutcome doRequest(CURL *handle) {
    TransferOutcome outcome;
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, writeBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &outcome.Body);
    const CURLcode code = curl_easy_perform(handle);
    if (code == CURLE_OUT_OF_MEMORY ||
        ((code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY) &&
         !resolverHasRoom()))
        common::noteAllocationFailure();
    if (code != CURLE_OK)
        outcome.Status = common::fail(std::string("curl: ") + curl_easy_strerror(code));
    return outcome;
}

long responseCode(CURL *handle) {
    long code = -1;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);
    return code;
}

double totalTime(CURL *handle) {
    double seconds = 0;
    curl_easy_getinfo(handle, CURLINFO_TOTAL_TIME, &seconds);
    return seconds;
}

} // namespace exchange
