// Library handles owned by std::unique_ptr, released by the library's own free function.
#pragma once

#include <memory>

namespace common {

template <auto Free> struct FreeWith {
    template <class T> void operator()(T *handle) const { Free(handle); }
};

template <class T, auto Free> using Owned = std::unique_ptr<T, FreeWith<Free>>;

} // namespace common
