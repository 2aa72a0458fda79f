#include "plugin/password.h"

#include <cstdlib>
#include <string_view>

#include <openssl/crypto.h>

#include "common/file.h"

namespace plugin {
namespace {

std::string_view environment(const char *name) {
    const char *value = std::getenv(name);
    return value == nullptr ? std::string_view() : std::string_view(value);
}

common::Result<std::string> readPasswordFile(const std::string &path) {
    const std::string prefix = std::string(PasswordFileVariable) + ": ";
    NFE_ASSIGN_OR_RETURN_WITH(prefix, auto bytes,
                              common::readRegularFile(path, MaxPasswordFileBytes));
    std::string text(bytes.begin(), bytes.end());
    OPENSSL_cleanse(bytes.data(), bytes.size());
    if (text.ends_with("\r\n"))
        text.resize(text.size() - 2);
    else if (text.ends_with('\n'))
        text.resize(text.size() - 1);
    if (text.empty())
        return common::fail(prefix + path + ": the file holds no password");
    // The pass phrase reaches the TLS library as a C string, which would end at the NUL.
    if (text.find('\0') != std::string::npos)
        return common::fail(prefix + path + ": the password holds a NUL byte");
    return text;
}

} // namespace

common::Result<std::string> choosePassword(std::string given) {
    if (!given.empty())
        return given;
    if (const std::string_view value = environment(PasswordVariable); !value.empty())
        return std::string(value);
    if (const std::string_view path = environment(PasswordFileVariable); !path.empty())
        return readPasswordFile(std::string(path));
    return std::string();
}

} // namespace plugin
