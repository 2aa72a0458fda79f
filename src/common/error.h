// Errors are values: every step that can fail returns Result<T>; the driver prints the text alone.
#pragma once

#include <expected>
#include <string>
#include <utility>

struct Error {
    std::string text;
};

template <class T> using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text) {
    return std::unexpected(Error{std::move(text)});
}
