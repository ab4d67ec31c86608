#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the demo and the
# benchmarks need. Idempotent: does nothing when all are present.
set -euo pipefail

pkgs=(
  build-essential cmake ninja-build pkg-config
  libleveldb-dev libcurl4-openssl-dev libssl-dev zlib1g-dev
  nlohmann-json3-dev libre2-dev libfmt-dev libcpp-httplib-dev libpsl-dev publicsuffix
  libgtest-dev libgmock-dev libbenchmark-dev
  media-types curl python3
  dpkg-dev man-db groff-base lintian binutils
  chromium  # the status page's test loads it in a real browser
  bindfs  # a file system without unnamed files, for the leftover tests
)
if [ "${1:-}" = "--bench" ]; then
  pkgs+=(rsync rclone time openssl bc python3)
fi
if [ "${1:-}" = "--load" ]; then
  pkgs+=(stress-ng)
fi
if [ "${1:-}" = "--fuzz" ]; then
  # clang 16: libFuzzer, and the source_location builtin our headers use.
  pkgs+=(clang-16 libclang-rt-16-dev)
fi

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
