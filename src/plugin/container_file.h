// Finding and reading the credential container: beside the executable first, then at the name
// as given.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "asn1/der.h"
#include "common/error.h"

namespace plugin {

// The directory of the running executable, from /proc/self/exe, cleaned lexically; "." when
// the link cannot be read.
std::string executableDirectory();

// A path cleaned lexically: repeated slashes collapsed, "." and ".." elements resolved without
// touching the file system; "/.." stays "/" and an empty result becomes ".".
std::string cleanPath(std::string_view path);

// A real container is a few kilobytes; a chain of certificates makes it a few more.
inline constexpr std::size_t MaxContainerBytes = 1024 * 1024;

// The container's bytes: first beside the executable, then at the name as given. Only a
// regular file of at most MaxContainerBytes is read; it is opened without blocking, so a FIFO
// or a device of that name ends the run at once instead of stalling or exhausting it.
common::Result<asn1::Bytes> getPkcs12Data(const std::string &name);

} // namespace plugin
