#!/bin/sh
# The store tests' RSA certificates, made at build time in the folder given: a root with an
# intermediate and a CA under it, three certificates of one correspondent (CN Anna) and an
# expired one, another correspondent (CN Bob), a certificate without a common name, and a
# second root with its own intermediate. Every certificate as NAME.der and NAME.pem.
set -e
rm -rf "$1"
mkdir -p "$1"
cd "$1"
mkdir -p db
: > db/index.txt
cat > ca.cnf <<'CNF'
[ca]
default_ca = ca_any
[ca_any]
dir = .
database = db/index.txt
serial = db/serial
new_certs_dir = db
default_md = sha256
policy = any
unique_subject = no
copy_extensions = none
[any]
commonName = optional
organizationName = optional
[v3_ca]
basicConstraints = critical,CA:true
keyUsage = critical,keyCertSign,cRLSign,digitalSignature
subjectKeyIdentifier = hash
[v3_end]
basicConstraints = CA:false
keyUsage = digitalSignature,keyEncipherment
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
CNF
key() { openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1.key" 2>/dev/null; }
# root NAME SERIAL SUBJECT
root() {
  key "$1"
  openssl req -x509 -new -key "$1.key" -subj "$3" -days 3650 -set_serial "0x$2" \
    -config ca.cnf -extensions v3_ca -out "$1.pem"
  openssl x509 -in "$1.pem" -outform DER -out "$1.der"
}
# issue NAME ISSUER EXT SERIAL SUBJECT [start end]
issue() {
  key "$1"
  openssl req -new -key "$1.key" -subj "$5" -out "$1.csr"
  echo "$4" > db/serial
  if [ -n "$6" ]; then dates="-startdate $6 -enddate $7"; else dates="-days 365"; fi
  openssl ca -batch -config ca.cnf -cert "$2.pem" -keyfile "$2.key" -extensions "$3" $dates \
    -in "$1.csr" -out "$1.full" >/dev/null 2>&1
  openssl x509 -in "$1.full" -out "$1.pem"
  openssl x509 -in "$1.full" -outform DER -out "$1.der"
}
root root 51 "/CN=Store Root/O=Korvel Stores"
issue inter root v3_ca 52 "/CN=Store Intermediate/O=Korvel Stores"
issue branch inter v3_ca 53 "/CN=Store Branch/O=Korvel Stores"
issue anna1 inter v3_end 0A01 "/CN=Anna/O=Korvel Stores"
issue anna2 inter v3_end 0A02 "/CN=Anna/O=Korvel Stores"
issue anna3 inter v3_end 0A03 "/CN=Anna/O=Korvel Stores"
issue annaold inter v3_end 0A04 "/CN=Anna/O=Korvel Stores" 20200101000000Z 20210101000000Z
issue bob inter v3_end 0B01 "/CN=Bob/O=Korvel Stores"
issue noname inter v3_end 0C01 "/O=Korvel Stores"
root other 61 "/CN=Other Root/O=Korvel Stores"
issue otherinter other v3_ca 62 "/CN=Other Intermediate/O=Korvel Stores"
touch stamp
