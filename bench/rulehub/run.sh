#!/usr/bin/env bash
# Load time and peak memory of the signature store on a synthetic base of
# 20,000 file-name IOCs, 200,000 hashes, 5,000 keywords and 3,000 YARA rules,
# and on the same base with mostly case-insensitive ".*" expressions as
# file-name IOCs. Reference: compiling the same YARA rules with libyara's own
# yarac.
#
#   bench/rulehub/run.sh [runs]      (default 5; prints medians)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
runs=${1:-5}
build=$root/build-bench-rulehub
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake -G Ninja -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZORVA_BUILD_TESTS=OFF >/dev/null
ninja -C "$build" -j2 rulehub_load >/dev/null

python3 "$here/gen.py" "$work/base" 20000 200000 5000 3000
python3 "$here/gen.py" "$work/regex" 20000 200000 5000 3000 --regex-heavy
echo "signature base: $(du -sh "$work/base" | cut -f1) in $work/base"
"$build/src/rulehub/rulehub_load" "$work/base" --quiet
"$build/src/rulehub/rulehub_load" "$work/regex" --quiet

# Prints "<wall seconds> <peak KiB> <cpu seconds>" for one run of the given
# command. CPU time (user + system) is the steadier figure on a shared machine.
measure() {
  /usr/bin/time -v "$@" >/dev/null 2>"$work/time.txt" || { cat "$work/time.txt" >&2; exit 1; }
  awk -F': ' '/Elapsed \(wall clock\)/ {n=split($2,t,":"); s=0; for(i=1;i<=n;i++) s=s*60+t[i]}
              /Maximum resident set size/ {m=$2} /User time|System time/ {c+=$2}
              END {print s, m, c}' "$work/time.txt"
}

median() { sort -n | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }

declare -a ours_t ours_m ours_c rx_t rx_m rx_c ref_t ref_m ref_c
for ((i = 0; i < runs; i++)); do
  read -r t m c < <(measure "$build/src/rulehub/rulehub_load" "$work/base" --quiet)
  ours_t+=("$t"); ours_m+=("$m"); ours_c+=("$c")
  read -r t m c < <(measure "$build/src/rulehub/rulehub_load" "$work/regex" --quiet)
  rx_t+=("$t"); rx_m+=("$m"); rx_c+=("$c")
  read -r t m c < <(measure yarac -d filename= -d filepath= -d filetype= -d extension= -d filemode=0 -d md5= -d id= \
    "$work"/base/signature-base/yara/*.yar "$work/ref.yac")
  ref_t+=("$t"); ref_m+=("$m"); ref_c+=("$c")
done

ot=$(printf '%s\n' "${ours_t[@]}" | median); om=$(printf '%s\n' "${ours_m[@]}" | median)
oc=$(printf '%s\n' "${ours_c[@]}" | median)
xt=$(printf '%s\n' "${rx_t[@]}" | median); xm=$(printf '%s\n' "${rx_m[@]}" | median)
xc=$(printf '%s\n' "${rx_c[@]}" | median)
rt=$(printf '%s\n' "${ref_t[@]}" | median); rm_=$(printf '%s\n' "${ref_m[@]}" | median)
rc=$(printf '%s\n' "${ref_c[@]}" | median)
printf '\nmedian of %d runs\n' "$runs"
printf '%-36s %10s %10s %14s\n' "" "load (s)" "cpu (s)" "peak RSS (MiB)"
div() { awk -v a="$1" -v b="$2" 'BEGIN {print (b > 0 ? a / b : 0)}'; }
printf '%-36s %10.2f %10.2f %14.1f\n' "rulehub_load (whole base)" "$ot" "$oc" "$(div "$om" 1024)"
printf '%-36s %10.2f %10.2f %14.1f\n' "rulehub_load (regex-heavy names)" "$xt" "$xc" "$(div "$xm" 1024)"
printf '%-36s %10.2f %10.2f %14.1f\n' "yarac (the 3,000 rules only)" "$rt" "$rc" "$(div "$rm_" 1024)"
printf 'ratio rulehub/yarac: wall %.2f, cpu %.2f, memory %.2f\n' "$(div "$ot" "$rt")" "$(div "$oc" "$rc")" \
  "$(div "$om" "$rm_")"
