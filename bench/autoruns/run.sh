#!/bin/sh
# The autostart enumeration of this host (modules Autoruns and AtJobs without
# their checks): median wall time of every family's locations read, parsed
# and resolved, against a reference in the same run that only reads the
# usual locations' files (grep over the same folders). RUNS enumerations each.
#
# ZORVA_BUILD=path/to/a/build/folder reuses a configured build.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
runs=${RUNS:-21}
build=${ZORVA_BUILD:-$root/build-bench-autoruns}
if [ -z "${ZORVA_BUILD:-}" ]; then
  cmake -G Ninja -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZORVA_BUILD_TESTS=OFF >/dev/null
fi
ninja -C "$build" -j2 autoruns_enumerate_bench | grep -E "error|FAILED" || true
"$build/src/persist/autoruns_enumerate_bench" "${1:-/}" "$runs"

# Reference: read the files of the main locations once per run.
dirs=""
for d in /etc/systemd /lib/systemd/system /usr/lib/systemd /etc/cron.d /etc/cron.daily /etc/init.d /etc/profile.d \
         /etc/udev /usr/lib/udev/rules.d /etc/pam.d /etc/apt/apt.conf.d /etc/update-motd.d /etc/modprobe.d; do
  [ -d "$d" ] && dirs="$dirs $d"
done
python3 - "$runs" $dirs <<'PY'
import subprocess, sys, time
runs, dirs = int(sys.argv[1]), sys.argv[2:]
t = []
for _ in range(runs):
    s = time.monotonic()
    subprocess.run(["grep", "-rsc", "Exec", *dirs], stdout=subprocess.DEVNULL)
    t.append((time.monotonic() - s) * 1000)
t.sort()
print("reference (grep -rsc over the locations): median %.2f ms" % t[len(t) // 2])
PY
