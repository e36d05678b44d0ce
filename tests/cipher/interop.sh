#!/usr/bin/env bash
# Opens or writes a sealed envelope with the openssl command line only, to pin
# the file format independently of the C++ code.
#   interop.sh open <envelope> <private-key.pem> <plain-out>
#   interop.sh seal <plain> <public-key.pem> <envelope-out>
set -euo pipefail

mode=$1 in=$2 key=$3 out=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

inflate() {
  if command -v zlib-flate >/dev/null 2>&1; then
    zlib-flate -uncompress
  else
    python3 -c 'import sys, zlib; sys.stdout.buffer.write(zlib.decompressobj().decompress(sys.stdin.buffer.read()))'
  fi
}
# zlib-flate writes nothing at all for empty input, so sealing uses Python.
deflate() {
  python3 -c 'import sys, zlib; sys.stdout.buffer.write(zlib.compress(sys.stdin.buffer.read()))'
}
hex() { od -An -v -tx1 "$1" | tr -d ' \n'; }
oaep=(-pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha256)

case $mode in
  open)
    # k = modulus length in bytes
    modulus=$(openssl rsa -in "$key" -noout -modulus | sed 's/^Modulus=//')
    k=$(( ${#modulus} / 2 ))
    base64 -d < "$in" > "$work/raw"
    head -c "$k" "$work/raw" > "$work/ek"
    dd if="$work/raw" of="$work/iv" bs=1 skip="$k" count=16 status=none
    tail -c +$((k + 17)) "$work/raw" > "$work/body"
    openssl pkeyutl -decrypt -inkey "$key" -in "$work/ek" -out "$work/sk" "${oaep[@]}"
    [ "$(stat -c %s "$work/sk")" -eq 16 ] || { echo "session key is not 16 bytes" >&2; exit 1; }
    openssl enc -d -aes-128-cbc -nopad -K "$(hex "$work/sk")" -iv "$(hex "$work/iv")" -in "$work/body" \
      | inflate > "$out"
    ;;
  seal)
    deflate < "$in" > "$work/z"
    len=$(stat -c %s "$work/z")
    head -c $(( (16 - len % 16) % 16 )) /dev/zero >> "$work/z"
    openssl rand -out "$work/sk" 16
    openssl rand -out "$work/iv" 16
    openssl enc -e -aes-128-cbc -nopad -K "$(hex "$work/sk")" -iv "$(hex "$work/iv")" -in "$work/z" -out "$work/body"
    openssl pkeyutl -encrypt -pubin -inkey "$key" -in "$work/sk" -out "$work/ek" "${oaep[@]}"
    cat "$work/ek" "$work/iv" "$work/body" | base64 -w0 > "$out"
    ;;
  *)
    echo "usage: $0 open|seal <in> <key> <out>" >&2
    exit 2
    ;;
esac
