#!/bin/sh
# make-test-ca.sh DIR: a throw-away certificate authority for local https servers (demo,
# benchmarks): DIR/ca.pem (the bundle to trust), DIR/server.pem and DIR/server.key (a server
# certificate for 127.0.0.1 and localhost, signed by it), valid for two days.
set -eu
d=$1
mkdir -p "$d"
ec="-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
# shellcheck disable=SC2086 # $ec holds several options
openssl req -x509 $ec -days 2 -subj "/CN=local test CA" -keyout "$d/ca.key" -out "$d/ca.pem" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
    2>/dev/null
# shellcheck disable=SC2086 # $ec holds several options
openssl req $ec -subj "/CN=127.0.0.1" -keyout "$d/server.key" -out "$d/server.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n' >"$d/server.ext"
openssl x509 -req -in "$d/server.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -CAcreateserial \
    -days 2 -extfile "$d/server.ext" -out "$d/server.pem" 2>/dev/null
rm -f "$d/server.csr" "$d/server.ext" "$d/ca.srl"
