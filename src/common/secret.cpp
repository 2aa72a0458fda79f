/*
 * Keeps the bytes of a secret followed by one zero byte, so the vector is one longer than the
 * secret once it has held something. Both constructors and both forms of append end in resize,
 * which alone changes the length.
 */
#include "common/secret.h"

#include <algorithm>

#include <openssl/crypto.h>

namespace common {

void wipeMemory(void *data, std::size_t size) noexcept {
    if (data != nullptr && size != 0)
        OPENSSL_cleanse(data, size);
}

Secret::Secret(std::span<const std::uint8_t> bytes) {
    append(bytes);
}

Secret::Secret(std::string_view text) {
    append(text);
}

const char *Secret::cString() const {
    return Bytes.empty() ? "" : reinterpret_cast<const char *>(Bytes.data());
}

void Secret::resize(std::size_t size) {
    const std::size_t old = this->size();
    // The vector keeps its block when it shrinks, so the allocator would not wipe the cut bytes
    // now. Going from 5 to 2 clears bytes 2 to 4, then puts the NUL at index 2.
    if (size < old) {
        wipeMemory(Bytes.data() + size, old - size);
        Bytes.resize(size + 1);
        Bytes[size] = 0;
        return;
    }
    if (size == old)
        return;
    // Grown in a block of its own: the vector moves the bytes and gives the old block back
    // through the wiping allocator.
    Bytes.resize(size + 1, 0);
}

void Secret::append(std::span<const std::uint8_t> bytes) {
    if (bytes.empty())
        return;
    const std::size_t old = size();
    resize(old + bytes.size());
    std::copy(bytes.begin(), bytes.end(), Bytes.begin() + static_cast<std::ptrdiff_t>(old));
}

void Secret::append(std::string_view text) {
    append(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t *>(text.data()),
                                         text.size()));
}

} // namespace common
