#!/bin/sh
# Makes the test PKI (see test_pki.h) in DIR with the openssl command, once per build: the files
# are made in a scratch directory beside DIR and moved into place whole.
#   make_test_pki.sh DIR
set -eu
dir=$1
work="$dir.new"
rm -rf "$work"
mkdir -p "$work"
cd "$work"
exec 3>&2 >log 2>&1
trap 'status=$?; if [ $status -ne 0 ]; then cat log >&3; fi' EXIT
umask 077
printf 'basicConstraints=critical,CA:true\nkeyUsage=critical,keyCertSign,cRLSign\n' > ca.ext
printf 'keyUsage=critical,digitalSignature\nbasicConstraints=critical,CA:false\n' > leaf.ext
# Valid long enough for a build directory that is kept for years.
days=36500
gen() { openssl ecparam -name prime256v1 -genkey -noout -out "$1"; }
selfsigned() {
  openssl req -x509 -new -key "$1" -subj /O=Moxel -days $days -out "$2" \
    -addext basicConstraints=critical,CA:true -addext keyUsage=critical,keyCertSign,cRLSign
}
signed() {  # key cert issuer-cert issuer-key extfile
  openssl req -new -key "$1" -subj /O=Moxel -out "$2.csr"
  openssl x509 -req -in "$2.csr" -CA "$3" -CAkey "$4" -CAcreateserial -days $days \
    -extfile "$5" -out "$2"
}
gen root.key; selfsigned root.key root.cert
gen ca.key; selfsigned ca.key ca.cert
openssl pkcs8 -topk8 -nocrypt -in ca.key -out ca.p8.key
gen sub.key; signed sub.key sub.cert root.cert root.key ca.ext
gen leaf.ec.key; signed leaf.ec.key leaf.cert ca.cert ca.key leaf.ext
openssl pkcs8 -topk8 -nocrypt -in leaf.ec.key -out leaf.key
gen v1.key
openssl req -x509 -new -key v1.key -subj /O=Moxel -days $days -out v1.cert \
  -addext basicConstraints=critical,CA:true -addext 2.999.2.1=DER:01
# The certificates are for reading; only the keys stay private.
chmod 644 ./*.cert
cd ..
rm -rf "$dir"
mv "$work" "$dir"
