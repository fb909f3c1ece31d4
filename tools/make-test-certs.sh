#!/usr/bin/env bash
# Generates the certificates and keys the tests, benchmarks and demo use, into the directory given as
# the only argument. Idempotent: a complete directory is left alone; concurrent runs wait for each other.
# Needs the `openssl` tool and the GOST engine (libengine-gost-openssl).
#
# Files (all PEM unless noted; keys unencrypted):
#   gost.cnf                          OPENSSL_CONF that loads the GOST engine (for the openssl tool)
#   ca-gost.crt, ca-gost.key          GOST 2012-256 root CA "Veltrak Test GOST CA"
#   ca-gost.crl                       its CRL, listing server-revoked
#   server-gost.crt/.key              GOST server "localhost", SAN DNS:localhost, IP:127.0.0.1, serverAuth
#   server-gost-chain.pem             server-gost.crt followed by ca-gost.crt
#   server-gost2001.crt/.key          GOST R 34.10-2001 server "localhost" (by ca-gost), for GOST2001 suites
#   client-gost.crt/.key              GOST client "Veltrak Test Client", clientAuth
#   client-gost.pem                   client certificate and key in one file
#   client-gost.p12                   the same as PKCS#12, empty password
#   ca-foreign.crt/.key               a second GOST CA "Veltrak Foreign GOST CA"
#   client-foreign.crt/.key/.pem      GOST client "Veltrak Foreign Client" issued by ca-foreign
#   server-wrongname.crt/.key         GOST server for "other.example" (by ca-gost)
#   server-expired.crt/.key           GOST server "localhost", expired in 2021 (by ca-gost)
#   client-expired.crt/.key/.pem      GOST client "Veltrak Expired Client", clientAuth, expired in 2021 (by ca-gost)
#   ca-untrusted.crt/.key             GOST CA that no store trusts
#   server-untrusted.crt/.key         GOST server "localhost" issued by ca-untrusted
#   server-untrusted-chain.pem        server-untrusted.crt followed by ca-untrusted.crt
#   notca.crt/.key                    GOST end-entity certificate (CA:false) by ca-gost
#   server-badca.crt/.key             GOST server "localhost" signed by notca (an invalid issuer)
#   server-badca-chain.pem            server-badca.crt followed by notca.crt
#   server-clientusage.crt/.key       GOST server "localhost" with clientAuth as its only usage
#   server-revoked.crt/.key           GOST server "localhost", revoked in ca-gost.crl
#   server-ecdsa.crt/.key             ECDSA P-256 server "localhost" (by ca-gost), SAN and usage as
#                                     server-gost, for the AES control suite ECDHE-ECDSA-AES128-GCM-SHA256
#   name-*.crt/.key                   GOST servers (by ca-gost) for the name checks:
#     name-ip          SAN IP:127.0.0.1, IP:::1        name-dns-ip     SAN DNS:127.0.0.1
#     name-wild-ip     SAN DNS:*.0.0.1                 name-cn-ip      CN 127.0.0.1, no SAN
#     name-wild        SAN DNS:*.example.test          name-partial    SAN DNS:f*.example.test
#     name-cn-only     CN cn-only.example.test, no SAN
#     name-cn-and-dns  CN cn.example.test, SAN DNS:dns.example.test
#   ca-rsa.crt/.key                   RSA root CA "Veltrak Test RSA CA"
#   server-rsa.crt/.key               RSA server "localhost" (by ca-rsa), serverAuth
#   server-rsa-chain.pem              server-rsa.crt followed by ca-rsa.crt
#   localhost.crt, localhost.key      self-signed RSA "localhost" for the local TLS side
#   dh.pem                            DH parameters, RFC 7919 group ffdhe2048
#   store/MY/client-gost.pem, store/MY/client-gost.p12   a certificate store with one client certificate
#   store/ROOT/ca-gost.crt, store/ROOT/ca-gost.crl       and its trust anchor
#   store-two/MY/client-gost.pem, store-two/MY/client-foreign.pem, store-two/ROOT/ca-gost.crt,
#   store-two/ROOT/ca-foreign.crt                        a store with two client certificates
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 <output-directory>" >&2
  exit 2
fi

out=$1
mkdir -p "$out"
out=$(cd "$out" && pwd)
stamp="$out/.complete-v6"

exec 9>"$out/.lock"
flock 9

if [ -f "$stamp" ]; then
  echo "make-test-certs: $out is up to date"
  exit 0
fi

work=$(mktemp -d "$out/.work.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

cat > gost.cnf <<'EOF'
openssl_conf = openssl_def

[openssl_def]
engines = engine_section

[engine_section]
gost = gost_section

[gost_section]
engine_id = gost
default_algorithms = ALL
EOF

# The signing configuration: the engine plus a small CA whose files follow CA_NAME.
cp gost.cnf ca.cnf
cat >> ca.cnf <<'EOF'

[ca]
default_ca = test_ca

[test_ca]
dir = .
database = $dir/db/$ENV::CA_NAME.index
serial = $dir/db/$ENV::CA_NAME.serial
crlnumber = $dir/db/$ENV::CA_NAME.crlnumber
new_certs_dir = $dir/db
certificate = $dir/$ENV::CA_NAME.crt
private_key = $dir/$ENV::CA_NAME.key
default_md = default
default_days = 3650
default_crl_days = 3650
policy = policy_any
unique_subject = no
copy_extensions = none

[policy_any]
commonName = supplied

[v3_ca]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash

[server_ext]
basicConstraints = CA:false
keyUsage = critical, digitalSignature, keyEncipherment, keyAgreement
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:127.0.0.1
authorityKeyIdentifier = keyid

[server_other_ext]
basicConstraints = CA:false
keyUsage = critical, digitalSignature, keyEncipherment, keyAgreement
extendedKeyUsage = serverAuth
subjectAltName = DNS:other.example
authorityKeyIdentifier = keyid

[server_clientusage_ext]
basicConstraints = CA:false
keyUsage = critical, digitalSignature, keyEncipherment, keyAgreement
extendedKeyUsage = clientAuth
subjectAltName = DNS:localhost, IP:127.0.0.1
authorityKeyIdentifier = keyid

[server_named_ext]
basicConstraints = CA:false
keyUsage = critical, digitalSignature, keyEncipherment, keyAgreement
extendedKeyUsage = serverAuth
subjectAltName = $ENV::NAMES
authorityKeyIdentifier = keyid

[server_cn_ext]
basicConstraints = CA:false
keyUsage = critical, digitalSignature, keyEncipherment, keyAgreement
extendedKeyUsage = serverAuth
authorityKeyIdentifier = keyid

[client_ext]
basicConstraints = CA:false
keyUsage = critical, digitalSignature, keyEncipherment, keyAgreement
extendedKeyUsage = clientAuth
authorityKeyIdentifier = keyid
EOF
export OPENSSL_CONF="$work/ca.cnf"
export CA_NAME=none
export NAMES=DNS:localhost  # the configuration names it, so it must always be set
mkdir db
# Tool chatter goes to a log that is shown only when a step fails.
exec 3>&2 2>"$work/log"
trap 'status=$?; if [ $status -ne 0 ]; then cat "$work/log" >&3; fi; rm -rf "$work"' EXIT

gost_key() { openssl genpkey -algorithm gost2012_256 -pkeyopt paramset:A -out "$1.key"; }
rsa_key() { openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1.key"; }

make_ca() { # name subject
  export CA_NAME=$1
  : > "db/$1.index"
  echo 1000 > "db/$1.serial"
  echo 1000 > "db/$1.crlnumber"
  openssl req -new -x509 -key "$1.key" -subj "/CN=$2" -days 3650 -extensions v3_ca -out "$1.crt"
}

issue() { # ca name subject extensions [extra ca options...]
  local ca=$1 name=$2 subject=$3 ext=$4
  shift 4
  export CA_NAME=$ca
  openssl req -new -key "$name.key" -subj "/CN=$subject" -out "$name.csr"
  openssl ca -batch -notext -extensions "$ext" -in "$name.csr" -out "$name.crt" "$@"
  rm -f "$name.csr"
}

# GOST authorities and end certificates
gost_key ca-gost; make_ca ca-gost "Veltrak Test GOST CA"
gost_key ca-foreign; make_ca ca-foreign "Veltrak Foreign GOST CA"
gost_key ca-untrusted; make_ca ca-untrusted "Veltrak Untrusted GOST CA"

gost_key server-gost; issue ca-gost server-gost localhost server_ext
openssl genpkey -algorithm gost2001 -pkeyopt paramset:A -out server-gost2001.key
issue ca-gost server-gost2001 localhost server_ext
gost_key client-gost; issue ca-gost client-gost "Veltrak Test Client" client_ext
gost_key client-foreign; issue ca-foreign client-foreign "Veltrak Foreign Client" client_ext
gost_key server-wrongname; issue ca-gost server-wrongname other.example server_other_ext
gost_key server-expired
issue ca-gost server-expired localhost server_ext -startdate 20200101000000Z -enddate 20210101000000Z
gost_key server-untrusted; issue ca-untrusted server-untrusted localhost server_ext
gost_key server-clientusage; issue ca-gost server-clientusage localhost server_clientusage_ext
gost_key notca; issue ca-gost notca "Veltrak Not A CA" client_ext
: > db/notca.index; echo 1000 > db/notca.serial; echo 1000 > db/notca.crlnumber
gost_key server-badca; issue notca server-badca localhost server_ext
gost_key server-revoked; issue ca-gost server-revoked localhost server_ext

export CA_NAME=ca-gost
openssl ca -batch -revoke server-revoked.crt -crl_reason keyCompromise
openssl ca -batch -gencrl -out ca-gost.crl

# Issued after the CRL so that the serials of the certificates above stay as they were.
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out server-ecdsa.key
issue ca-gost server-ecdsa localhost server_ext
gost_key client-expired
issue ca-gost client-expired "Veltrak Expired Client" client_ext -startdate 20200101000000Z -enddate 20210101000000Z

named() { # name subject alternative-names (empty: none)
  gost_key "$1"
  if [ -n "$3" ]; then
    NAMES=$3 issue ca-gost "$1" "$2" server_named_ext
  else
    issue ca-gost "$1" "$2" server_cn_ext
  fi
}
named name-ip name-ip "IP:127.0.0.1, IP:::1"
named name-dns-ip name-dns-ip "DNS:127.0.0.1"
named name-wild-ip name-wild-ip "DNS:*.0.0.1"
named name-cn-ip 127.0.0.1 ""
named name-wild name-wild "DNS:*.example.test"
named name-partial name-partial "DNS:f*.example.test"
named name-cn-only cn-only.example.test ""
named name-cn-and-dns cn.example.test "DNS:dns.example.test"

cat server-gost.crt ca-gost.crt > server-gost-chain.pem
cat server-untrusted.crt ca-untrusted.crt > server-untrusted-chain.pem
cat server-badca.crt notca.crt > server-badca-chain.pem
cat client-gost.crt client-gost.key > client-gost.pem
cat client-foreign.crt client-foreign.key > client-foreign.pem
cat client-expired.crt client-expired.key > client-expired.pem
openssl pkcs12 -export -in client-gost.crt -inkey client-gost.key -name "Veltrak Test Client" \
  -passout pass: -out client-gost.p12

# Ordinary TLS
rsa_key ca-rsa; make_ca ca-rsa "Veltrak Test RSA CA"
rsa_key server-rsa; issue ca-rsa server-rsa localhost server_ext
cat server-rsa.crt ca-rsa.crt > server-rsa-chain.pem

rsa_key localhost
openssl req -new -x509 -key localhost.key -subj "/CN=localhost" -days 3650 \
  -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" -out localhost.crt
openssl genpkey -genparam -algorithm DH -pkeyopt group:ffdhe2048 -out dh.pem

# Certificate stores
mkdir -p store/MY store/ROOT store-two/MY store-two/ROOT
cp client-gost.pem client-gost.p12 store/MY/
cp ca-gost.crt ca-gost.crl store/ROOT/
cp client-gost.pem client-foreign.pem store-two/MY/
cp ca-gost.crt ca-foreign.crt store-two/ROOT/

rm -rf db ca.cnf
chmod 600 ./*.key ./*.pem store/MY/* store-two/MY/*
rm -f log
cp -a ./* "$out"/
touch "$stamp"
echo "make-test-certs: generated GOST, RSA and store fixtures in $out"
