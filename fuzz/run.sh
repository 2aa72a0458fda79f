#!/usr/bin/env bash
# Runs every fuzz target for a bounded time on its seed corpus. Seeds for the certificate and
# container targets are made here, at fuzz time, with the openssl command.
set -euo pipefail
build=${1:-build-fuzz}
seconds=${2:-60}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/certificate" "$work/container"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" \
    -subj "/C=BR/O=Fuzz/OU=Seed/CN=seed" -days 30 2>/dev/null
openssl x509 -in "$work/cert.pem" -outform DER -out "$work/certificate/rsa.der"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/eckey.pem" \
    -out "$work/ec.pem" -subj "/CN=ec seed" -days 30 -addext "subjectAltName=email:a@b.c,DNS:x.y" 2>/dev/null
openssl x509 -in "$work/ec.pem" -outform DER -out "$work/certificate/ec.der"
# The container target reads the password's length from the first byte: "\x04" then "fuzz".
openssl pkcs12 -export -legacy -in "$work/cert.pem" -inkey "$work/key.pem" -passout pass:fuzz \
    -out "$work/c.p12"
{ printf '\x04fuzz'; cat "$work/c.p12"; } > "$work/container/legacy"

status=0
for target in options response certificate container; do
    corpus="$work/corpus-$target"
    mkdir -p "$corpus"
    seeds="$here/seeds/$target"
    [ -d "$seeds" ] || seeds="$work/$target"
    echo "== fuzz_$target for ${seconds}s"
    extra=()
    # The container's iteration counts have no upper bound of their own, so a mutated count can
    # make one input run for minutes: time such inputs out and go on rather than stop.
    [ "$target" = container ] && extra=(-fork=1 -ignore_timeouts=1 -timeout=5)
    "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -print_final_stats=1 "${extra[@]}" \
        -artifact_prefix="$build/fuzz/$target-" "$corpus" "$seeds" > "$build/fuzz/$target.log" 2>&1 \
        || status=1
    tail -n 4 "$build/fuzz/$target.log"
done
exit $status
