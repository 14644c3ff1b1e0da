#!/bin/sh
# Fixture certificates, a request, CRLs and signatures with fixed names, serials, dates and
# key identifiers, so that report texts are stable apart from key material.
# Usage: make-fixtures.sh <folder>
set -e
D="$1"
mkdir -p "$D"
cd "$D"
mkdir -p db
: > db/index.txt
echo 0123456789ABCDEF > db/serial

cat > ca.cnf <<'CNF'
[ca]
default_ca = ca_main
[ca_main]
dir = .
database = db/index.txt
serial = db/serial
crlnumber = db/crlnumber
new_certs_dir = db
certificate = root.pem
private_key = root.key
default_md = sha256
policy = policy_any
unique_subject = no
copy_extensions = none
crl_extensions = crl_ext
[policy_any]
commonName = supplied
[req]
distinguished_name = dn
[dn]
[root_ext]
basicConstraints = critical,CA:TRUE
keyUsage = keyCertSign,cRLSign
subjectKeyIdentifier = A1:A2:A3:A4
[full_ext]
basicConstraints = CA:FALSE
keyUsage = digitalSignature,nonRepudiation
extendedKeyUsage = clientAuth,emailProtection
subjectKeyIdentifier = 01:02:03:04:05
authorityKeyIdentifier = keyid:always,issuer:always
subjectAltName = email:ivanov@example.com,DNS:host.example.com,IP:10.1.2.3,URI:http://example.com/ivanov,otherName:2.5.4.12;UTF8:KN-17
crlDistributionPoints = URI:http://crl.example.com/root.crl
certificatePolicies = 1.2.643.100.113.1
1.2.643.100.111 = ASN1:UTF8String:Korvel Tool 1.0
1.2.643.100.114 = ASN1:INTEGER:2
2.5.29.16 = DER:3022800F32303235303130323033303430355A810F32303330303130323033303430355A
[odd_ext]
subjectKeyIdentifier = none
authorityKeyIdentifier = none
issuerAltName = email:ca@example.com
certificatePolicies = @odd_policy
2.5.29.7 = DER:3011820F6F6C642E6578616D706C652E636F6D
2.5.29.2 = DER:30080402AABB03020780
1.3.6.1.4.1.3670.4.15 = DER:300A80080A0B0C0D0E0F1011
1.3.6.1.4.1.10244.4.6 = DER:3006800401020304
1.3.6.1.4.1.12656.5.4 = DER:30243022800F32303235303130323033303430355A810F32303330303130323033303430355A
1.3.6.1.4.1.12656.8 = DER:130431323334
[odd_policy]
policyIdentifier = 1.2.3.4
CPS.1 = "http://cps.example.com"
userNotice.1 = @odd_notice
[odd_notice]
explicitText = "Notice text"
organization = "Korvel Org"
noticeNumbers = 1
[crl_ext]
authorityKeyIdentifier = keyid:always
[req_ext]
keyUsage = digitalSignature,keyEncipherment
extendedKeyUsage = clientAuth
subjectAltName = email:petrov@example.com,DNS:petrov.example.com
subjectKeyIdentifier = 0A:0B:0C
CNF

q() { "$@" >/dev/null 2>&1; }

# The root: self-signed, serial 0A, its own key identifier.
q openssl req -x509 -newkey rsa:2048 -nodes -keyout root.key -config ca.cnf -extensions root_ext \
  -set_serial 0x0A -days 3650 -subj "/CN=Korvel Test Root/O=Korvel/C=RU" -out root.pem
openssl x509 -in root.pem -outform DER -out root.der

# A certificate with the extensions the report lines show, valid 2025 to 2085.
q openssl req -new -newkey rsa:2048 -nodes -keyout full.key -config ca.cnf \
  -subj "/CN=Ivanov Ivan/OU=Dept A/OU=Dept B/O=Korvel Test/L=Moscow/C=RU/emailAddress=ivanov@example.com/1.2.643.100.3=12345678901/1.2.643.3.131.1.1=770123456789" \
  -out full.csr
q openssl ca -batch -config ca.cnf -preserveDN -extensions full_ext -startdate 20250102030405Z \
  -enddate 20850607080910Z -in full.csr -out full.pem -notext
openssl x509 -in full.pem -outform DER -out full.der

# A version 1 certificate without extensions, issued in 2085, valid until 2105; serial 80.
echo 80 > db/serial
q openssl req -new -newkey rsa:2048 -nodes -keyout plain.key -config ca.cnf -subj "/CN=Plain Holder" -out plain.csr
q openssl ca -batch -config ca.cnf -preserveDN -startdate 20850101000000Z -enddate 21050101000000Z \
  -in plain.csr -out plain.pem -notext
openssl x509 -in plain.pem -outform DER -out plain.der

# A certificate whose report runs past 4096 characters: 100 long DNS names.
NAMES=$(i=100; while [ $i -lt 200 ]; do printf 'DNS:host-%s.a-rather-long-domain-name.example.com,' $i; i=$((i+1)); done)
printf '[big_ext]\nsubjectAltName = %s\n' "${NAMES%,}" >> ca.cnf
q openssl req -new -newkey rsa:2048 -nodes -keyout big.key -config ca.cnf -subj "/CN=Big Report" -out big.csr
q openssl ca -batch -config ca.cnf -preserveDN -extensions big_ext -startdate 20250101000000Z \
  -enddate 20350101000000Z -in big.csr -out big.pem -notext
openssl x509 -in big.pem -outform DER -out big.der

# Policy qualifiers, the issuer's and the old alternative names, key attributes and
# predecessor key identifiers.
q openssl req -new -newkey rsa:2048 -nodes -keyout odd.key -config ca.cnf -subj "/CN=Odd Extensions" -out odd.csr
q openssl ca -batch -config ca.cnf -preserveDN -extensions odd_ext -startdate 20250101000000Z \
  -enddate 20350101000000Z -in odd.csr -out odd.pem -notext
openssl x509 -in odd.pem -outform DER -out odd.der

# A self-signed certificate nobody trusts.
q openssl req -x509 -newkey rsa:2048 -nodes -keyout lone.key -config ca.cnf -extensions root_ext \
  -set_serial 0x0B -days 30 -subj "/CN=Lone Root" -out lone.pem
openssl x509 -in lone.pem -outform DER -out lone.der

# A request with an extension request.
q openssl req -new -key full.key -config ca.cnf -reqexts req_ext -subj "/CN=Petrov Petr/O=Korvel Test/C=RU" -out req.pem
openssl req -in req.pem -outform DER -out req.der

# CRLs: two revoked entries with fixed dates and reasons, next update in 2106, a 20-byte
# CRL number; and a second CRL without entries and number 4096.
printf 'R\t850607080910Z\t250301120000Z,keyCompromise\t0123456789ABCDEF\tunknown\t/CN=Ivanov Ivan\n' > db/index.txt
printf 'R\t300101000000Z\t250302133000Z,superseded\t7F01\tunknown\t/CN=Other\n' >> db/index.txt
echo 0102030405060708090A0B0C0D0E0F1011121314 > db/crlnumber
q openssl ca -config ca.cnf -gencrl -crl_lastupdate 20250101000000Z -crl_nextupdate 21060101000000Z -out two.crl.pem
openssl crl -in two.crl.pem -outform DER -out two.crl
: > db/index.txt
echo 1000 > db/crlnumber
q openssl ca -config ca.cnf -gencrl -crl_lastupdate 20250201000000Z -crl_nextupdate 20350201000000Z -out empty.crl.pem
openssl crl -in empty.crl.pem -outform DER -out empty.crl
# A CRL of another issuer (the lone root), number 7.
echo 07 > db/crlnumber
q openssl ca -config ca.cnf -gencrl -keyfile lone.key -cert lone.pem -crl_lastupdate 20250301000000Z \
  -crl_nextupdate 20350301000000Z -out lone.crl.pem
openssl crl -in lone.crl.pem -outform DER -out lone.crl

# Data, a bare SHA-1 signature and a detached CMS signature of it.
printf 'Report fixture data' > data.bin
openssl dgst -sha1 -sign full.key -out data.sig data.bin
q openssl cms -sign -binary -in data.bin -signer full.pem -inkey full.key -outform DER -out data.p7s
touch stamp
