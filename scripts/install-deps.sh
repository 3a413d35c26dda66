#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the packaging
# (cpack -G DEB; help2man for the man pages; the install test's readelf,
# gdb and dpkg-deb) need and a fresh machine lacks, and jq for the examples
# in README. systemd-analyze, when present, also checks the unit. The host
# tools' outside peers come too: a NATS server, Chromium for the viewer
# test, pytest and numpy for the Python package, pip and setuptools to
# install it as Python users do, and the npm packages of tests/js (pinned by
# its lock file), which read our MCAP files and talk to our WebSocket server
# independently, and of web/, which the bridge's page is built from.
# Safe to run again: it installs only what is missing.
set -euo pipefail
need=()
for pkg in cmake ninja-build g++ clang libgtest-dev libgmock-dev libbenchmark-dev \
           libcli11-dev nlohmann-json3-dev pkg-config binutils file dpkg jq \
           libzstd-dev libboost-dev libnats-dev nats-server chromium help2man \
           libssl-dev openssl \
           gdb python3 python3-pytest python3-numpy python3-pip python3-setuptools; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || need+=("$pkg")
done
if [ "${QUORL_WITH_PEERS:-0}" = 1 ]; then
  # The bench's baselines and plots, and perf for profiling the daemon.
  for pkg in libzmq3-dev gnuplot-nox linux-perf; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || need+=("$pkg")
  done
fi
if [ ${#need[@]} -gt 0 ]; then
  echo "installing: ${need[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need[@]}"
fi

# The npm packages, exactly as the lock files pin them: those the tests use
# (tests/js) and those the bridge's page is built from (web/: uPlot and
# esbuild, bundled into the binary at build time).
# Node.js and npm come with the machine (not from Debian's archive, whose npm
# would fight the machine's Node.js).
for js in "$(dirname "$0")/../tests/js" "$(dirname "$0")/../web"; do
  if ! cmp -s "$js/package-lock.json" "$js/node_modules/.installed-lock.json" 2>/dev/null; then
    echo "installing npm packages of $(basename "$js")"
    (cd "$js" && npm ci --no-audit --no-fund --loglevel=error && cp package-lock.json node_modules/.installed-lock.json)
  fi
done
