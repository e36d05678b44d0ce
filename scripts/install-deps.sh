#!/usr/bin/env bash
# Installs the Debian packages zorva needs.
#   install-deps.sh build   what building the programs and running them needs
#                           (the README's demo): no test peers, no test library
#   install-deps.sh all     (default) also the tests' and benchmarks' packages:
#                           GoogleTest, the peers (rsyslog, nginx, squid,
#                           Chromium), clang for the fuzz targets, the 32-bit
#                           libraries of the utility's i386 build, and the rest
# Idempotent: prints nothing and installs nothing when every package is present.
set -euo pipefail
what=${1:-${ZORVA_DEPS:-all}}
case "$what" in
  build|all) ;;
  *) echo "usage: $0 [build|all]" >&2; exit 2 ;;
esac

PACKAGES=(
  build-essential cmake ninja-build pkg-config git ccache
  libyara-dev libyaramod-dev libmimalloc-dev libre2-dev libyaml-cpp-dev libinih-dev libzip-dev zlib1g-dev
  libssl-dev openssl libcurl4-openssl-dev nlohmann-json3-dev libfmt-dev libsystemd-dev
  python3 zip unzip help2man
)
# Hyperscan is built for amd64 only; elsewhere the keyword search uses RE2.
if [ "$(dpkg --print-architecture)" = amd64 ]; then PACKAGES+=(libhyperscan-dev); fi
TEST_PACKAGES=(
  libgtest-dev yara rsyslog rsyslog-openssl hyperfine time qpdf
  nginx squid chromium chromium-driver clang-14 libclang-rt-14-dev auditd
  g++-multilib systemd-journal-remote
  sleuthkit  # mactime reads the --timeline bodyfile
)
# The utility is also built and tested for 32-bit x86 (multiarch -dev packages).
I386_PACKAGES=(
  libssl-dev:i386 zlib1g-dev:i386 libzip-dev:i386 libcurl4-openssl-dev:i386
  libre2-dev:i386 libfmt-dev:i386 libgtest-dev:i386
)
wanted=("${PACKAGES[@]}")
[ "$what" = all ] && wanted+=("${TEST_PACKAGES[@]}" "${I386_PACKAGES[@]}")

missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
if [ "$what" = all ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
fi
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
