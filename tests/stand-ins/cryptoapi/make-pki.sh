#!/bin/sh
# Test PKI for the message, chain, CRL and PFX tests, made in the folder given: a root, an
# intermediate and end certificates (valid, expired, not yet valid, revoked), a second
# root that nobody trusts, CRLs and PFX files.
set -e
rm -rf "$1"
mkdir -p "$1"
cd "$1"
mkdir -p db
: > db/index.txt
echo 1000 > db/serial
echo 1000 > db/crlnumber
cat > ca.cnf <<'CNF'
[ca]
default_ca = ca_any
[ca_any]
dir = .
database = db/index.txt
serial = db/serial
crlnumber = db/crlnumber
new_certs_dir = db
default_md = sha256
policy = any
unique_subject = no
copy_extensions = none
default_crl_days = 3650
[any]
commonName = supplied
organizationName = optional
[v3_ca]
basicConstraints = critical,CA:true
keyUsage = critical,keyCertSign,cRLSign,digitalSignature
subjectKeyIdentifier = hash
[v3_end]
basicConstraints = CA:false
keyUsage = digitalSignature,keyEncipherment,nonRepudiation
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
CNF
key() { openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1.key" 2>/dev/null; }
req() { openssl req -new -key "$1.key" -subj "/CN=$2/O=Korvel Test" -out "$1.csr"; }
# issue NAME ISSUER EXT [start end]
issue() {
  dates=""
  [ -n "$4" ] && dates="-startdate $4 -enddate $5"
  [ -z "$4" ] && dates="-days 365"
  openssl ca -batch -config ca.cnf -cert "$2.crt" -keyfile "$2.key" -extensions "$3" $dates \
    -in "$1.csr" -out "$1.pem" >/dev/null 2>&1
  openssl x509 -in "$1.pem" -out "$1.crt"
  openssl x509 -in "$1.pem" -outform DER -out "$1.der"
}
key root; openssl req -x509 -new -key root.key -subj "/CN=Korvel Test Root/O=Korvel Test" -days 3650 \
  -config ca.cnf -extensions v3_ca -out root.crt
openssl x509 -in root.crt -outform DER -out root.der
key other; openssl req -x509 -new -key other.key -subj "/CN=Korvel Other Root/O=Korvel Test" -days 3650 \
  -config ca.cnf -extensions v3_ca -out other.crt
openssl x509 -in other.crt -outform DER -out other.der
key inter; req inter "Korvel Test Intermediate"; issue inter root v3_ca
for n in leaf leaf2 revoked; do key $n; req $n "Korvel $n"; issue $n inter v3_end; done
key expired; req expired "Korvel expired"; issue expired inter v3_end 20200101000000Z 20210101000000Z
key future; req future "Korvel future"; issue future inter v3_end 20400101000000Z 20410101000000Z
key stranger; req stranger "Korvel stranger"; issue stranger other v3_end
cat root.crt inter.crt > chain.pem
# CRLs of the intermediate: an older one with nothing revoked, then a newer one with one.
openssl ca -batch -config ca.cnf -cert inter.crt -keyfile inter.key -gencrl -out crl-old.pem 2>/dev/null
openssl crl -in crl-old.pem -outform DER -out crl-old.der
openssl ca -batch -config ca.cnf -cert inter.crt -keyfile inter.key -revoke revoked.pem 2>/dev/null
sleep 1
openssl ca -batch -config ca.cnf -cert inter.crt -keyfile inter.key -gencrl -out crl-new.pem 2>/dev/null
openssl crl -in crl-new.pem -outform DER -out crl-new.der
openssl ca -batch -config ca.cnf -cert root.crt -keyfile root.key -gencrl -out crl-root.pem 2>/dev/null
openssl crl -in crl-root.pem -outform DER -out crl-root.der
# PFX files of the leaf: AES (the default), and the older 3DES/RC2 form.
openssl pkcs12 -export -inkey leaf.key -in leaf.crt -passout pass:secret -out leaf-aes.pfx
openssl pkcs12 -export -legacy -inkey leaf.key -in leaf.crt -passout pass:secret -out leaf-legacy.pfx
openssl pkcs12 -export -inkey leaf2.key -in leaf2.crt -passout pass:secret -out leaf2.pfx
openssl req -in leaf.csr -outform DER -out leaf-csr.der
# GOST 2001 and GOST 2012 (256 and 512) self-signed certificates with PFX files, when the
# engine is there.
if openssl engine gost -t >/dev/null 2>&1; then
  for kind in 2001 2012_256 2012_512; do
    name=gost${kind#2012_}
    openssl req -x509 -engine gost -newkey gost$kind -pkeyopt paramset:A -nodes -keyout $name.key \
      -subj "/CN=Korvel GOST $kind/O=Korvel Test" -days 3650 -out $name.crt >/dev/null 2>&1
    openssl pkcs12 -export -engine gost -inkey $name.key -in $name.crt -passout pass:secret \
      -out $name.pfx >/dev/null 2>&1
  done
fi
touch stamp
