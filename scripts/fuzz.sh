#!/usr/bin/env bash
# Bounded fuzzing: builds the fuzz preset (clang, libFuzzer with ASan and
# UBSan) and runs every target for FUZZ_SECONDS (default 60), all at once.
# Each target starts from its seed corpus in the repository, which it only
# reads (every seed, the kept regression inputs among them, runs first); what
# it finds goes to a temporary corpus that is thrown away. Exits non-zero when
# a target crashes, leaks, hangs or fails to build; the input that did it is
# kept under build/fuzz/artifacts/ to be added to the target's corpus once
# the bug is fixed.
#
#   FUZZ_SECONDS   seconds per target (default 60)
#   FUZZ_TARGETS   which targets (default: all of them)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-60}
targets=${FUZZ_TARGETS:-"config_reader_fuzz decoder_fuzz region_fuzz session_fuzz spool_fuzz reader_fuzz client_fuzz json_payload_fuzz hub_request_fuzz compressed_stream_fuzz"}

# target  folder  seed corpus  longest input: several of the reader's
# 1023-byte runs, a few wire blocks, a region with a few streams and its
# writes, a session's blocks with meta records, a spool file of some
# records, a few JetStream messages with their headers, a client's upgrade
# request (at most 8 KiB of header) or text frame, a name and a json
# payload, a hub client's request lines, a hub's compressed stream.
declare -A folder=([config_reader_fuzz]=config [decoder_fuzz]=host [region_fuzz]=mux
                   [session_fuzz]=host [spool_fuzz]=apps/nats [reader_fuzz]=apps/nats
                   [client_fuzz]=apps/foxglove [json_payload_fuzz]=host
                   [hub_request_fuzz]=apps/hub [compressed_stream_fuzz]=host)
declare -A corpus=([config_reader_fuzz]=config/fuzz_corpus [decoder_fuzz]=host/fuzz_corpus
                   [region_fuzz]=mux/fuzz_corpus [session_fuzz]=host/session_fuzz_corpus
                   [spool_fuzz]=apps/nats/spool_fuzz_corpus
                   [reader_fuzz]=apps/nats/reader_fuzz_corpus
                   [client_fuzz]=apps/foxglove/client_fuzz_corpus
                   [json_payload_fuzz]=host/json_payload_fuzz_corpus
                   [hub_request_fuzz]=apps/hub/request_fuzz_corpus
                   [compressed_stream_fuzz]=host/compressed_stream_fuzz_corpus)
declare -A maxlen=([config_reader_fuzz]=8192 [decoder_fuzz]=8192 [region_fuzz]=24576
                   [session_fuzz]=16384 [spool_fuzz]=16384 [reader_fuzz]=16384
                   [client_fuzz]=16384 [json_payload_fuzz]=4096 [hub_request_fuzz]=8192
                   [compressed_stream_fuzz]=16384)

echo "== fuzz: build"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

work=$(mktemp -d "${TMPDIR:-/tmp}/quorl-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT
artifacts=build/fuzz/artifacts
mkdir -p "$artifacts"

declare -A pids
for t in $targets; do
  dir=${folder[$t]:?unknown fuzz target $t}
  mkdir -p "$work/$t"
  echo "== fuzz: $t for ${seconds} s (seeds: ${corpus[$t]})"
  build/fuzz/$dir/$t -max_total_time="$seconds" -max_len="${maxlen[$t]}" -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$artifacts/$t-" \
    "$work/$t" "${corpus[$t]}" >"$work/$t.log" 2>&1 &
  pids[$t]=$!
done

failed=0
for t in $targets; do
  if wait "${pids[$t]}"; then
    echo "== fuzz: $t passed: $(grep -E '^stat::number_of_executed_units' "$work/$t.log" | awk '{print $2}') inputs"
  else
    failed=1
    echo "== fuzz: $t FAILED; its log ends:"
    tail -n 60 "$work/$t.log"
  fi
done
if [ "$failed" != 0 ]; then
  echo "== fuzz: inputs kept in $artifacts/:"
  ls -l "$artifacts"
fi
exit "$failed"
