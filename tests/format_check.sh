#!/bin/sh
# Every C++ source of the tree as .clang-format lays it out (`make format` rewrites them): the
# files clang-format would change are named, with the first lines it would change, and the test
# fails. Without clang-format 14 the test is skipped (77), not passed.
#
#   format_check.sh SOURCE_DIR
set -eu
cd "$1"
command -v clang-format >/dev/null 2>&1 || { echo "clang-format is not installed"; exit 77; }
# Releases of clang-format lay out some constructs differently (14 writes "struct stat s {};",
# 19 "s{}"): the tree is kept as Debian 12's clang-format 14 lays it out, and judged by it alone.
version=$(clang-format --version | sed -n 's/.*version \([0-9]*\).*/\1/p')
[ "$version" = 14 ] || { echo "clang-format $version: the tree is laid out by clang-format 14"; exit 77; }
# The files git knows of, untracked ones not ignored included, so that a new file is checked
# before its first commit; a tree without git (an unpacked source archive) is searched instead.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    files=$(git ls-files --cached --others --exclude-standard -- '*.cpp' '*.h')
else
    files=$(find src tests fuzz bench tools -name '*.cpp' -o -name '*.h')
fi
status=0
for file in $files; do
    [ -f "$file" ] || continue # deleted in the work tree, not yet in the index
    if ! clang-format --dry-run --Werror "$file" >/dev/null 2>&1; then
        echo "not formatted: $file"
        clang-format --dry-run "$file" 2>&1 | head -n 6
        status=1
    fi
done
[ "$status" -eq 0 ] && echo "$(echo "$files" | wc -w) files formatted as .clang-format says"
exit $status
