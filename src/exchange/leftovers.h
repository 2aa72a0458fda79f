// The sweep of /tmp: the credentials files that killed runs left behind.
#pragma once

#include <string>
#include <string_view>

namespace exchange {

// Whether a directory entry's name is a credentials file's: "nfe" and exactly nine decimal
// digits.
bool isCredentialsFileName(std::string_view name);

// Removes from the directory the leftover credentials files of runs that were killed: a name of
// exactly "nfe" and nine digits, a regular file (never through a symbolic link) owned by this
// user, not modified for at least 60 seconds, and whose lock no live run holds. A file with that
// one name is emptied before it goes; one with other names as well (a hard link to a file of this
// user) is never emptied: only its "nfe" name goes. An entry is judged by name (fstatat) before it
// is opened, so another user's entries are never opened. Its cost is bounded whatever the directory
// holds: it reads 1024 entries from a point drawn at random (then from the start) and judges at
// most 256 of the name, so under a flood it may leave leftovers for later runs. Touches nothing
// else, and fails silently: what it cannot remove changes nothing for the run.
void sweepLeftovers(const std::string &directory);

} // namespace exchange
