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

// Passing a failed step's error up unchanged, in one line:
//   NFE_TRY(step());                             when the value is not needed
//   NFE_ASSIGN_OR_RETURN(auto value, step());    to go on with the value
// They work in any function whose result type accepts the step's error.
#define NFE_TRY(expr)                                                                              \
    do {                                                                                           \
        auto &&nfe_try_result_ = (expr);                                                           \
        if (!nfe_try_result_)                                                                      \
            return std::unexpected(std::move(nfe_try_result_).error());                            \
    } while (false)

#define NFE_ASSIGN_OR_RETURN(lhs, expr)                                                            \
    NFE_ASSIGN_OR_RETURN_WITH(NFE_CONCAT(nfe_result_, __LINE__), lhs, expr)

#define NFE_ASSIGN_OR_RETURN_WITH(result, lhs, expr)                                               \
    auto result = (expr);                                                                          \
    if (!result)                                                                                   \
        return std::unexpected(std::move(result).error());                                         \
    lhs = std::move(*result)

#define NFE_CONCAT(a, b) NFE_CONCAT_INNER(a, b)
#define NFE_CONCAT_INNER(a, b) a##b
