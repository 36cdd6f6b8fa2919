#!/usr/bin/env bash
# scripts/bench transfer_cpu: what a transfer between two node harness processes on loopback costs
# in processor time, a figure that a busy machine disturbs far less than the wall clock. For each
# case (big: one file of BIG_BYTES; small: 10,000 files of 4 KiB in nested folders) and each of
# ROUNDS rounds, every harness of HARNESSES (default build/bin/wisko-node-harness; give two to
# compare builds: they take turns within a round) sends the data once, each side under
# `perf stat`. One line per run:
#   case= harness= wall_s= send_cpu_s= recv_cpu_s= cpu_s_per_GiB= send_cs= recv_cs= migrations=
# cpu_s_per_GiB is both sides' task-clock over the bytes moved. The load average is printed
# first and last: the wall clock means little when it is above the machine's cores.
# CASES picks the cases (default "big small"); BIG_BYTES the big file's size (default 2 GiB);
# SETTLE_S the pause before each big copy (default 2; see bench/transfer.sh on why).
set -euo pipefail
cd "$(dirname "$0")/.."
HARNESSES=${HARNESSES:-$PWD/build/bin/wisko-node-harness}
BIG_BYTES=${BIG_BYTES:-$((2 << 30))}
CASES=${CASES:-big small}
ROUNDS=${ROUNDS:-3}
SETTLE_S=${SETTLE_S:-2}
command -v perf > /dev/null || { echo "perf is missing (Debian: linux-perf)" >&2; exit 2; }
wants() { [[ " $CASES " == *" $1 "* ]]; }
W=$(mktemp -d /tmp/wisko-bench-cpu.XXXXXX)
RECV_PID=
cleanup() {
  if [ -n "$RECV_PID" ]; then
    pkill -9 -P "$RECV_PID" 2>/dev/null || true
    kill -9 "$RECV_PID" 2>/dev/null || true
  fi
  rm -rf "$W"
}
trap cleanup EXIT
log() { echo "$*" >&2; }
now() { date +%s.%N; }

mkdir -p "$W/src/small" "$W/r" "$W/s"
if wants big; then
  head -c "$BIG_BYTES" /dev/urandom > "$W/src/big.bin"
  cat "$W/src/big.bin" > /dev/null
fi
wants small && python3 - "$W/src/small" <<'EOF'
import os, sys
root = sys.argv[1]
for i in range(10000):
    d = os.path.join(root, "d%02d" % (i // 1000), "e%02d" % (i // 100 % 10))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%05d.bin" % i), "wb") as f:
        f.write(os.urandom(4096))
EOF

# stat FILE EVENT: the count of EVENT in a `perf stat -x,` output.
stat() { awk -F, -v e="$2" '$3 ~ e { print $1; exit }' "$1"; }

# one HARNESS CASE PATH BYTES
one() {
  local harness=$1 name=$2 path=$3 bytes=$4 t0 t1
  rm -rf "$W/dest" "$W/addr.json" && mkdir -p "$W/dest"
  [ "$name" = big ] && sleep "$SETTLE_S"
  perf stat -x, -e task-clock,context-switches,cpu-migrations -o "$W/recv.stat" -- \
    "$harness" receive --data "$W/r" --dest "$W/dest" --addr-out "$W/addr.json" \
    > /dev/null 2> "$W/recv.err" &
  RECV_PID=$!
  for _ in $(seq 300); do [ -s "$W/addr.json" ] && break; sleep 0.02; done
  python3 - "$W/addr.json" "$W/to.json" <<'EOF'
import json, sys
rec = json.load(open(sys.argv[1]))
rec["addrs"] = [a for a in rec["addrs"] if a.get("Ip", "").startswith("127.0.0.1:")]
json.dump(rec, open(sys.argv[2], "w"))
EOF
  t0=$(now)
  perf stat -x, -e task-clock,context-switches,cpu-migrations -o "$W/send.stat" -- \
    "$harness" send --data "$W/s" --to "$W/to.json" "$path" > /dev/null 2> "$W/send.err"
  t1=$(now)
  pkill -TERM -P "$RECV_PID" 2>/dev/null || true
  wait "$RECV_PID" 2>/dev/null || true
  RECV_PID=
  if [ "$name" = big ]; then
    cmp -s "$path" "$W/dest/big.bin" || { log "$harness: big file differs"; exit 1; }
  else
    diff -rq "$path" "$W/dest/small" > /dev/null || { log "$harness: small files differ"; exit 1; }
  fi
  awk -v c="$name" -v h="$harness" -v t0="$t0" -v t1="$t1" -v b="$bytes" \
    -v sc="$(stat "$W/send.stat" task-clock)" -v rc="$(stat "$W/recv.stat" task-clock)" \
    -v ss="$(stat "$W/send.stat" context-switches)" -v rs="$(stat "$W/recv.stat" context-switches)" \
    -v m1="$(stat "$W/send.stat" cpu-migrations)" -v m2="$(stat "$W/recv.stat" cpu-migrations)" \
    'BEGIN { printf "case=%s harness=%s wall_s=%.3f send_cpu_s=%.3f recv_cpu_s=%.3f cpu_s_per_GiB=%.3f send_cs=%d recv_cs=%d migrations=%d\n",
             c, h, t1 - t0, sc / 1000, rc / 1000, (sc + rc) / 1000 / (b / 1073741824), ss, rs, m1 + m2 }'
}

log "load: $(uptime)"
for round in $(seq "$ROUNDS"); do
  for harness in $HARNESSES; do
    wants big && one "$harness" big "$W/src/big.bin" "$BIG_BYTES"
    wants small && one "$harness" small "$W/src/small" $((10000 * 4096))
  done
done
log "load: $(uptime)"
