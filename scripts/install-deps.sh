#!/usr/bin/env bash
# Installs the Debian packages zorva needs to build, test and benchmark.
# Idempotent: prints nothing and installs nothing when every package is present.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  libyara-dev libyaramod-dev yara libmimalloc-dev libre2-dev libyaml-cpp-dev libinih-dev libzip-dev zlib1g-dev
  libssl-dev openssl libcurl4-openssl-dev nlohmann-json3-dev libfmt-dev libgtest-dev
  python3 zip unzip rsyslog rsyslog-openssl hyperfine time qpdf ccache
  nginx squid chromium chromium-driver clang-14 libclang-rt-14-dev help2man auditd
  g++-multilib libsystemd-dev systemd-journal-remote
)
# Hyperscan is built for amd64 only; elsewhere the keyword search uses RE2.
if [ "$(dpkg --print-architecture)" = amd64 ]; then PACKAGES+=(libhyperscan-dev); fi
# The utility is also built and tested for 32-bit x86 (multiarch -dev packages).
I386_PACKAGES=(
  libssl-dev:i386 zlib1g-dev:i386 libzip-dev:i386 libcurl4-openssl-dev:i386
  libre2-dev:i386 libfmt-dev:i386 libgtest-dev:i386
)

missing=()
for p in "${PACKAGES[@]}" "${I386_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
fi
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
