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
passed=0 failed=0 skipped=0 said=""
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
    # What each failed test said last, kept for the very end, where a
    # short tail of the run's output still shows it.
    names=$(sed -n '/^The following tests FAILED:/,/^Errors while running CTest/p' "$f" |
            sed -n 's/^[[:space:]]*[0-9]* - \([^ ]*\) .*/\1/p' | tr '\n' ' ')
    said+=$(awk -v failed=" $names" '/^[0-9]+\/[0-9]+ Test: /{name=$3; n=0; first=-1; inout=0; next}
         /^Output:/{inout=1; next}
         /^<end of output>/{inout=0; next}
         inout && !/^-+$/{if (first < 0 && /Failure$|Sanitizer|[Ee]rror/) first=n; line[n++]=$0}
         /^Test (Passed|Skipped)/{ok=1; next}
         /^"[^"]*" end time/{
           if (!ok && index(failed, " " name " ") > 0) {
             s = first >= 0 ? first : (n > 12 ? n - 12 : 0)
             print "-- " name
             for (i = s; i < n && i < s + 12; i++) print "   " line[i]
           }
           ok=0}' "build/$(basename "$f")/Testing/Temporary/LastTest.log" 2>/dev/null)$'\n'
  fi
done
if [ ${#failed_stages[@]} -gt 0 ]; then
  echo "== failed: ${failed_stages[*]}"
fi
echo "tests: $passed passed, $failed failed, $skipped skipped"
[ -z "$said" ] || printf '== what the failed tests said last\n%s' "$said"
[ ${#failed_stages[@]} -eq 0 ]
