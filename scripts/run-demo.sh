#!/usr/bin/env bash
# Builds the daemon and the host tools (quorl-recv, quorl-pub, quorl-tail,
# quorl-bridge, quorl-uplink, quorl-hub), then starts the daemon with its
# demo producers on the example card and quorl-hub in front of it, so that
# several tools can be connected at once. The hub takes the tools' default
# port 54321 (the daemon, its one host, listens on 127.0.0.1:54320), so that
# every example works through it as written; the hub's flight-recorder
# files go to build/recordings. Extra arguments go to quorl (for instance
# --verbose). Ctrl-C stops both.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target quorl quorl-recv quorl-pub quorl-tail quorl-bridge quorl-uplink \
  quorl-hub
mkdir -p build/recordings
build/release/tools/quorl/quorl --demo --card card --port 54320 --bind 127.0.0.1 "$@" &
daemon=$!
build/release/tools/hub/quorl-hub --daemon 127.0.0.1:54320 --port 54321 --record-dir build/recordings &
hub=$!
trap 'kill "$daemon" "$hub" 2>/dev/null || true; wait' EXIT
trap 'exit 0' INT TERM
# Either ending ends the demo.
wait -n "$daemon" "$hub"
