#!/bin/sh
# `make demo` from a checkout under /tmp: the demo's private /tmp must not hide the executable or
# the harness. A copy of the pieces the demo uses, laid out as in a checkout, under /tmp.
#
#   demo_under_tmp.sh SOURCE_DIR path/to/check_nfe_status
set -eu
source_dir=$1
exe=$2
python3 -c "import sys; sys.path.insert(0, '$source_dir/tests/e2e'); import harness
sys.exit(77 if harness.namespace_refusal() else 0)" || exit $?

tree=$(mktemp -d /tmp/demo-checkout.XXXXXX)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/contrib" "$tree/tests/e2e" "$tree/build/generated"
cp "$source_dir/contrib/demo.sh" "$tree/contrib/"
cp "$source_dir"/tests/e2e/*.py "$tree/tests/e2e/"
cp "$exe" "$tree/build/"
cp "$(dirname "$exe")/generated/settings.json" "$tree/build/generated/"
cd "$tree"
./contrib/demo.sh build/check_nfe_status
