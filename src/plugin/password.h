// Where a check's password comes from. A command line is visible to every local user (ps, the
// engines' logs and state), so the password may come from the environment or from a file that
// the environment names instead.
#pragma once

#include <cstddef>
#include <string>

#include "common/error.h"
#include "common/secret.h"

namespace plugin {

inline constexpr const char *PasswordVariable = "NFE_PASSWORD";
inline constexpr const char *PasswordFileVariable = "NFE_PASSWORD_FILE";

// A password file is a few bytes; anything much larger is not one.
inline constexpr std::size_t MaxPasswordFileBytes = 4096;

// The password to use: the given one (-password) when it is not empty; else NFE_PASSWORD when it
// is not empty; else, when NFE_PASSWORD_FILE is set and not empty, the content of the file it
// names, with one trailing line break ("\n" or "\r\n") removed. Empty when none of them supplies
// one. A password file that cannot be read, or is not a regular file, is an error that names the
// variable, the file and the reason; so is one that yields an empty password or holds a NUL byte.
common::Result<common::Secret> choosePassword(common::Secret given);

} // namespace plugin
