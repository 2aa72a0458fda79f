// Secrets in memory: the password in each of its forms and the private key's encodings live in
// one type that wipes its memory whenever it gives memory back, so that nothing freed by a run
// (and so reusable by any later allocation, or readable in a core file of a crash) holds them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace common {

// Overwrites the memory in a way the compiler may not drop (OPENSSL_cleanse).
void wipeMemory(void *data, std::size_t size) noexcept;

// The standard allocator, but every block is wiped before it goes back.
template <class T> struct WipingAllocator {
    using value_type = T;
    WipingAllocator() = default;
    template <class U> WipingAllocator(const WipingAllocator<U> &) noexcept {}
    T *allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T *block, std::size_t n) noexcept {
        wipeMemory(block, n * sizeof(T));
        std::allocator<T>().deallocate(block, n);
    }
    friend bool operator==(WipingAllocator, WipingAllocator) noexcept { return true; }
};

// A secret byte string. Its memory is wiped when it goes and whenever it grows (the old block),
// and bytes cut off by resize are wiped at once. It is never copied by accident: a copy is asked
// for by name (copy()); moving hands the same memory on. The bytes are always followed by a NUL,
// for the libraries that take a C string.
class Secret {
public:
    Secret() = default;
    explicit Secret(std::span<const std::uint8_t> bytes);
    explicit Secret(std::string_view text);
    Secret(Secret &&) noexcept = default;
    Secret &operator=(Secret &&) noexcept = default;
    Secret(const Secret &) = delete;
    Secret &operator=(const Secret &) = delete;

    Secret copy() const { return Secret(bytes()); }

    std::size_t size() const { return Bytes.empty() ? 0 : Bytes.size() - 1; }
    bool empty() const { return size() == 0; }
    std::uint8_t *data() { return Bytes.empty() ? nullptr : Bytes.data(); }
    const std::uint8_t *data() const { return Bytes.empty() ? nullptr : Bytes.data(); }
    std::span<const std::uint8_t> bytes() const { return {data(), size()}; }
    std::string_view text() const { return {reinterpret_cast<const char *>(data()), size()}; }
    // The bytes as a C string: they end at the first NUL, if they hold one.
    const char *cString() const;

    // New bytes are zero; bytes cut off are wiped.
    void resize(std::size_t size);
    void append(std::span<const std::uint8_t> bytes);
    void append(std::string_view text);
    void push_back(std::uint8_t byte) { append(std::span<const std::uint8_t>(&byte, 1)); }

    friend bool operator==(const Secret &a, const Secret &b) { return a.text() == b.text(); }

private:
    std::vector<std::uint8_t, WipingAllocator<std::uint8_t>> Bytes; // and the NUL, when not empty
};

} // namespace common
