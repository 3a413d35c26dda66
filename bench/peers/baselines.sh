# The baseline runs of bench/e2e, sourced by it (uses its start, finish,
# wait_port, get, sum, ratio, show_errors, log and $BIN, $WORK, $MILLIS). Each receiver binds an ephemeral port and prints it; the senders
# are started against it; every run is bounded by its own options and by
# the timeout that start puts around it. Results go to global variables, empty when a run failed.

# zmq_throughput SIZE SENDERS: ZMQ_PKTS, ZMQ_MBPS, ZMQ_RATIO (received/sent).
zmq_throughput() {
  local size=$1 senders=$2 port pull i pid pushes=() names=(zpull)
  ZMQ_PKTS="" ZMQ_MBPS="" ZMQ_RATIO=""
  if [ ! -x "$BIN/zmq_peer" ]; then log "zmq_peer not built"; return; fi
  rm -f "$WORK"/zpu*.out "$WORK"/zpu*.err
  start zpull "$BIN/zmq_peer" pull --size "$size" --senders "$senders" \
    --deadline-ms $((MILLIS + 8000))
  pull=$LAST_PID
  port=$(wait_port zpull)
  if [ -n "$port" ]; then
    for i in $(seq "$senders"); do
      start "zpush$i" "$BIN/zmq_peer" push --port "$port" --size "$size" --millis "$MILLIS"
      pushes+=("$LAST_PID")
      names+=("zpush$i")
    done
  fi
  for pid in "${pushes[@]}"; do finish "$pid"; done
  finish "$pull"
  show_errors "${names[@]}"
  [ "$(get complete "$WORK/zpull.out")" = 1 ] || log "zmq pull did not see every end mark"
  ZMQ_PKTS=$(get pkts_per_s "$WORK/zpull.out")
  ZMQ_MBPS=$(get payload_MBps "$WORK/zpull.out")
  ZMQ_RATIO=$(ratio "$(get msgs "$WORK/zpull.out")" "$(sum sent "$WORK"/zpush*.out)" 4)
}

# zmq_latency SIZE RATE: ZMQ_P50, ZMQ_P99, ZMQ_P999 (us), ZMQ_RATIO.
# The first fifth of a second of messages is warm-up and not measured.
zmq_latency() {
  local size=$1 rate=$2 port recv count warmup
  ZMQ_P50="" ZMQ_P99="" ZMQ_P999="" ZMQ_RATIO=""
  if [ ! -x "$BIN/zmq_peer" ]; then log "zmq_peer not built"; return; fi
  count=$((rate * MILLIS / 1000))
  warmup=$((rate / 5))
  rm -f "$WORK"/zlat*.out "$WORK"/zlat*.err
  start zlatrecv "$BIN/zmq_peer" lat-recv --size "$size" --warmup "$warmup" \
    --deadline-ms $((MILLIS + 8000))
  recv=$LAST_PID
  port=$(wait_port zlatrecv)
  if [ -n "$port" ]; then
    start zlatsend "$BIN/zmq_peer" lat-send --port "$port" --size "$size" --rate "$rate" \
      --count "$count" --warmup "$warmup"
    finish "$LAST_PID"
  fi
  finish "$recv"
  show_errors zlatrecv zlatsend
  ZMQ_P50=$(get p50_us "$WORK/zlatrecv.out")
  ZMQ_P99=$(get p99_us "$WORK/zlatrecv.out")
  ZMQ_P999=$(get p999_us "$WORK/zlatrecv.out")
  ZMQ_RATIO=$(ratio "$(get msgs "$WORK/zlatrecv.out")" "$(get sent "$WORK/zlatsend.out")" 4)
}

# tcp_baseline: TCP_MBPS (as received), TCP_RATIO (bytes received/sent) of
# one write() per 1024 bytes with TCP_NODELAY.
tcp_baseline() {
  local port recv
  TCP_MBPS="" TCP_RATIO=""
  start tcprecv "$BIN/tcp_peer" recv --deadline-ms $((MILLIS + 8000))
  recv=$LAST_PID
  port=$(wait_port tcprecv)
  if [ -n "$port" ]; then
    start tcpsend "$BIN/tcp_peer" send --port "$port" --size 1024 --millis "$MILLIS"
    finish "$LAST_PID"
  fi
  finish "$recv"
  show_errors tcprecv tcpsend
  TCP_MBPS=$(get MBps "$WORK/tcprecv.out")
  TCP_RATIO=$(ratio "$(get bytes "$WORK/tcprecv.out")" "$(get bytes "$WORK/tcpsend.out")" 4)
}
