// A trust store loaded from a bundle file holding the given text: the loader as the check runs
// it, over a scratch file of the target's own that is rewritten for every input.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <unistd.h>

#include "credentials/trust_store.h"

inline const std::string &bundleFile() {
    static const std::string path = [] {
        std::string pattern = "/tmp/fuzz-bundle-XXXXXX";
        const int fd = ::mkstemp(pattern.data());
        if (fd < 0)
            std::abort();
        ::close(fd);
        std::atexit([] { ::unlink(bundleFile().c_str()); });
        return pattern;
    }();
    return path;
}

inline Result<credentials::TrustStore> loadBundle(std::string_view text) {
    std::FILE *file = std::fopen(bundleFile().c_str(), "wb");
    if (file == nullptr)
        std::abort();
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
    return credentials::loadTrustStoreFrom({bundleFile()}, {});
}
