#!/usr/bin/env bash
# scripts/bench transfer: two node harness processes on loopback against scp, rsync over ssh and
# cp, with the same data in the same run:
#   (a) one 2 GiB file; (b) 10,000 files of 4 KiB in nested folders (also against `cp -r`, the
#   local limit for so many files); (c) resume after the
#   receiver is killed half way: bytes sent again over bytes in all; (d) peak resident memory
#   of each side during (a); (e) with (a), the QUIC endpoint alone (wisko-p2p-bench, one stream)
#   moving the same number of bytes between two processes, just before the transfer; (f) the
#   data of (a) and (b) through two desktop engines (wisko-engine-bench: both in one process,
#   each on its own runtime of two threads as in the application, against the fake directory),
#   from the send until both engines handled the transfer's end.
# Every tool's copy, of the big file or the small tree, starts after the same pause (SETTLE_S
# seconds, default 5) with the previous copy removed, and none is synced to the disk (the receiver
# only starts write-back). The pause: on a virtual machine whose free memory goes back to the
# host, the first writes into memory freed long ago cost several times those into memory freed
# just before (measured here: 190-300 MB/s against 5 GB/s for dd into a new file), so without the
# pause whichever tool follows a removed copy writes faster than the one that comes first.
# sshd runs on loopback with its own keys and port for the length of the run.
# Last line: big_MBps= big_ratio_scp= big_ratio_cp= small_s= small_ratio_rsync= small_ratio_cp=
#            resend_pct= rss_send_MiB= rss_recv_MiB= p2p_MBps= big_ratio_p2p= engine_big_s=
#            engine_big_ratio= engine_small_s= engine_small_ratio= small_send_us_per_file=
#            small_send_vcs= small_recv_us_per_file= small_recv_vcs=
# The big file goes BIG_ROUNDS times (default 5) with every tool, the transfer each time just after
# the endpoint alone moves as many bytes; the small tree SMALL_ROUNDS times (default 3) with every
# tool. Every time and CPU figure is the median of its rounds (one round varies by a fifth on a
# shared virtual machine), the memory figures the highest. big_ratio_p2p is the
# transfer's rate over the endpoint's, both from this run; the engine ratios are the nodes' time
# over the engines' (1 or more: the engines are no slower); small_ratio_cp the transfer's time over
# `cp -r`'s (1 or more: how far from a local copy); small_send_us_per_file the sending harness's
# user and system CPU time (/usr/bin/time) over the 10,000 files, small_send_vcs its voluntary
# context switches in all; small_recv_us_per_file and small_recv_vcs the same of the receiving
# harness, from its start to its stop.
# HARNESS overrides the harness program (default build/bin/wisko-node-harness), P2P_BENCH the
# endpoint benchmark (default build/bin/wisko-p2p-bench), ENGINE_BENCH the engines' (default
# build/bin/wisko-engine-bench); BIG_BYTES the size of the big file; CASES which of big, small,
# resume and engine run (default all four; the memory figures come with big, the engine figures
# for the data of the cases that ran). Figures of a case that did not run are left empty.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.bash
HARNESS=${HARNESS:-$PWD/build/bin/wisko-node-harness}
P2P_BENCH=${P2P_BENCH:-$PWD/build/bin/wisko-p2p-bench}
ENGINE_BENCH=${ENGINE_BENCH:-$PWD/build/bin/wisko-engine-bench}
BIG_BYTES=${BIG_BYTES:-$((2 << 30))}
CASES=${CASES:-big small resume engine}
SETTLE_S=${SETTLE_S:-5}
BIG_ROUNDS=${BIG_ROUNDS:-5}
SMALL_ROUNDS=${SMALL_ROUNDS:-3}
wants() { [[ " $CASES " == *" $1 "* ]]; }
W=$(mktemp -d /tmp/wisko-bench.XXXXXX)
SSHD_PID=
RECV_PID=
P2P_PID=

cleanup() {
  if [ -n "$RECV_PID" ]; then
    pkill -9 -P "$RECV_PID" 2>/dev/null || true
    kill -9 "$RECV_PID" 2>/dev/null || true
  fi
  [ -n "$SSHD_PID" ] && kill "$SSHD_PID" 2>/dev/null || true
  [ -n "$P2P_PID" ] && kill "$P2P_PID" 2>/dev/null || true
  rm -rf "$W"
}
trap cleanup EXIT

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
ratio() {
  if [ -z "$1" ] || [ -z "$2" ]; then return 0; fi
  awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0) ? a / b : 0 }'
}
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
max() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b + 0 > a + 0) ? b : a }'; }
rss_mib() { awk '/Maximum resident set size/ { printf "%.1f", $NF / 1024 }' "$1"; }
log() { echo "$*" >&2; }
settle() { sleep "$SETTLE_S"; }
# timed CMD...: runs CMD after the pause every tool gets and prints the seconds it took.
timed() {
  local t0
  settle
  t0=$(now)
  "$@" || return
  elapsed "$t0" "$(now)"
}

# ---- data ----
mkdir -p "$W/src/small" "$W/r" "$W/s"
log "making data in $W"
if wants big || wants resume; then
  head -c "$BIG_BYTES" /dev/urandom > "$W/src/big.bin"
  cat "$W/src/big.bin" > /dev/null  # every tool reads it from the page cache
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

# ---- sshd on loopback ----
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
sshd_setup "$W" "$PORT" 127.0.0.1
/usr/sbin/sshd -f "$W/sshd_config" -E "$W/sshd.log"
for _ in $(seq 100); do [ -s "$W/sshd.pid" ] && break; sleep 0.05; done
SSHD_PID=$(cat "$W/sshd.pid")
SSH="ssh -p $PORT -i $W/user_key -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -c aes128-gcm@openssh.com"

# ---- wisko between two harness processes ----
# start_receiver DEST [time-output]: a receiving node whose loopback address lands in $W/to.json.
start_receiver() {
  rm -f "$W/addr.json"
  if [ -n "${2:-}" ]; then
    /usr/bin/time -v -o "$2" "$HARNESS" receive --data "$W/r" --dest "$1" --addr-out "$W/addr.json" \
      > "$W/recv.out" 2> "$W/recv.err" &
  else
    "$HARNESS" receive --data "$W/r" --dest "$1" --addr-out "$W/addr.json" \
      > "$W/recv.out" 2> "$W/recv.err" &
  fi
  RECV_PID=$!
  for _ in $(seq 200); do [ -s "$W/addr.json" ] && break; sleep 0.02; done
  python3 - "$W/addr.json" "$W/to.json" <<'EOF'
import json, sys
rec = json.load(open(sys.argv[1]))
rec["addrs"] = [a for a in rec["addrs"] if a.get("Ip", "").startswith("127.0.0.1:")]
json.dump(rec, open(sys.argv[2], "w"))
EOF
}
stop_receiver() {
  # Under /usr/bin/time the node is its child: stop the node, so that time reports.
  pkill -TERM -P "$RECV_PID" 2>/dev/null || kill -TERM "$RECV_PID" 2>/dev/null || true
  wait "$RECV_PID" 2>/dev/null || true
  RECV_PID=
}
# wisko_send PATH [time-output]: sends and prints the seconds it took.
wisko_send() {
  local t0 t1
  t0=$(now)
  if [ -n "${2:-}" ]; then
    /usr/bin/time -v -o "$2" "$HARNESS" send --data "$W/s" --to "$W/to.json" "$1" \
      > "$W/send.out" 2> "$W/send.err"
  else
    "$HARNESS" send --data "$W/s" --to "$W/to.json" "$1" > "$W/send.out" 2> "$W/send.err"
  fi
  t1=$(now)
  elapsed "$t0" "$t1"
}
sent_bytes() { sed -n 's/^file_bytes_sent=//p' "$1" | tail -1; }

# p2p_mbps BYTES: the endpoint alone moving BYTES on one stream between two processes; prints MB/s.
p2p_mbps() {
  local id port line
  rm -f "$W/p2p.in" "$W/p2p.out"
  mkfifo "$W/p2p.in"
  "$P2P_BENCH" serve < "$W/p2p.in" > "$W/p2p.out" 2> "$W/p2p.err" &
  P2P_PID=$!
  exec 9> "$W/p2p.in"
  for _ in $(seq 200); do [ -s "$W/p2p.out" ] && break; sleep 0.02; done
  read -r id port < "$W/p2p.out"
  line=$("$P2P_BENCH" send "$id" "$port" "$1" 1 2> "$W/p2p-send.err")
  exec 9>&-
  wait "$P2P_PID" 2>/dev/null || true
  P2P_PID=
  echo "${line#p2p_MBps=}"
}

wisko_big_s= scp_big_s= cp_big_s= rss_send= rss_recv= wisko_small_s= rsync_small_s= cp_small_s=
resend_pct= small_send_us= small_send_vcs= small_recv_us= small_recv_vcs=
p2p_big_MBps=

# (a) one big file
if wants big; then
log "(a) 2 GiB, $BIG_ROUNDS rounds"
p2p_runs=() wisko_runs=()
for _ in $(seq "$BIG_ROUNDS"); do
  p2p_runs+=("$(p2p_mbps "$BIG_BYTES")")
  rm -rf "$W/dest" && mkdir -p "$W/dest"
  settle
  start_receiver "$W/dest" "$W/recv.time"
  wisko_runs+=("$(wisko_send "$W/src/big.bin" "$W/send.time")")
  stop_receiver
  cmp -s "$W/src/big.bin" "$W/dest/big.bin" || { log "wisko: big file differs"; exit 1; }
  rss_send=$(max "$rss_send" "$(rss_mib "$W/send.time")")
  rss_recv=$(max "$rss_recv" "$(rss_mib "$W/recv.time")")
  rm -rf "$W/dest"
done
log "endpoint MB/s: ${p2p_runs[*]}; wisko s: ${wisko_runs[*]}"
p2p_big_MBps=$(median "${p2p_runs[@]}")
wisko_big_s=$(median "${wisko_runs[@]}")

# The baselines run as many rounds as the transfer, each after the same pause, and report the
# median. No tool's copy is synced: the receiver only starts write-back (sync_file_range), so
# a cp that waited for the disk would be timed for more than the others.
scp_runs=() cp_runs=()
for _ in $(seq "$BIG_ROUNDS"); do
  rm -f "$W/scp.bin"
  scp_runs+=("$(timed scp -q -P "$PORT" -i "$W/user_key" -o StrictHostKeyChecking=no \
    -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -c aes128-gcm@openssh.com \
    "$W/src/big.bin" "127.0.0.1:$W/scp.bin")")
  rm -f "$W/scp.bin"
  cp_runs+=("$(timed cp "$W/src/big.bin" "$W/cp.bin")")
  rm -f "$W/cp.bin"
done
log "scp s: ${scp_runs[*]}; cp s: ${cp_runs[*]}"
scp_big_s=$(median "${scp_runs[@]}")
cp_big_s=$(median "${cp_runs[@]}")
fi

# (b) many small files, SMALL_ROUNDS times for each tool, each after the same pause; medians.
if wants small; then
log "(b) 10,000 x 4 KiB, $SMALL_ROUNDS rounds"
# us_per_file TIME-OUTPUT: user and system CPU seconds over the 10,000 files, in microseconds.
us_per_file() {
  awk '/User time/ { u = $NF } /System time/ { s = $NF }
    END { printf "%.0f", (u + s) * 1e6 / 10000 }' "$1"
}
vcs() { awk '/Voluntary context switches/ { print $NF }' "$1"; }
wisko_small_runs=() rsync_runs=() cp_small_runs=()
send_us_runs=() send_vcs_runs=() recv_us_runs=() recv_vcs_runs=()
for _ in $(seq "$SMALL_ROUNDS"); do
  rm -rf "$W/dest" && mkdir -p "$W/dest"
  settle
  start_receiver "$W/dest" "$W/recv-small.time"
  wisko_small_runs+=("$(wisko_send "$W/src/small" "$W/send-small.time")")
  stop_receiver
  send_us_runs+=("$(us_per_file "$W/send-small.time")")
  send_vcs_runs+=("$(vcs "$W/send-small.time")")
  recv_us_runs+=("$(us_per_file "$W/recv-small.time")")
  recv_vcs_runs+=("$(vcs "$W/recv-small.time")")
  diff -rq "$W/src/small" "$W/dest/small" > /dev/null || { log "wisko: small files differ"; exit 1; }
  rm -rf "$W/dest"

  mkdir -p "$W/rsync"
  rsync_runs+=("$(timed rsync -a -e "$SSH" "$W/src/small" "127.0.0.1:$W/rsync/")")
  rm -rf "$W/rsync"
  cp_small_runs+=("$(timed cp -r "$W/src/small" "$W/cp-small")")
  rm -rf "$W/cp-small"
done
log "small s: wisko ${wisko_small_runs[*]}; rsync ${rsync_runs[*]}; cp -r ${cp_small_runs[*]}"
wisko_small_s=$(median "${wisko_small_runs[@]}")
rsync_small_s=$(median "${rsync_runs[@]}")
cp_small_s=$(median "${cp_small_runs[@]}")
small_send_us=$(median "${send_us_runs[@]}")
small_send_vcs=$(median "${send_vcs_runs[@]}")
small_recv_us=$(median "${recv_us_runs[@]}")
small_recv_vcs=$(median "${recv_vcs_runs[@]}")
fi

# (c) resume after the receiver is killed half way
if wants resume; then
log "(c) resume"
rm -rf "$W/dest" && mkdir -p "$W/dest"
start_receiver "$W/dest"
"$HARNESS" send --data "$W/s" --to "$W/to.json" "$W/src/big.bin" > "$W/send1.out" 2> "$W/send1.err" &
SEND_PID=$!
half=$((BIG_BYTES / 2))
while :; do
  size=$(stat -c %s "$W/dest/big.bin" 2>/dev/null || echo 0)
  [ "$size" -ge "$half" ] && break
  sleep 0.002
done
kill -9 "$RECV_PID"; wait "$RECV_PID" 2>/dev/null || true; RECV_PID=
kill -TERM "$SEND_PID"; wait "$SEND_PID" 2>/dev/null || true
held=$(stat -c %s "$W/dest/big.bin")
sent1=$(sent_bytes "$W/send1.err")
start_receiver "$W/dest"
wisko_send "$W/src/big.bin" > /dev/null
cp "$W/send.err" "$W/send2.err"
stop_receiver
cmp -s "$W/src/big.bin" "$W/dest/big.bin" || { log "wisko: resumed file differs"; exit 1; }
sent2=$(sent_bytes "$W/send2.err")
# Sent again: what the second run sent beyond what the receiver lacked after the kill.
resend_pct=$(awk -v h="$held" -v s="$sent2" -v t="$BIG_BYTES" \
  'BEGIN { x = s - (t - h); if (x < 0) x = 0; printf "%.2f", 100 * x / t }')
log "resume: held=$held of $BIG_BYTES; first run wrote $sent1 to streams, second run $sent2"
fi

# (f) the same data through two engines
engine_big_s= engine_small_s=
# engine_send PATH: prints the seconds the engines took.
engine_send() {
  rm -rf "$W/engines" && mkdir -p "$W/engines"
  local line
  line=$("$ENGINE_BENCH" --work "$W/engines" "$1" 2> "$W/engine.err") || {
    log "engines: transfer failed: $(tail -3 "$W/engine.err")"; exit 1; }
  echo "${line#engine_s=}"
}
if wants engine; then
  if wants big; then
    log "(f) 2 GiB through two engines"
    settle
    engine_big_s=$(engine_send "$W/src/big.bin")
    cmp -s "$W/src/big.bin" "$W/engines/b/Downloads/Wisko/big.bin" ||
      { log "engines: big file differs"; exit 1; }
    rm -rf "$W/engines"
  fi
  if wants small; then
    log "(f) 10,000 x 4 KiB through two engines"
    settle
    engine_small_s=$(engine_send "$W/src/small")
    diff -rq "$W/src/small" "$W/engines/b/Downloads/Wisko/small" > /dev/null ||
      { log "engines: small files differ"; exit 1; }
    rm -rf "$W/engines"
  fi
fi

# ---- results ----
big_MBps=
[ -n "$wisko_big_s" ] && big_MBps=$(awk -v b="$BIG_BYTES" -v s="$wisko_big_s" 'BEGIN { printf "%.0f", b / 1e6 / s }')
big_ratio_p2p=$(ratio "$big_MBps" "$p2p_big_MBps")
log "big: wisko ${wisko_big_s}s endpoint ${p2p_big_MBps} MB/s scp ${scp_big_s}s cp ${cp_big_s}s; small: wisko ${wisko_small_s}s rsync ${rsync_small_s}s cp ${cp_small_s}s"
echo "big_MBps=$big_MBps big_ratio_scp=$(ratio "$scp_big_s" "$wisko_big_s")" \
  "big_ratio_cp=$(ratio "$cp_big_s" "$wisko_big_s") small_s=$wisko_small_s" \
  "small_ratio_rsync=$(ratio "$rsync_small_s" "$wisko_small_s")" \
  "small_ratio_cp=$(ratio "$wisko_small_s" "$cp_small_s") resend_pct=$resend_pct" \
  "rss_send_MiB=$rss_send rss_recv_MiB=$rss_recv p2p_MBps=$p2p_big_MBps big_ratio_p2p=$big_ratio_p2p" \
  "engine_big_s=$engine_big_s engine_big_ratio=$(ratio "$wisko_big_s" "$engine_big_s")" \
  "engine_small_s=$engine_small_s engine_small_ratio=$(ratio "$wisko_small_s" "$engine_small_s")" \
  "small_send_us_per_file=$small_send_us small_send_vcs=$small_send_vcs" \
  "small_recv_us_per_file=$small_recv_us small_recv_vcs=$small_recv_vcs"
