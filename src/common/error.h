// Errors are values: every step that can fail returns Result<T>; the driver prints the text alone.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace common {

struct Error {
    std::string text;
};

// A step's value, or the error that ended it: an Error, or where the caller needs more than a
// text (the error number of a file operation) a richer one. A result left unread is a compile
// error, since dropping one loses a failure without a word: a result ignored on purpose is cast
// to void with the reason beside it. Everything else is std::expected's own.
template <class T, class E = Error> class [[nodiscard]] Result : public std::expected<T, E> {
public:
    using std::expected<T, E>::expected;
};

[[nodiscard]] inline std::unexpected<Error> fail(std::string text) {
    return std::unexpected(Error{std::move(text)});
}

// The error with its context in front: prefixed("pkcs12: error reading P12 data: ", e).
[[nodiscard]] inline Error prefixed(std::string_view prefix, Error error) {
    error.text.insert(0, prefix);
    return error;
}

} // namespace common

// Passing a failed step's error up, in one line:
//   NFE_TRY(step());                                    unchanged, when the value is not needed
//   NFE_ASSIGN_OR_RETURN(auto value, step());           unchanged, going on with the value
//   NFE_TRY_WITH(prefix, step());                       with the prefix in front of its text
//   NFE_ASSIGN_OR_RETURN_WITH(prefix, auto value, step());
// The prefix is evaluated only when the step has failed. They work in any function whose result
// type accepts the step's error.
#define NFE_TRY(expr)                                                                              \
    do {                                                                                           \
        auto &&nfe_try_result_ = (expr);                                                           \
        if (!nfe_try_result_)                                                                      \
            return std::unexpected(std::move(nfe_try_result_).error());                            \
    } while (false)

#define NFE_TRY_WITH(prefix, expr)                                                                 \
    do {                                                                                           \
        auto &&nfe_try_result_ = (expr);                                                           \
        if (!nfe_try_result_)                                                                      \
            return std::unexpected(                                                                \
                ::common::prefixed((prefix), std::move(nfe_try_result_).error()));                 \
    } while (false)

#define NFE_ASSIGN_OR_RETURN(lhs, expr)                                                            \
    NFE_ASSIGN_OR_RETURN_IMPL_(NFE_CONCAT(nfe_result_, __LINE__), lhs, expr,                       \
                               std::move(NFE_CONCAT(nfe_result_, __LINE__)).error())

#define NFE_ASSIGN_OR_RETURN_WITH(prefix, lhs, expr)                                               \
    NFE_ASSIGN_OR_RETURN_IMPL_(                                                                    \
        NFE_CONCAT(nfe_result_, __LINE__), lhs, expr,                                              \
        ::common::prefixed((prefix), std::move(NFE_CONCAT(nfe_result_, __LINE__)).error()))

#define NFE_ASSIGN_OR_RETURN_IMPL_(result, lhs, expr, error)                                       \
    auto result = (expr);                                                                          \
    if (!result)                                                                                   \
        return std::unexpected(error);                                                             \
    lhs = std::move(*result)

#define NFE_CONCAT(a, b) NFE_CONCAT_INNER(a, b)
#define NFE_CONCAT_INNER(a, b) a##b
