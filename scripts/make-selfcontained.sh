#!/usr/bin/env bash
# Builds a self-contained scanner: a copy of zorva-core with the signature
# base appended as a ZIP archive, followed by the archive's length as 4 bytes
# little-endian. The scanner then reads its signatures from itself.
#
#   make-selfcontained.sh <zorva-core> <signature folder> <out>
#
# <signature folder> is laid out like the scanner's working directory: the
# directories signature-base/, signatures/ and custom-signatures/ found in it
# are archived with entry names relative to it (signature-base/yara/apt.yar),
# and config/sigma.yml when it is there.
set -euo pipefail

if [[ $# -ne 3 ]]; then
  echo "usage: $0 <zorva-core> <signature folder> <out>" >&2
  exit 2
fi
scanner=$1
sigdir=$2
out=$3

[[ -f "$scanner" ]] || { echo "no such scanner: $scanner" >&2; exit 1; }
[[ -d "$sigdir" ]] || { echo "no such folder: $sigdir" >&2; exit 1; }
command -v zip >/dev/null || { echo "the zip program is needed" >&2; exit 1; }

dirs=()
for d in signature-base signatures custom-signatures; do
  [[ -d "$sigdir/$d" ]] && dirs+=("$d")
done
if [[ ${#dirs[@]} -eq 0 ]]; then
  echo "$sigdir holds none of signature-base/, signatures/, custom-signatures/" >&2
  exit 1
fi

# The Sigma log-source file is opened from the archive (once the scanner has
# seen config/sigma.yml on disk beside itself), so it travels along.
[[ -f "$sigdir/config/sigma.yml" ]] && dirs+=("config/sigma.yml")

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
archive=$tmp/signatures.zip
# -X: no extra attributes, -y: store links as links (the directory store
# skips them too), -q: quiet.
(cd "$sigdir" && zip -q -r -X -y "$archive" "${dirs[@]}")

size=$(stat -c %s "$archive")
if (( size >= 4294967296 )); then
  echo "signature archive too large: $size bytes" >&2
  exit 1
fi

cp "$scanner" "$tmp/out"
cat "$archive" >> "$tmp/out"
printf "$(printf '\\%03o\\%03o\\%03o\\%03o' $((size & 255)) $((size >> 8 & 255)) $((size >> 16 & 255)) $((size >> 24 & 255)))" >> "$tmp/out"
chmod --reference="$scanner" "$tmp/out"
mv "$tmp/out" "$out"
echo "wrote $out ($size bytes of signatures)"
