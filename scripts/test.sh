#!/usr/bin/env bash
# Builds and runs every test three ways: the release build, a build with
# AddressSanitizer and UndefinedBehaviorSanitizer, and a ThreadSanitizer
# build; then the bounded fuzz runs. Every stage runs even when an earlier
# one failed, so that one run shows all that is wrong; the failing tests of
# each stage are listed at the end, and the exit status is non-zero if any
# stage failed.
#
#   QUORL_PRESETS   which builds (default "release asan tsan")
#   FUZZ_SECONDS    seconds per fuzz target (default 60; 0 skips fuzzing)
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh || exit 1
log=$(mktemp -d)
trap 'rm -rf "$log"' EXIT
failed_stages=()
for preset in ${QUORL_PRESETS:-release asan tsan}; do
  start=$(date +%s)
  echo "== $preset: build"
  if ! { cmake --preset "$preset" >/dev/null && cmake --build --preset "$preset"; }; then
    echo "== $preset: the build failed"
    failed_stages+=("$preset (build)")
    continue
  fi
  echo "== $preset: tests"
  # As many tests at once as there are cores: timing-bounded tests stay
  # meaningful on a small machine.
  ctest --preset "$preset" -j "$(nproc)" 2>&1 | tee "$log/$preset"
  [ "${PIPESTATUS[0]}" -eq 0 ] || failed_stages+=("$preset")
  echo "== $preset took $(( $(date +%s) - start )) s"
done
if [ "${FUZZ_SECONDS:-60}" != 0 ] && [ -x scripts/fuzz.sh ]; then
  start=$(date +%s)
  scripts/fuzz.sh || failed_stages+=("fuzz")
  echo "== fuzz took $(( $(date +%s) - start )) s"
fi
# ctest's own summary per stage: "N% tests passed, F tests failed out of T",
# then the names of the failed ones.
passed=0 failed=0 skipped=0
for f in "$log"/*; do
  [ -e "$f" ] || continue
  t=$(sed -n 's/.*tests passed, \([0-9]*\) tests failed out of \([0-9]*\)$/\1 \2/p' "$f" | tail -1)
  [ -n "$t" ] || continue
  read -r nf nt <<<"$t"
  ns=$(grep -c '(Skipped)$' "$f" || true)
  passed=$((passed + nt - nf - ns)) failed=$((failed + nf)) skipped=$((skipped + ns))
  if [ "$nf" -gt 0 ]; then
    echo "== $(basename "$f"): failed tests"
    sed -n '/^The following tests FAILED:/,/^Errors while running CTest/p' "$f" | sed '1d;$d'
  fi
done
if [ ${#failed_stages[@]} -gt 0 ]; then
  echo "== failed: ${failed_stages[*]}"
fi
echo "tests: $passed passed, $failed failed, $skipped skipped"
[ ${#failed_stages[@]} -eq 0 ]
