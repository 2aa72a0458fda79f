#include "trust/server_trust.h"

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "common/owned.h"
#include "x509/name_key.h"

namespace exchange {
namespace {

// The bundle's certificates for one handle, alive until the process ends (OpenSSL keeps a
// pointer to it in its look-up).
struct OnDemandBundle {
    std::optional<credentials::TrustStore> Own; // when the validity check read another bundle
    const credentials::TrustStore *Store = nullptr;
    std::vector<std::size_t> Entries;            // positions of the bundle's certificates
    std::vector<Owned<X509, X509_free>> Decoded; // by entry, once decoded
    std::vector<bool> Tried;                     // by entry: decoding attempted
    std::vector<bool> Added;                     // by entry: given to OpenSSL's store
    std::string Directory;                       // libcurl's CA directory, or empty
};

// Each entry is decoded at most once, whether or not it turned out to match.
X509 *decoded(OnDemandBundle &bundle, std::size_t entry) {
    if (!bundle.Tried[entry]) {
        bundle.Tried[entry] = true;
        const credentials::Bytes der =
            credentials::encodingOf(bundle.Store->Certificates[bundle.Entries[entry]]);
        const unsigned char *p = der.data();
        bundle.Decoded[entry].reset(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    }
    return bundle.Decoded[entry].get();
}

// OpenSSL asks for the certificates of a subject. Like its own directory look-up, this puts
// every match into the store (so that the chain builder sees all of them, a re-issued root
// beside the old one) and hands back the store's own object.
int bySubject(X509_LOOKUP *lookup, X509_LOOKUP_TYPE type, const X509_NAME *name, X509_OBJECT *ret) {
    if (type != X509_LU_X509)
        return 0;
    auto &bundle = *static_cast<OnDemandBundle *>(X509_LOOKUP_get_method_data(lookup));
    X509_STORE *store = X509_LOOKUP_get_store(lookup);
    const unsigned char *nameDer = nullptr;
    std::size_t nameLength = 0;
    if (X509_NAME_get0_der(name, &nameDer, &nameLength) != 1)
        return 0;
    const auto key = credentials::canonicalNameKey({nameDer, nameLength});

    bool found = false;
    for (std::size_t entry = 0; entry < bundle.Entries.size(); ++entry) {
        const auto &stored = bundle.Store->Certificates[bundle.Entries[entry]];
        // Unequal keys mean unequal names; anything else is for OpenSSL to decide.
        if (key && stored.NameKey && *key != *stored.NameKey)
            continue;
        X509 *certificate = decoded(bundle, entry);
        if (certificate == nullptr || X509_NAME_cmp(X509_get_subject_name(certificate), name) != 0)
            continue;
        if (!bundle.Added[entry]) {
            bundle.Added[entry] = true;
            X509_STORE_add_cert(store, certificate);
        }
        found = true;
    }
    if (!found || X509_STORE_lock(store) != 1)
        return 0;
    X509_OBJECT *object =
        X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, name);
    X509 *held = object != nullptr ? X509_OBJECT_get0_X509(object) : nullptr;
    X509_STORE_unlock(store);
    if (held == nullptr || X509_OBJECT_set1_X509(ret, held) != 1)
        return 0;
    // ret borrows the store's reference, as with OpenSSL's own look-ups: the caller takes one
    // of its own.
    X509_free(held);
    return 1;
}

X509_LOOKUP_METHOD *onDemandMethod() {
    static X509_LOOKUP_METHOD *method = [] {
        X509_LOOKUP_METHOD *m = X509_LOOKUP_meth_new("check_nfe_status CA bundle on demand");
        if (m != nullptr)
            X509_LOOKUP_meth_set_get_by_subject(m, bySubject);
        return m;
    }();
    return method;
}

// Called by libcurl with the TLS context, before it would load its CA locations (which it now
// has none of): the bundle goes in as a look-up, ahead of the directory as in libcurl's own
// set-up.
CURLcode installLookups(CURL *, void *context, void *userdata) {
    auto *bundle = static_cast<OnDemandBundle *>(userdata);
    X509_STORE *store = SSL_CTX_get_cert_store(static_cast<SSL_CTX *>(context));
    X509_LOOKUP_METHOD *method = onDemandMethod();
    X509_LOOKUP *lookup = method != nullptr ? X509_STORE_add_lookup(store, method) : nullptr;
    if (lookup == nullptr || X509_LOOKUP_set_method_data(lookup, bundle) != 1)
        return CURLE_SSL_CACERT_BADFILE;
    if (!bundle->Directory.empty()) {
        X509_LOOKUP *directory = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
        if (directory == nullptr ||
            X509_LOOKUP_add_dir(directory, bundle->Directory.c_str(), X509_FILETYPE_PEM) != 1)
            return CURLE_SSL_CACERT_BADFILE;
    }
    return CURLE_OK;
}

bool usesOpenSsl() {
    const curl_version_info_data *info = curl_version_info(CURLVERSION_NOW);
    return info != nullptr && info->ssl_version != nullptr &&
           std::strncmp(info->ssl_version, "OpenSSL/", 8) == 0;
}

} // namespace

bool trustServerOnDemand(CURL *handle, const credentials::TrustStore *known) {
    if (!usesOpenSsl())
        return false;
    char *bundlePath = nullptr;
    char *directory = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_CAINFO, &bundlePath) != CURLE_OK ||
        bundlePath == nullptr || *bundlePath == '\0')
        return false;
    curl_easy_getinfo(handle, CURLINFO_CAPATH, &directory);
    return trustServerOnDemandFrom(handle, bundlePath, directory != nullptr ? directory : "",
                                   known);
}

bool trustServerOnDemandFrom(CURL *handle, const std::string &bundlePath,
                             const std::string &directory, const credentials::TrustStore *known) {
    auto bundle = std::make_unique<OnDemandBundle>();
    if (known != nullptr && known->BundlePath == bundlePath) {
        bundle->Store = known;
    } else {
        auto own = credentials::loadTrustStoreFrom({bundlePath}, {});
        if (!own)
            return false;
        bundle->Own = std::move(*own);
        bundle->Store = &*bundle->Own;
    }
    if (!bundle->Store->WholeBundle)
        return false;
    for (std::size_t p = 0; p < bundle->Store->Certificates.size(); ++p) {
        if (bundle->Store->Certificates[p].FromBundle)
            bundle->Entries.push_back(p);
    }
    bundle->Decoded.resize(bundle->Entries.size());
    bundle->Tried.assign(bundle->Entries.size(), false);
    bundle->Added.assign(bundle->Entries.size(), false);
    bundle->Directory = directory;

    curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, installLookups);
#if LIBCURL_VERSION_NUM >= 0x075700
    // libcurl since 7.87 may keep a connection's CA store for later connections and hand that
    // shared store to the context: the look-ups above would then be added to it once per
    // connection. Each connection gets a store of its own, as without the cache.
    curl_easy_setopt(handle, CURLOPT_CA_CACHE_TIMEOUT, 0L);
#endif
    // Never freed: OpenSSL's look-up points at it until the process ends. Reached through a
    // static pointer so that leak checkers see it as live.
    static std::vector<std::unique_ptr<OnDemandBundle>> *kept =
        new std::vector<std::unique_ptr<OnDemandBundle>>();
    curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, bundle.get());
    kept->push_back(std::move(bundle));
    return true;
}

} // namespace exchange
