#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the packaging
# (cpack -G DEB; the install test's readelf and dpkg-deb) need and a fresh
# machine lacks, and jq for the examples in README. systemd-analyze, when
# present, also checks the unit.
# Safe to run again: it installs only what is missing.
set -euo pipefail
need=()
for pkg in cmake ninja-build g++ clang libgtest-dev libgmock-dev libbenchmark-dev \
           libcli11-dev nlohmann-json3-dev pkg-config binutils file dpkg jq; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || need+=("$pkg")
done
if [ "${QUORL_WITH_PEERS:-0}" = 1 ]; then
  for pkg in libzmq3-dev gnuplot-nox; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || need+=("$pkg")
  done
fi
if [ ${#need[@]} -gt 0 ]; then
  echo "installing: ${need[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need[@]}"
fi
