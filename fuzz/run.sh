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
# Container seeds, sealed mode: "\0" and the authenticated safe (what the MAC covers) of
# containers under the target's fixed password "fuzz", with one PBE iteration so that an input
# costs microseconds; an RSA and an EC key, RC2 and triple-DES certificate bags, a CA certificate
# after the client's. Raw mode: "\1", the password's length, "fuzz" and a whole container.
# (The first byte's value modulo 4 picks the mode; see container_fuzz.cpp.)
authsafe() { # the contents of the PFX's authSafe OCTET STRING, on standard output
    python3 -c '
import sys
b = open(sys.argv[1], "rb").read()
def enter(i):  # the content offset and length of the element at i
    n = b[i + 1]; i += 2
    if n & 0x80:
        k = n & 0x7F; n = int.from_bytes(b[i:i + k], "big"); i += k
    return i, n
i, _ = enter(0)                # PFX
i, n = enter(i); i += n        # version
i, _ = enter(i)                # authSafe ContentInfo
i, n = enter(i); i += n        # contentType
i, _ = enter(i)                # [0]
i, n = enter(i)                # OCTET STRING
sys.stdout.buffer.write(b[i:i + n])' "$1"
}
openssl req -x509 -newkey rsa:1024 -nodes -keyout "$work/small.pem" -out "$work/small-cert.pem" \
    -subj "/C=BR/O=Fuzz/CN=small" -days 30 2>/dev/null
seal() { # name, then openssl pkcs12 -export options
    local name=$1; shift
    openssl pkcs12 -export -legacy -iter 1 -passout pass:fuzz -out "$work/$name.p12" "$@"
    { printf '\0'; authsafe "$work/$name.p12"; } > "$work/container/$name"
}
seal rsa -in "$work/small-cert.pem" -inkey "$work/small.pem"
seal ec -in "$work/ec.pem" -inkey "$work/eckey.pem"
seal des -descert -in "$work/small-cert.pem" -inkey "$work/small.pem"
seal chain -in "$work/small-cert.pem" -inkey "$work/small.pem" -certfile "$work/cert.pem"
openssl pkcs12 -export -legacy -in "$work/cert.pem" -inkey "$work/key.pem" -passout pass:fuzz \
    -out "$work/c.p12"
{ printf '\1\4fuzz'; cat "$work/c.p12"; } > "$work/container/raw"
# Outer mode: "\3", the control byte and an authenticated safe: each MAC case (0 correct, 1 wrong,
# 2 SHA-256, 3 none, 4 one iteration above the cap, 5 2^40 iterations), another version (8) and
# trailing data (16).
for control in 0 1 2 3 4 5 8 16; do
    { printf '\3'; printf "\\$(printf '%03o' "$control")"; authsafe "$work/rsa.p12"; } \
        > "$work/container/outer-$control"
done
# Key mode: "\2" and a PKCS #8 PrivateKeyInfo, RSA and EC.
for key in small eckey; do
    { printf '\2'; openssl pkcs8 -topk8 -nocrypt -outform DER -in "$work/$key.pem"; } \
        > "$work/container/key-$key"
done

# The trust store, validity check and credentials-file targets: an authority with name
# constraints of every kind checked (mailbox, URI, IP v4 and v6, DNS) that signs with RSA-PSS, a
# leaf under it with names of those kinds, and the self-signed seeds above.
mkdir -p "$work/trust_store" "$work/verify" "$work/credentials_file"
openssl req -x509 -newkey rsa:1024 -nodes -keyout "$work/nc.key" -out "$work/nc.pem" -days 30 \
    -subj "/C=BR/O=Fuzz/CN=constrained authority" -sha256 -sigopt rsa_padding_mode:pss \
    -sigopt rsa_pss_saltlen:32 -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign" \
    -addext "nameConstraints=critical,permitted;email:.example,permitted;URI:.example,permitted;IP:10.0.0.0/255.0.0.0,permitted;IP:fd00::/ff00::,permitted;DNS:example,excluded;email:bad@h.example,excluded;IP:10.9.0.0/255.255.0.0" \
    2>/dev/null
openssl req -new -newkey rsa:1024 -nodes -keyout "$work/leaf.key" -out "$work/leaf.csr" \
    -subj "/C=BR/O=Fuzz/CN=leaf" 2>/dev/null
printf '%s\n' "basicConstraints=critical,CA:FALSE" "keyUsage=critical,digitalSignature" \
    "extendedKeyUsage=serverAuth,clientAuth" "subjectKeyIdentifier=hash" \
    "authorityKeyIdentifier=keyid" \
    "subjectAltName=email:a@h.example,URI:https://h.example/x,IP:10.1.2.3,IP:fd00::1,DNS:h.example" \
    > "$work/leaf.ext"
openssl x509 -req -in "$work/leaf.csr" -CA "$work/nc.pem" -CAkey "$work/nc.key" -days 30 -sha256 \
    -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 -extfile "$work/leaf.ext" \
    -out "$work/leaf.pem" 2>/dev/null
for name in nc leaf; do
    openssl x509 -in "$work/$name.pem" -outform DER -out "$work/$name.der"
done
cat "$work/nc.pem" "$work/leaf.pem" > "$work/trust_store/chain.pem"
{ cat "$work/cert.pem"; printf -- '-----BEGIN X509 CRL-----\nAAAA\n-----END X509 CRL-----\n'; \
  cat "$work/ec.pem"; } > "$work/trust_store/mixed.pem"
cp "$work/leaf.der" "$work/trust_store/leaf.der"
# Two bytes for the instant (16 s after the client's notBefore), the client, the authorities.
{ printf '\0\20'; cat "$work/leaf.der" "$work/nc.der"; } > "$work/verify/constrained"
{ printf '\0\20'; cat "$work/certificate/rsa.der" "$work/nc.der"; } > "$work/verify/self-signed"
{ printf '\1\360'; cat "$work/certificate/ec.der" "$work/certificate/ec.der"; } \
    > "$work/verify/ec-expiring"
# Key choice, the password's length, the password, the certificate bytes.
{ printf '\0\4fuzz'; cat "$work/leaf.der"; } > "$work/credentials_file/decoded"
{ printf '\1\11s3cr\303\251t\0x'; cat "$work/certificate/ec.der"; } > "$work/credentials_file/encoder"
printf '\2\1p0' > "$work/credentials_file/three-primes"

status=0
for target in options response certificate container trust_store verify credentials_file; do
    corpus="$work/corpus-$target"
    mkdir -p "$corpus"
    seeds="$here/seeds/$target"
    [ -d "$seeds" ] || seeds="$work/$target"
    echo "== fuzz_$target for ${seconds}s"
    extra=()
    # A mutated iteration count up to the decoder's cap still makes one input take most of a
    # second: time slow inputs out and go on rather than stop.
    [ "$target" = container ] && extra=(-fork=1 -ignore_timeouts=1 -timeout=5)
    # libFuzzer watches for slow inputs with a periodic SIGALRM, and while the credentials file
    # exists a SIGALRM ends the process (removing the file), as it ends a check.
    [ "$target" = credentials_file ] && extra=(-timeout=0)
    "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -print_final_stats=1 "${extra[@]}" \
        -artifact_prefix="$build/fuzz/$target-" "$corpus" "$seeds" > "$build/fuzz/$target.log" 2>&1 \
        || status=1
    tail -n 4 "$build/fuzz/$target.log"
done
exit $status
