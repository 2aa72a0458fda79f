#!/bin/sh
# A real check from end to end that never leaves this machine: a throwaway authority, client
# certificate and PKCS#12 container, and a local authorizer that answers for the real SP host
# name inside a private network and mount namespace (loopback only, its own /etc/hosts and
# trust store). Needs root, or unprivileged user namespaces.
#
#   contrib/demo.sh [path/to/check_nfe_status]     (make demo builds first, then runs this)
set -eu

exe=${1:-build/check_nfe_status}
[ -x "$exe" ] || { echo "demo: no executable at $exe (run: make build)" >&2; exit 1; }
exe=$(cd "$(dirname "$exe")" && pwd)/$(basename "$exe")
harness=$(cd "$(dirname "$0")/.." && pwd)/tests/e2e/harness.py
settings=$(dirname "$exe")/generated/settings.json
# An executable outside a build tree was built with the defaults, which the harness knows.
[ -f "$settings" ] || settings=
password=demo-1234

# Said before anything is made: the check needs its private network and mount namespace.
if ! reason=$(python3 "$harness" refusal); then
    echo "demo: cannot make a private network and mount namespace: $reason" >&2
    exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

echo "== Making a throwaway authority, client certificate and container client.p12"
echo "   (in $work, removed when the demo ends)"
python3 "$harness" fixtures "$work" --settings "$settings" --password "$password"
cd "$work"
echo

echo "== The check for SP: inside a private network namespace, SP's authorizer host name"
echo "   leads to a local mock authorizer that requires the client certificate"
echo "\$ check_nfe_status -certificate client.p12 -password $password -uf SP"
status=0
python3 "$harness" namespace --fixtures "$work" --settings "$settings" --scenario ok -- \
    "$exe" -certificate client.p12 -password "$password" -uf SP || status=$?
echo "(exit status $status)"
echo

echo "== The report of the same container"
echo "\$ check_nfe_status -certificate client.p12 -password $password -uf SP -infocert"
report=0
"$exe" -certificate client.p12 -password "$password" -uf SP -infocert || report=$?
echo "(exit status $report)"
[ "$status" -eq 0 ] && [ "$report" -eq 0 ]
