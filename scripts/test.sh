#!/usr/bin/env bash
# Builds and runs every test three ways: the release build, a build with
# AddressSanitizer and UndefinedBehaviorSanitizer, and a ThreadSanitizer
# build; then the bounded fuzz runs.
#
#   QUORL_PRESETS   which builds (default "release asan tsan")
#   FUZZ_SECONDS    seconds per fuzz target (default 60; 0 skips fuzzing)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
log=$(mktemp)
trap 'rm -f "$log"' EXIT
for preset in ${QUORL_PRESETS:-release asan tsan}; do
  start=$(date +%s)
  echo "== $preset: build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  echo "== $preset: tests"
  # As many tests at once as there are cores: timing-bounded tests stay
  # meaningful on a small machine.
  ctest --preset "$preset" -j "$(nproc)" | tee -a "$log"
  echo "== $preset took $(( $(date +%s) - start )) s"
done
if [ "${FUZZ_SECONDS:-60}" != 0 ] && [ -x scripts/fuzz.sh ]; then
  start=$(date +%s)
  scripts/fuzz.sh
  echo "== fuzz took $(( $(date +%s) - start )) s"
fi
# ctest exits non-zero on any failure (and set -e stops there), so reaching
# this line means every run passed.
total=$(sed -n 's/.*tests failed out of \([0-9]*\)$/\1/p' "$log" | awk '{s += $1} END {print s + 0}')
skipped=$(grep -c '(Skipped)$' "$log" || true)
echo "tests: $((total - skipped)) passed, 0 failed, $skipped skipped"

