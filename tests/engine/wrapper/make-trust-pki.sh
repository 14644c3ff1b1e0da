#!/bin/sh
# The trust tests' PKI, made at build time in the folder given: a root, an intermediate, leaves with chosen
# serials and subjects, an expired, a revoked and a revoked-and-expired leaf, a leaf with a
# damaged signature, a CA-capable correspondent, an expired self-signed root, and CRLs of
# the intermediate (an older and a newer one) with fixed update times.
set -e
rm -rf "$1"
mkdir -p "$1"
cd "$1"
mkdir -p db
: > db/index.txt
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
organizationalUnitName = optional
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
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key" 2>/dev/null; }
# issue NAME ISSUER EXT SERIAL SUBJECT [start end]
issue() {
  key "$1"
  openssl req -new -key "$1.key" -subj "$5" -out "$1.csr"
  echo "$4" > db/serial
  if [ -n "$6" ]; then dates="-startdate $6 -enddate $7"; else dates="-days 365"; fi
  sign="-cert $2.crt -keyfile $2.key"
  [ "$2" = self ] && sign="-selfsign -keyfile $1.key"
  openssl ca -batch -config ca.cnf $sign -extensions "$3" $dates -in "$1.csr" -out "$1.pem" >/dev/null 2>&1
  openssl x509 -in "$1.pem" -outform DER -out "$1.der"
  openssl x509 -in "$1.pem" -out "$1.crt"
}
key root
openssl req -x509 -new -key root.key -subj "/CN=Trust Root/O=Korvel Trust" -days 3650 -set_serial 1 \
  -config ca.cnf -extensions v3_ca -out root.crt
openssl x509 -in root.crt -outform DER -out root.der
issue inter root v3_ca 02 "/CN=Trust Intermediate/O=Korvel Trust"
issue linda inter v3_end 0A1B "/CN=Linda/OU=Sales/O=Korvel Trust"
issue lin inter v3_end 80 "/CN=Lin/OU=Dev/O=Korvel Trust"
issue expired inter v3_end 1001 "/CN=Expired/O=Korvel Trust" 20200101000000Z 20210101000000Z
issue revoked inter v3_end 1002 "/CN=Revoked/O=Korvel Trust"
issue revexp inter v3_end 1003 "/CN=Revoked Expired/O=Korvel Trust" 20200101000000Z 20210101000000Z
issue late inter v3_end 1004 "/CN=Late/O=Korvel Trust"
issue branch inter v3_ca 1005 "/CN=Branch CA/O=Korvel Trust"
issue tampered inter v3_end 1006 "/CN=Tampered/O=Korvel Trust"
issue oldroot self v3_ca 1007 "/CN=Old Root/O=Korvel Trust" 20200101000000Z 20210101000000Z
# A certificate whose PEM text is longer than the first buffer the engine offers.
key big
openssl req -x509 -new -key big.key -subj "/CN=Big/O=Korvel Trust" -days 365 -set_serial 0x1008 \
  -addext "nsComment=$(head -c 11000 /dev/zero | tr '\0' x)" -out big.crt
openssl x509 -in big.crt -outform DER -out big.der
# A subject key identifier that holds text: "KEY0001-K77".
key skid
openssl req -x509 -new -key skid.key -subj "/CN=Key Text/O=Korvel Trust" -days 365 -set_serial 0x1009 \
  -addext "subjectKeyIdentifier=4b4559303030312d4b3737" -out skid.crt
openssl x509 -in skid.crt -outform DER -out skid.der
# The last byte of the signature flipped.
size=$(wc -c < tampered.der)
head -c $((size - 1)) tampered.der > t.der
last=$(tail -c 1 tampered.der | od -An -tu1 | tr -d ' ')
printf "$(printf '\\%03o' $(( (last ^ 1) & 255 )))" >> t.der
mv t.der tampered.der
openssl ca -batch -config ca.cnf -cert inter.crt -keyfile inter.key -revoke revoked.pem >/dev/null 2>&1
openssl ca -batch -config ca.cnf -cert inter.crt -keyfile inter.key -revoke revexp.pem >/dev/null 2>&1
openssl ca -batch -config ca.cnf -cert inter.crt -keyfile inter.key -gencrl \
  -crl_lastupdate 20240101000000Z -crl_nextupdate 20360101000000Z -out crl1.pem >/dev/null 2>&1
openssl ca -batch -config ca.cnf -cert inter.crt -keyfile inter.key -revoke late.pem >/dev/null 2>&1
openssl ca -batch -config ca.cnf -cert inter.crt -keyfile inter.key -gencrl \
  -crl_lastupdate 20250101000000Z -crl_nextupdate 20360101000000Z -out crl2.pem >/dev/null 2>&1
for c in crl1 crl2; do
  openssl crl -in $c.pem -outform DER -out $c.der
  openssl crl -in $c.pem -outform DER | base64 -w 64 > $c.b64
done
touch stamp
