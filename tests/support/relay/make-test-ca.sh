#!/bin/sh
# Makes a throw-away certificate authority and the certificates the relay
# stand-in serves, all in OUTDIR:
#   ca.pem                      the test CA (point SSL_CERT_FILE at it)
#   server.pem / server.key     signed by the CA, for 127.0.0.1, ::1 and localhost
#   wrongname.pem / wrongname.key  signed by the CA, for relay.invalid only
#   rogue.pem / rogue.key       for 127.0.0.1 and localhost, signed by another CA
# Usage: make-test-ca.sh OUTDIR
set -eu
out=${1:?usage: make-test-ca.sh OUTDIR}
mkdir -p "$out"
cd "$out"

ca() { # name subject
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 \
    -subj "/CN=$2" -keyout "$1.key" -out "$1.pem" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
    2>/dev/null
}

leaf() { # name issuer san
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
    -subj "/CN=$1" -keyout "$1.key" -out "$1.csr" 2>/dev/null
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$3" >"$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -days 30 \
    -extfile "$1.ext" -out "$1.pem" 2>/dev/null
  rm -f "$1.csr" "$1.ext"
}

ca ca "Polanvik Test CA"
ca rogueca "Polanvik Rogue CA"
leaf server ca "IP:127.0.0.1,IP:::1,DNS:localhost"
leaf wrongname ca "DNS:relay.invalid"
leaf rogue rogueca "IP:127.0.0.1,IP:::1,DNS:localhost"
rm -f rogueca.key ca.srl rogueca.srl
