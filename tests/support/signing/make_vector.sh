#!/bin/sh
# Makes the known-answer vector for update signatures with the openssl command line only,
# independently of the project's own blob writer and signer: a fresh RSA-3072 key, its
# public key as a public-key blob ("-outform MS") and as PEM, a small package, and the
# signature of the signed message, reversed into least-significant-byte-first order.
# The private key is thrown away.
set -eu
out=$(dirname "$0")/vector
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
openssl genrsa -out "$work/key.pem" 3072 2>/dev/null
openssl rsa -in "$work/key.pem" -pubout -outform MS -out "$out/public_key.blob" 2>/dev/null
openssl rsa -in "$work/key.pem" -pubout -out "$out/public_key.pem" 2>/dev/null
printf 'known-answer package\n\001\002\003 bytes\n' > "$out/package.bin"
size=$(wc -c < "$out/package.bin" | tr -d ' ')
hash=$(openssl dgst -sha256 -r "$out/package.bin" | cut -d' ' -f1)
url='https://updates.example/launcher-updates/brightgate-1.2.3.exe'
# The record: version, architecture, url, size, hash; the same hash again as the
# digest of the downloaded bytes.
printf 'MIRVAL-UPDATER-v1\n["1.2.3","x86_64-pc-windows-msvc","%s",%s,"%s","%s"]' \
  "$url" "$size" "$hash" "$hash" > "$work/message"
openssl dgst -sha256 -sign "$work/key.pem" -out "$work/signature.be" "$work/message"
od -An -v -tx1 "$work/signature.be" | tr -s ' \n' '\n\n' | sed '/^$/d' | tac | tr -d '\n' | xxd -r -p > "$out/signature.le"
printf '%s\n%s\n%s\n' "$url" "$size" "$hash" > "$out/record.txt"
