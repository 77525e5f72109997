#!/usr/bin/env bash
# Creates the test certificate authority and keys used by the tests, into the folder given as $1:
#   ca.pem / ca.key            a self-signed certificate authority
#   server.pem / server.key    a server certificate for 127.0.0.1 and localhost, issued by the CA
#   signing.key                an Ed25519 private key (PEM) for signature tests
#   signing.pub.b64            its raw 32-byte public key in Base64
# Development material only: created at build time, never committed, never shipped.
set -euo pipefail
out=${1:?usage: make-test-ca.sh OUTPUT_DIR}
mkdir -p "$out"
tmp=$(mktemp -d "$out/.tmp.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
  -keyout "$tmp/ca.key" -out "$tmp/ca.pem" -days 3650 -sha256 \
  -subj "/CN=Zarvio Test CA" \
  -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null

openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
  -keyout "$tmp/server.key" -out "$tmp/server.csr" -subj "/CN=127.0.0.1" 2>/dev/null

cat > "$tmp/server.ext" <<'EXT'
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=IP:127.0.0.1,DNS:localhost
EXT
openssl x509 -req -in "$tmp/server.csr" -CA "$tmp/ca.pem" -CAkey "$tmp/ca.key" -CAcreateserial \
  -out "$tmp/server.pem" -days 3650 -sha256 -extfile "$tmp/server.ext" 2>/dev/null

openssl genpkey -algorithm ed25519 -out "$tmp/signing.key" 2>/dev/null
openssl pkey -in "$tmp/signing.key" -pubout -outform DER | tail -c 32 | base64 -w0 > "$tmp/signing.pub.b64"

for f in ca.pem ca.key server.pem server.key signing.key signing.pub.b64; do
  mv -f "$tmp/$f" "$out/$f"
done
