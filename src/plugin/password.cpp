/*
 * Picks the password from the first source that has one; later sources are not consulted, so an
 * unreadable password file matters only when the other two are empty.
 */
#include "plugin/password.h"

#include <cstdlib>
#include <string_view>

#include "common/file.h"

namespace plugin {
namespace {

// An unset variable and an empty one look the same to the caller. The view points into the
// environment itself.
std::string_view environment(const char *name) {
    const char *value = std::getenv(name);
    return value == nullptr ? std::string_view() : std::string_view(value);
}

common::Result<common::Secret> readPasswordFile(const std::string &path) {
    const std::string prefix = std::string(PasswordFileVariable) + ": ";
    NFE_ASSIGN_OR_RETURN_WITH(prefix, auto text,
                              common::readSecretFile(path, MaxPasswordFileBytes));
    // "\r\n" is tested first, since removing only "\n" would leave the "\r" in the password. Just
    // one break goes: "pw\n\n" keeps its first.
    if (text.text().ends_with("\r\n"))
        text.resize(text.size() - 2);
    else if (text.text().ends_with('\n'))
        text.resize(text.size() - 1);
    if (text.empty())
        return common::fail(prefix + path + ": the file holds no password");
    // The pass phrase reaches the TLS library as a C string, which would end at the NUL.
    if (text.text().find('\0') != std::string_view::npos)
        return common::fail(prefix + path + ": the password holds a NUL byte");
    return text;
}

} // namespace

common::Result<common::Secret> choosePassword(common::Secret given) {
    if (!given.empty())
        return given;
    if (const std::string_view value = environment(PasswordVariable); !value.empty())
        return common::Secret(value);
    if (const std::string_view path = environment(PasswordFileVariable); !path.empty())
        return readPasswordFile(std::string(path));
    return common::Secret();
}

} // namespace plugin
