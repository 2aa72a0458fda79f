#!/bin/sh
# `make demo` in a chroot whose / is not a mount point, where unshare cannot make the mounts
# private even for root: the demo must say so, not send root to run as root.
#
#   demo_in_chroot.sh SOURCE_DIR path/to/check_nfe_status
set -eu
source_dir=$(cd "$1" && pwd)
exe=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
[ "$(id -u)" -eq 0 ] || { echo "SKIPPED: needs root (chroot)" >&2; exit 77; }

if [ -z "${NFE_DEMO_CHROOT:-}" ]; then
    # A directory that the namespace covers with a tmpfs of its own: empty again afterwards.
    scratch=$(mktemp -d /tmp/demo-chroot.XXXXXX)
    status=0
    NFE_DEMO_CHROOT=$scratch unshare --mount --propagation private sh "$0" "$@" || status=$?
    rmdir "$scratch"
    exit "$status"
fi
# Inside a private mount namespace: a root of bind mounts, itself a plain directory.
mount -t tmpfs tmpfs "$NFE_DEMO_CHROOT"
root=$NFE_DEMO_CHROOT/root
mkdir "$root"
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
