// A trust store loaded from a bundle file holding the given text: the loader as the check runs
// it, over an anonymous in-memory file of the target's own (through /proc/self/fd), rewritten
// for every input and gone with the process however it ends.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

#include <sys/mman.h>
#include <unistd.h>

#include "trust/trust_store.h"

inline common::Result<trust::TrustStore> loadBundle(std::string_view text) {
    static const int fd = ::memfd_create("fuzz-bundle", MFD_CLOEXEC);
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (fd < 0 || ::ftruncate(fd, 0) != 0 ||
        ::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
        std::abort();
    return trust::loadTrustStoreFrom({path}, {});
}
