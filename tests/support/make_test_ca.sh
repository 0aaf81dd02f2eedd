#!/bin/sh
# Makes a throwaway CA with a server certificate for 127.0.0.1, and a second, untrusted
# CA with its own server certificate, for the HTTPS tests. Idempotent.
set -eu
dir=$1
[ -f "$dir/done" ] && exit 0
mkdir -p "$dir"
cd "$dir"
make_ca() { # name
  openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=verarovuv $1 CA" \
    -keyout "$1.key" -out "$1.pem" >/dev/null 2>&1
}
make_server() { # ca name
  openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" -keyout "$2.key" -out "$2.csr" >/dev/null 2>&1
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' > "$2.ext"
  openssl x509 -req -in "$2.csr" -CA "$1.pem" -CAkey "$1.key" -CAcreateserial -days 30 \
    -extfile "$2.ext" -out "$2.pem" >/dev/null 2>&1
}
make_ca ca
make_server ca server
make_ca untrusted-ca
make_server untrusted-ca untrusted-server
chmod 644 ./*.pem ./*.key
touch done
