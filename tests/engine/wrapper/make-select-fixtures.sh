#!/bin/sh
# Certificates for the selection filters (key, validity, subject, policies, signing tool,
# authority key identifiers), a two-level CA chain and PFX files made from them.
# Usage: make-select-fixtures.sh <folder>
set -e
D="$1"
rm -rf "$D"
mkdir -p "$D/db"
cd "$D"
: > db/index.txt
echo 1000 > db/serial

cat > ca.cnf <<'CNF'
[ca]
default_ca = ca_main
[ca_main]
dir = .
database = db/index.txt
serial = db/serial
new_certs_dir = db
certificate = root.pem
private_key = root.key
default_md = sha256
policy = policy_any
unique_subject = no
copy_extensions = none
string_mask = utf8only
[policy_any]
commonName = supplied
[req]
distinguished_name = dn
string_mask = utf8only
utf8 = yes
[dn]
[root_ext]
basicConstraints = critical,CA:TRUE
keyUsage = keyCertSign,cRLSign
subjectKeyIdentifier = hash
[sub_ext]
basicConstraints = critical,CA:TRUE
keyUsage = keyCertSign,cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[alpha_ext]
basicConstraints = CA:FALSE
certificatePolicies = 1.2.643.100.113.1,1.2.643.100.113.2
1.2.643.100.111 = ASN1:FORMAT:UTF8,UTF8String:КриптоПро CSP (версия 4.0)
2.5.29.35 = DER:30048002CD34
[beta_ext]
basicConstraints = CA:FALSE
certificatePolicies = 1.2.643.100.113.1
2.5.29.35 = DER:30058003CD3456
[plain_ext]
basicConstraints = CA:FALSE
[user_ext]
basicConstraints = CA:FALSE
keyUsage = digitalSignature,keyEncipherment
CNF

q() { "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; "$@"; exit 1; }; }

q openssl req -x509 -newkey rsa:2048 -nodes -keyout root.key -out root.pem -subj "/CN=Select Root CA" \
  -days 3650 -config ca.cnf -extensions root_ext
q openssl genrsa -out leaf.key 2048

# sign NAME SUBJECT EXT START END
sign() {
  q openssl req -new -key leaf.key -subj "$2" -utf8 -config ca.cnf -out "$1.csr"
  q openssl ca -batch -config ca.cnf -preserveDN -utf8 -extensions "$3" -startdate "$4" -enddate "$5" \
    -in "$1.csr" -out "$1.pem" -notext
  q openssl x509 -in "$1.pem" -outform DER -out "$1.der"
}
sign alpha "/CN=Alpha Key/O=ACME/C=RU/1.2.643.3.131.1.1=007700000001" alpha_ext 20250101000000Z 20850101000000Z
sign beta "/CN=Beta/O=ACME/C=RU" beta_ext 20250101000000Z 20850101000000Z
sign future "/CN=Gamma/O=ACME" plain_ext 20850101000000Z 20900101000000Z
sign expired "/CN=Delta/O=ACME" plain_ext 20000101000000Z 20010101000000Z
sign cyrillic "/CN=Сергей Ёлкин/O=ООО Ромашка" plain_ext 20250101000000Z 20850101000000Z
q openssl x509 -in root.pem -outform DER -out root.der

# The chain of the PFX: root -> sub CA -> user (the user's key in the PFX).
q openssl req -new -newkey rsa:2048 -nodes -keyout sub.key -subj "/CN=Select Sub CA" -config ca.cnf -out sub.csr
q openssl ca -batch -config ca.cnf -extensions sub_ext -days 3650 -in sub.csr -out sub.pem -notext
q openssl req -new -newkey rsa:2048 -nodes -keyout user.key -subj "/CN=Pfx User/O=ACME" -config ca.cnf -out user.csr
q openssl x509 -req -in user.csr -CA sub.pem -CAkey sub.key -set_serial 77 -days 365 -extfile ca.cnf \
  -extensions user_ext -out user.pem
cat sub.pem root.pem > chain.pem
q openssl pkcs12 -export -in user.pem -inkey user.key -certfile chain.pem -passout pass:secret -out user.pfx
q openssl pkcs12 -export -nokeys -in sub.pem -certfile root.pem -passout pass:secret -out nokey.pfx
for f in user sub; do q openssl x509 -in $f.pem -outform DER -out $f.der; done
touch stamp
