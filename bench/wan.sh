#!/usr/bin/env bash
# scripts/bench wan: transfers over emulated wide-area links. Two network namespaces A and B are
# joined by wisko-linkemu (one TUN device in each, one forwarder: a fixed one-way delay, random
# loss per packet, optionally a rate limit with a drop-tail queue of one bandwidth-delay
# product). For each setting, in turn over the same link and with the same file: two node harness
# processes (wisko), the QUIC endpoint alone (wisko-p2p-bench, one stream), scp (AES-128-GCM) and
# rsync over ssh to an sshd in B, all from A to B.
# One line per setting:
#   rtt_ms= loss_pct= rate_mbit= MiB= wisko_MBps= p2p_MBps= scp_MBps= rsync_MBps= ratio_scp=
#   tcp_cc= drops=
# with, for a rate-limited setting, link_use= (wisko's rate over the link's), rtt_idle_ms= and
# rtt_busy_ms= (medians of a UDP ping across the link, idle and during wisko's transfer) and
# rtt_ratio=. Then two lines on the rate-limited link, shares of the link's rate over FAIR_S
# seconds once both run for WARM_S:
#   fair_two: share_1= share_2=      two wisko transfers at once
#   fair_tcp: share_wisko= share_tcp=  a wisko transfer beside an scp (kernel TCP)
# Then, with RELAY=1 (the default), one line for a connection relayed over the same kind of link
# (RELAY_LINK, default 50 ms and 0.1 %), wisko-relay running in B over TLS, direct UDP dropped:
#   relay: rtt_ms= loss_pct= relay_MBps= direct_MBps=   (the endpoint alone, RELAY_MIB MiB)
# SETTINGS overrides the list (lines "RTT_MS LOSS_PCT RATE_MBIT MIB", rate 0 = none); TOOLS the
# tools (default "wisko p2p scp rsync"); FAIR=0 skips the shares. Needs root (namespaces, TUN);
# without it, it says so and ends.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.bash
BIN=${BIN:-$PWD/build/bin}
HARNESS=$BIN/wisko-node-harness
P2P_BENCH=$BIN/wisko-p2p-bench
LINKEMU=$BIN/wisko-linkemu
PY=/usr/bin/python3
TOOLS=${TOOLS:-wisko p2p scp rsync}
FAIR=${FAIR:-1}
WARM_S=${WARM_S:-8}
FAIR_S=${FAIR_S:-12}
SETTINGS=${SETTINGS:-"0 0 0 1024
0 0.1 0 1024
0 1 0 512
20 0 0 1024
20 0.1 0 512
20 1 0 256
50 0 0 512
50 0.1 0 256
50 1 0 64
100 0 0 256
100 0.1 0 128
100 1 0 32
50 0.1 100 128"}
FAIR_LINK=${FAIR_LINK:-"50 0.1 100"}
RELAY=${RELAY:-1}
RELAY_LINK=${RELAY_LINK:-"50 0.1"}
RELAY_MIB=${RELAY_MIB:-128}
RELAY_BIN=$BIN/wisko-relay

if [ "$(id -u)" != 0 ]; then
  echo "wan: skipped: needs root for network namespaces and TUN devices" >&2
  exit 0
fi
[ -c /dev/net/tun ] || { echo "wan: skipped: no /dev/net/tun" >&2; exit 0; }
for p in "$HARNESS" "$P2P_BENCH" "$LINKEMU"; do
  [ -x "$p" ] || { echo "missing $p: build first" >&2; exit 1; }
done

tag=wan$$
NA=${tag}a NB=${tag}b
# Not functions: a process started in the background must be the one a later kill reaches.
INA=(ip netns exec "$NA")
INB=(ip netns exec "$NB")
IP_A=10.79.0.1 IP_B=10.79.0.2
W=$(mktemp -d /tmp/wisko-bench-wan.XXXXXX)
EMU_PID=
pids=()
log() { echo "$*" >&2; }
now() { date +%s.%N; }
cleanup() {
  # Whatever still runs in the two namespaces is ours.
  for ns in "$NA" "$NB"; do
    for p in $(ip netns pids "$ns" 2>/dev/null); do kill "$p" 2>/dev/null || true; done
  done
  [ -n "$EMU_PID" ] && kill "$EMU_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  ip netns del "$NA" 2>/dev/null || true
  ip netns del "$NB" 2>/dev/null || true
  rm -rf "$W"
}
trap cleanup EXIT
trap 'exit 1' TERM INT
mbps() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.2f", (s > 0) ? b / 1e6 / s : 0 }'; }
ratio() {
  if [ -z "$1" ] || [ -z "$2" ]; then return 0; fi
  awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0) ? a / b : 0 }'
}

for ns in "$NA" "$NB"; do
  ip netns add "$ns"
  ip -n "$ns" link set lo up
done
TCP_CC=$("${INA[@]}" sysctl -n net.ipv4.tcp_congestion_control)

# link_up RTT_MS LOSS_PCT RATE_MBIT: a fresh emulator between A and B.
link_up() {
  local delay loss
  delay=$(awk -v r="$1" 'BEGIN { print r / 2 }')
  loss=$(awk -v l="$2" 'BEGIN { print l / 100 }')
  local rate=()
  [ "$3" != 0 ] && rate=(-r "$3")
  "$LINKEMU" -a "$NA" -b "$NB" -D "$delay" -l "$loss" "${rate[@]}" -s "$W/emu.stats" \
    > "$W/emu.out" 2> "$W/emu.err" &
  EMU_PID=$!
  for _ in $(seq 100); do grep -q ready "$W/emu.out" 2>/dev/null && break; sleep 0.05; done
  grep -q ready "$W/emu.out" || { log "link emulator: $(cat "$W/emu.err")"; exit 1; }
  ip -n "$NA" addr add "$IP_A" peer "$IP_B" dev wan0
  ip -n "$NB" addr add "$IP_B" peer "$IP_A" dev wan0
  ip -n "$NA" link set wan0 up
  ip -n "$NB" link set wan0 up
}
link_down() {
  kill "$EMU_PID" 2>/dev/null || true
  wait "$EMU_PID" 2>/dev/null || true
  EMU_PID=
}
# emu_stats: the emulator's counters as of now, in $W/emu.stats.
emu_stats() {
  rm -f "$W/emu.stats"
  kill -USR1 "$EMU_PID"
  for _ in $(seq 100); do [ -s "$W/emu.stats" ] && break; sleep 0.01; done
}
drops() { awk '$1 == "dir" { l += $8; q += $10 } END { printf "%d+%d", l, q }' "$W/emu.stats"; }

# ---- sshd in B, for scp, rsync and the TCP stream beside a transfer ----
sshd_setup "$W" 22 0.0.0.0
"${INB[@]}" /usr/sbin/sshd -D -f "$W/sshd_config" -E "$W/sshd.log" &
SSH_OPTS=(-i "$W/user_key" -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null
          -o LogLevel=ERROR -o BatchMode=yes -c aes128-gcm@openssh.com)

# ---- UDP echo in B and a pinger in A, for the round trip under load ----
cat > "$W/ping.py" <<'EOF'
import socket, sys, time
if sys.argv[1] == "echo":
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("0.0.0.0", 7777))
    while True:
        b, a = s.recvfrom(64)
        s.sendto(b, a)
# ping HOST SECONDS: one probe every 20 ms; prints each round trip in ms as it comes back.
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(1.0)
end = time.monotonic() + float(sys.argv[3])
i = 0
while time.monotonic() < end:
    t = time.monotonic()
    s.sendto(i.to_bytes(8, "big"), (sys.argv[2], 7777))
    try:
        while True:
            b, _ = s.recvfrom(64)
            if int.from_bytes(b, "big") == i:
                print("%.2f" % ((time.monotonic() - t) * 1000), flush=True)
                break
    except socket.timeout:
        pass
    i += 1
    time.sleep(max(0, 0.02 - (time.monotonic() - t)))
EOF
"${INB[@]}" "$PY" "$W/ping.py" echo &

# ---- the tools, each moving $W/src/data.bin from A to B ----
mkdir -p "$W/src" "$W/sa" "$W/rb"
start_receiver() {  # start_receiver NAME: a receiving node in B; its record in $W/NAME.to.json
  rm -rf "$W/$1.dest" "$W/$1.addr.json"
  mkdir -p "$W/$1.dest" "$W/$1.rdata"
  "${INB[@]}" "$HARNESS" receive --data "$W/$1.rdata" --dest "$W/$1.dest" \
    --addr-out "$W/$1.addr.json" \
    > "$W/$1.recv.out" 2> "$W/$1.recv.err" &
  pids+=($!)
  for _ in $(seq 300); do [ -s "$W/$1.addr.json" ] && break; sleep 0.02; done
  "$PY" - "$W/$1.addr.json" "$W/$1.to.json" "$IP_B" <<'EOF'
import json, sys
rec = json.load(open(sys.argv[1]))
rec["addrs"] = [a for a in rec["addrs"] if a.get("Ip", "").startswith(sys.argv[3] + ":")]
json.dump(rec, open(sys.argv[2], "w"))
EOF
}
stop_receivers() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  pids=()
}
# run_wisko: seconds for one transfer between two harness processes.
run_wisko() {
  start_receiver w
  mkdir -p "$W/w.sdata"
  local t0 t1
  t0=$(now)
  "${INA[@]}" "$HARNESS" send --data "$W/w.sdata" --to "$W/w.to.json" "$W/src/data.bin" \
    > "$W/w.send.out" 2> "$W/w.send.err" || { log "wisko: $(tail -2 "$W/w.send.err")"; }
  t1=$(now)
  stop_receivers
  cmp -s "$W/src/data.bin" "$W/w.dest/data.bin" || { log "wisko: copy differs"; return 1; }
  rm -rf "$W/w.dest"
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }'
}
run_p2p() {  # prints MB/s of the endpoint alone
  rm -f "$W/p2p.in" "$W/p2p.out"
  mkfifo "$W/p2p.in"
  "${INB[@]}" "$P2P_BENCH" serve < "$W/p2p.in" > "$W/p2p.out" 2> "$W/p2p.err" &
  local srv=$!
  exec 9> "$W/p2p.in"
  for _ in $(seq 300); do [ -s "$W/p2p.out" ] && break; sleep 0.02; done
  local id port line
  read -r id port < "$W/p2p.out"
  line=$("${INA[@]}" "$P2P_BENCH" send "$id" "$port" "$1" 1 "$IP_B" 2> "$W/p2p-send.err") || true
  exec 9>&-
  wait "$srv" 2>/dev/null || true
  echo "${line#p2p_MBps=}"
}
run_scp() {
  local t0 t1
  rm -f "$W/rb/scp.bin"
  t0=$(now)
  "${INA[@]}" scp -q "${SSH_OPTS[@]}" "$W/src/data.bin" "root@$IP_B:$W/rb/scp.bin"
  t1=$(now)
  rm -f "$W/rb/scp.bin"
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }'
}
run_rsync() {
  local t0 t1
  rm -rf "$W/rb/rsync"
  mkdir -p "$W/rb/rsync"
  t0=$(now)
  "${INA[@]}" rsync -a --whole-file -e "ssh ${SSH_OPTS[*]}" "$W/src/data.bin" \
    "root@$IP_B:$W/rb/rsync/"
  t1=$(now)
  rm -rf "$W/rb/rsync"
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }'
}
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR) printf "%.1f", v[int((NR + 1) / 2)] }'; }
wants() { [[ " $TOOLS " == *" $1 "* ]]; }

log "making data in $W; kernel TCP congestion control in the namespaces: $TCP_CC"
head -c $((1024 << 20)) /dev/urandom > "$W/src/full.bin"
link_up 0 0 0
for _ in $(seq 100); do
  "${INA[@]}" ssh "${SSH_OPTS[@]}" "root@$IP_B" true 2>/dev/null && break
  sleep 0.1
done
link_down

while read -r rtt loss rate mib; do
  [ -z "$rtt" ] && continue
  bytes=$((mib << 20))
  head -c "$bytes" "$W/src/full.bin" > "$W/src/data.bin"
  link_up "$rtt" "$loss" "$rate"
  log "rtt $rtt ms, loss $loss %, rate $rate Mbit/s, $mib MiB ($(uptime | sed 's/.*load/load/'))"
  w_mbps= p_mbps= s_mbps= r_mbps= extra=
  if [ "$rate" != 0 ]; then
    rtt_idle=$("${INA[@]}" "$PY" "$W/ping.py" ping "$IP_B" 3 | median)
  fi
  if wants wisko; then
    if [ "$rate" != 0 ]; then
      "${INA[@]}" "$PY" "$W/ping.py" ping "$IP_B" 3600 > "$W/ping.busy" 2> /dev/null &
      ping_pid=$!
      # The median round trip during the transfer: the pinger starts with it and stops with it.
      s=$(run_wisko)
      kill "$ping_pid" 2>/dev/null || true
      wait "$ping_pid" 2>/dev/null || true
    else
      s=$(run_wisko)
    fi
    w_mbps=$(mbps "$bytes" "$s")
  fi
  emu_stats
  wdrops=$(drops)
  wants p2p && p_mbps=$(run_p2p "$bytes")
  wants scp && s_mbps=$(mbps "$bytes" "$(run_scp)")
  wants rsync && r_mbps=$(mbps "$bytes" "$(run_rsync)")
  if [ "$rate" != 0 ]; then
    rtt_busy=$(median < "$W/ping.busy")
    extra=" link_use=$(awk -v m="$w_mbps" -v r="$rate" 'BEGIN { printf "%.2f", m * 8 / r }')"
    extra+=" rtt_idle_ms=$rtt_idle rtt_busy_ms=$rtt_busy rtt_ratio=$(ratio "$rtt_busy" "$rtt_idle")"
  fi
  link_down
  echo "rtt_ms=$rtt loss_pct=$loss rate_mbit=$rate MiB=$mib wisko_MBps=$w_mbps p2p_MBps=$p_mbps" \
    "scp_MBps=$s_mbps rsync_MBps=$r_mbps ratio_scp=$(ratio "$w_mbps" "$s_mbps") tcp_cc=$TCP_CC" \
    "drops=$wdrops$extra"
done <<< "$SETTINGS"

# ---- a relayed connection over a lossy link: the relay in B, its client in A over the link ----
if [ "$RELAY" = 1 ]; then
  read -r rrtt rloss <<< "$RELAY_LINK"
  relay_cert "$W" "$IP_B"
  url="https://$IP_B:4443/"
  link_up "$rrtt" "$rloss" 0
  "${INB[@]}" "$RELAY_BIN" --listen "$IP_B:4443" --tls-cert "$W/relay.crt" \
    --tls-key "$W/relay.key" \
    > "$W/relay.log" 2>&1 &
  relay_pid=$!
  for _ in $(seq 100); do grep -q "relay listening" "$W/relay.log" && break; sleep 0.05; done
  rm -f "$W/rsrv.in" "$W/rsrv.out"
  mkfifo "$W/rsrv.in"
  SSL_CERT_FILE=$W/ca.crt "${INB[@]}" "$P2P_BENCH" serve "$url" < "$W/rsrv.in" > "$W/rsrv.out" \
    2> "$W/rsrv.err" &
  rsrv=$!
  exec 8> "$W/rsrv.in"
  for _ in $(seq 300); do [ -s "$W/rsrv.out" ] && break; sleep 0.05; done
  read -r rid rport < "$W/rsrv.out"
  # Direct UDP between the two ends is dropped, so that only the relay carries the connection.
  for ns in "$NA" "$NB"; do
    ip netns exec "$ns" nft add table inet wanrelay
    ip netns exec "$ns" nft add chain inet wanrelay input \
      '{ type filter hook input priority 0; policy accept; }'
    ip netns exec "$ns" nft add rule inet wanrelay input iifname wan0 meta l4proto udp drop
  done
  rbytes=$((RELAY_MIB << 20))
  line=$(SSL_CERT_FILE=$W/ca.crt "${INA[@]}" "$P2P_BENCH" send "$rid" "$rport" "$rbytes" 1 \
    "$IP_B" "$url" \
    2> "$W/rsend.err") || true
  relay_mbps=${line#p2p_MBps=}
  log "relayed: $(cat "$W/rsend.err")"
  for ns in "$NA" "$NB"; do ip netns exec "$ns" nft delete table inet wanrelay; done
  line=$("${INA[@]}" "$P2P_BENCH" send "$rid" "$rport" "$rbytes" 1 "$IP_B" 2> "$W/rsend.err") ||
    true
  direct_mbps=${line#p2p_MBps=}
  exec 8>&-
  wait "$rsrv" 2>/dev/null || true
  kill "$relay_pid" 2>/dev/null || true
  wait "$relay_pid" 2>/dev/null || true
  link_down
  echo "relay: rtt_ms=$rrtt loss_pct=$rloss relay_MBps=$relay_mbps direct_MBps=$direct_mbps"
fi

[ "$FAIR" = 1 ] || exit 0

# ---- shares of one rate-limited link ----
read -r frtt floss frate <<< "$FAIR_LINK"
head -c $((1024 << 20)) "$W/src/full.bin" > "$W/src/data.bin"
# flow_bytes: bytes A sent to B per flow, "proto:sport bytes" lines.
flow_bytes() {
  emu_stats
  awk '$1 == "flow" && $2 == "a>b" { split($4, s, ":"); print $3 ":" s[2], $6 }' "$W/emu.stats"
}
# shares BEFORE AFTER: each flow's share of the link between two flow_bytes snapshots.
shares() {
  awk -v r="$frate" -v t="$FAIR_S" 'NR == FNR { b[$1] = $2; next }
    { d = $2 - b[$1]; if (d > 1e5) printf "%s %.2f\n", $1, d * 8 / (r * 1e6 * t) }' "$1" "$2"
}
send_bg() {  # send_bg NAME: a wisko transfer from A to the receiver NAME, in the background
  mkdir -p "$W/$1.sdata"
  "${INA[@]}" "$HARNESS" send --data "$W/$1.sdata" --to "$W/$1.to.json" "$W/src/data.bin" \
    > "$W/$1.send.out" 2> "$W/$1.send.err" &
  pids+=($!)
}
measure() {  # measure: waits WARM_S, then prints each flow's share over FAIR_S
  sleep "$WARM_S"
  flow_bytes > "$W/flows.0"
  sleep "$FAIR_S"
  flow_bytes > "$W/flows.1"
  shares "$W/flows.0" "$W/flows.1"
}

link_up "$frtt" "$floss" "$frate"
start_receiver f1
start_receiver f2
send_bg f1
send_bg f2
measure > "$W/fair_two"
stop_receivers
link_down
log "two transfers: $(tr '\n' ' ' < "$W/fair_two")"
echo "fair_two: share_1=$(awk '$1 ~ /^udp/ { print $2 }' "$W/fair_two" | sed -n 1p)" \
  "share_2=$(awk '$1 ~ /^udp/ { print $2 }' "$W/fair_two" | sed -n 2p)"

link_up "$frtt" "$floss" "$frate"
start_receiver f1
send_bg f1
"${INA[@]}" scp -q "${SSH_OPTS[@]}" "$W/src/data.bin" "root@$IP_B:$W/rb/tcp.bin" &
pids+=($!)
measure > "$W/fair_tcp"
stop_receivers
link_down
rm -f "$W/rb/tcp.bin"
log "transfer beside TCP: $(tr '\n' ' ' < "$W/fair_tcp")"
echo "fair_tcp: share_wisko=$(awk '$1 ~ /^udp/ { print $2 }' "$W/fair_tcp" | sed -n 1p)" \
  "share_tcp=$(awk '$1 ~ /^tcp/ { print $2 }' "$W/fair_tcp" | sed -n 1p)"
