#!/bin/bash
# Generates the certificates of one benchmark run into DIR:
#   ca.crt/ca.key            GOST R 34.10-2012 root that signs everything below
#   server.crt/server.key    GOST server certificate for localhost and 127.0.0.1
#   server-ec.crt/.key       ECDSA server certificate (same names) for the AES control suite
#   client.crt/client.key    GOST client certificate
#   store/MY/client.pem      client certificate with its key, as the tunnel's store expects
#   store/ROOT/ca.pem        the root, trusted by the tunnel
#   localhost.crt/.key, dh.pem   the tunnel's local TLS side (not used by the plain-TCP load)
#   gost.cnf                 OPENSSL_CONF that loads the GOST engine for the openssl tool
set -euo pipefail
dir=${1:?usage: make-bench-certs.sh DIR}
mkdir -p "$dir/store/MY" "$dir/store/ROOT"
cd "$dir"

cat > gost.cnf <<'CNF'
openssl_conf = openssl_def
[openssl_def]
engines = engine_section
[engine_section]
gost = gost_section
[gost_section]
engine_id = gost
default_algorithms = ALL
CNF
export OPENSSL_CONF=$PWD/gost.cnf

cat > ext.cnf <<'CNF'
[ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[server]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment,keyAgreement
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost,IP:127.0.0.1
authorityKeyIdentifier = keyid
[client]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment,keyAgreement
extendedKeyUsage = clientAuth
authorityKeyIdentifier = keyid
CNF

gost_key() { openssl genpkey -algorithm gost2012_256 -pkeyopt paramset:A -out "$1" 2>/dev/null; }
issue() { # name subject extension-section
  openssl req -new -key "$1.key" -subj "$2" -out "$1.csr" 2>/dev/null
  openssl x509 -req -in "$1.csr" -CA ca.crt -CAkey ca.key -CAcreateserial -days 30 \
    -extfile ext.cnf -extensions "$3" -out "$1.crt" 2>/dev/null
  rm -f "$1.csr"
}

gost_key ca.key
openssl req -new -x509 -key ca.key -subj "/CN=Veltrak Bench CA" -days 30 \
  -config ext.cnf -extensions ca -out ca.crt 2>/dev/null
gost_key server.key;  issue server "/CN=localhost" server
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out server-ec.key 2>/dev/null
issue server-ec "/CN=localhost" server
gost_key client.key;  issue client "/CN=Veltrak Bench Client" client

cat client.crt client.key > store/MY/client.pem
cp ca.crt store/ROOT/ca.pem

openssl req -new -x509 -newkey rsa:2048 -nodes -keyout localhost.key -subj "/CN=localhost" \
  -days 30 -out localhost.crt 2>/dev/null
openssl genpkey -genparam -algorithm DH -pkeyopt group:ffdhe2048 -out dh.pem 2>/dev/null
openssl verify -CAfile ca.crt server.crt server-ec.crt client.crt >/dev/null
