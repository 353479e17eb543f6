#!/bin/sh
# Makes the loopback test servers' certificates: a test certificate authority and a server
# certificate it signed for the given host names and 127.0.0.1, and a second server
# certificate signed by an authority that no test trusts.
# Usage: make_test_certificates.sh OUTPUT_FOLDER HOST...
set -eu
out=$1
shift
mkdir -p "$out"
cd "$out"

san="IP:127.0.0.1,DNS:localhost"
for host in "$@"; do san="$san,DNS:$host"; done

make_ca() {  # name subject
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650 \
    -subj "/CN=$2" -keyout "$1-ca.key" -out "$1-ca.pem" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
}
make_leaf() {  # ca-name leaf-name
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=$2" \
    -keyout "$2.key" -out "$2.csr" 2>/dev/null
  printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\nsubjectAltName=%s\n' "$san" > "$2.ext"
  openssl x509 -req -in "$2.csr" -CA "$1-ca.pem" -CAkey "$1-ca.key" -CAcreateserial -days 3650 \
    -extfile "$2.ext" -out "$2-leaf.pem" 2>/dev/null
  cat "$2-leaf.pem" "$1-ca.pem" > "$2.pem"
  rm -f "$2.csr" "$2.ext" "$2-leaf.pem"
}

make_ca test "MIRVAL test CA"
make_leaf test server
make_ca untrusted "Untrusted test CA"
make_leaf untrusted untrusted-server
rm -f ./*.srl
