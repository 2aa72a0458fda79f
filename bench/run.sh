#!/usr/bin/env bash
# make bench: the whole check against curl and a minimal libcurl client on the same local
# authorizer, and -infocert alone.
set -euo pipefail
build=${1:-build}
runs=${RUNS:-30}
exec python3 "$(dirname "$0")/bench.py" "$build/check_nfe_status" "$runs"
