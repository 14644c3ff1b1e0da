#!/bin/sh
# GOST 2001 and GOST 2012 (256 and 512) self-signed certificates with their keys and PFX
# files, and a second GOST 2001 one, for the key-transport tests; nothing without the engine.
set -e
mkdir -p "$1"
cd "$1"
if openssl engine gost -t >/dev/null 2>&1; then
  for kind in 2001 2012_256 2012_512 2001:other; do
    alg=${kind%%:*}
    name=gost${alg#2012_}
    [ "$kind" = "2001:other" ] && name=other2001
    openssl req -x509 -engine gost -newkey gost$alg -pkeyopt paramset:A -nodes -keyout $name.key \
      -subj "/CN=Korvel KT $name/O=Korvel Test" -days 3650 -out $name.crt >/dev/null 2>&1
    openssl pkcs12 -export -engine gost -inkey $name.key -in $name.crt -passout pass:secret \
      -out $name.pfx >/dev/null 2>&1
  done
fi
touch stamp
