#!/usr/bin/env bash
# Builds the daemon and the host tools (quorl-recv, quorl-pub, quorl-tail,
# quorl-bridge, quorl-uplink, quorl-hub),
# then starts the daemon with its demo producers on the example card.
# Extra arguments go to quorl (for instance --port 0 or --verbose).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target quorl quorl-recv quorl-pub quorl-tail quorl-bridge quorl-uplink \
  quorl-hub
exec build/release/tools/quorl/quorl --demo --card card "$@"
