#!/bin/sh
# `make demo` in a chroot whose / is not a mount point, where unshare cannot make the mounts
# private even for root: the demo must say so, not send root to run as root.
#
#   demo_in_chroot.sh SOURCE_DIR path/to/check_nfe_status
set -eu
source_dir=$(cd "$1" && pwd)
exe=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
[ "$(id -u)" -eq 0 ] || { echo "SKIPPED: needs root (chroot)" >&2; exit 77; }

if [ "${NFE_DEMO_CHROOT:-}" != 1 ]; then
    NFE_DEMO_CHROOT=1 exec unshare --mount --propagation private sh "$0" "$@"
fi
# Inside a private mount namespace: a root of bind mounts, itself a plain directory.
root=$(mktemp -d /tmp/demo-chroot.XXXXXX)
for d in usr etc dev proc "$source_dir" "$(dirname "$exe")"; do
    mkdir -p "$root/$d"
done
for d in usr etc dev; do mount --rbind "/$d" "$root/$d"; done
mount -t proc proc "$root/proc"
mount --bind "$source_dir" "$root/$source_dir"
mount --bind "$(dirname "$exe")" "$root/$(dirname "$exe")"
for link in bin sbin lib lib64; do
    [ -L "/$link" ] && ln -s "$(readlink "/$link")" "$root/$link"
done
mkdir -m 1777 "$root/tmp"

status=0
output=$(chroot "$root" sh "$source_dir/contrib/demo.sh" "$exe" 2>&1) || status=$?
echo "$output"
[ "$status" -eq 1 ] || { echo "FAILED: the demo ended with $status, not 1" >&2; exit 1; }
case $output in
    *"/ is not a mount point"*) ;;
    *) echo "FAILED: the demo does not name the cause" >&2; exit 1 ;;
esac
case $output in
    *"run as root"*) echo "FAILED: the demo sends root to run as root" >&2; exit 1 ;;
esac
echo "PASSED"
