#!/usr/bin/env bash
# What one stranger's host can do to a node and a relay: a 512 MiB file between two node harness
# processes over loopback, quiet and then under each of four floods that wisko-flood sends from
# an address of its own (a second network namespace, as from the internet):
#   halfopen  1,000 client Initials a second with a readable ClientHello (ALPN wisko/1, random
#             8-byte connection ids, 1,200 bytes), never followed up, from 256 ports, at the
#             receiving node; the file goes direct
#   probes    60,000 ten-byte path probes a second from 4,096 ports at the receiving node; the file
#             goes direct, and then RELAY_START_TRIES more times starting on the relay (the
#             record names only the relay), which moves it to the direct path the nodes probe
#   slots     10,000 TCP connections to the relay that never send a byte, each reopened as the
#             relay ends it; the file goes through the relay (direct UDP between the nodes dropped)
#             from a sending node started during the flood
#   stun      100,000 STUN Binding requests a second from 21,000 ports at the relay's STUN port;
#             the file goes through the relay, and an endpoint beside the nodes asks the relay's
#             STUN port 40 times, each from a fresh port, as the endpoint does
# The nodes and the relay live in one namespace and are started afresh for each flood, so that
# nothing one flood leaves behind slows the next; each flood's file goes once quiet just before,
# on the same path, between processes started for it, and the flood's figures count against
# that. Each flood runs FLOOD_WARM_S seconds (default 5) before its transfer starts, and until its
# transfers end; a transfer under a flood is stopped after FLOOD_CAP_S seconds (default 20) and
# counted at the file bytes it had sent by then; a start on the relay is given RELAY_START_CAP_S
# (default 20) to go direct and stopped once it has. MB/s run from the send's first progress
# event (its node started, the send under way) to its end. Needs root.
# Lines: the quiet figures, then one per flood:
#   quiet MBps=<direct> relayed_MBps=<through the relay> connect_ms=<from the sender's start to its
#     first progress on a path> relay_start_direct=<went direct>/<tries> time_to_direct_ms=<median,
#     from the sender's start to its first progress on a direct path> stun_answered=<answered>/<asked>
#   flood=NAME ratio=<MBps/quiet_MBps> MBps= quiet_MBps= done=<1: completed in time> connect_ms=
#     rss_growth_MiB=<the highest resident memory of the attacked process (the receiving node, or
#     the relay for slots and stun) over that of its quiet twin, both fresh processes>
#     cpu_pct=<that process's CPU in the flood's first FLOOD_WARM_S seconds, before the transfer,
#     in % of one core> [relay_start_direct= time_to_direct_ms=] [stun_answered=]
#     sent_per_s=<what the flood managed> | most_open=<connections held at most>
#     goals=met|missed (ratio >= 0.8, growth <= 64 MiB and, under the probe flood, every start on
#     the relay went direct)
# It only reports: a goal missed fails nothing. BENCH_BYTES overrides the size, PROBE_RATE the
# probes a second, RELAY_START_TRIES the starts on the relay (default 3); FLOODS picks the floods
# (default: halfopen probes slots stun); BENCH_BIN the programs' folder (default build/bin), so that
# another build's run in the same sitting. The attacked process's flood is stopped once that
# process holds FLOOD_RSS_CAP_MIB (default 3072), so that the run cannot take the machine's memory.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.bash

bin=${BENCH_BIN:-build/bin}
harness=$bin/wisko-node-harness
relay=$bin/wisko-relay
flood=$bin/wisko-flood
bytes=${BENCH_BYTES:-$((512 * 1024 * 1024))}
warm=${FLOOD_WARM_S:-5}
cap=${FLOOD_CAP_S:-20}
rss_cap=${FLOOD_RSS_CAP_MIB:-3072}
probe_rate=${PROBE_RATE:-60000}
tries=${RELAY_START_TRIES:-3}
relay_start_cap=${RELAY_START_CAP_S:-20}
floods=${FLOODS:-halfopen probes slots stun}
for p in "$harness" "$relay" "$flood"; do [ -x "$p" ] || { echo "missing $p: build first" >&2; exit 1; }; done
[ "$(id -u)" = 0 ] || { echo "needs root for network namespaces" >&2; exit 1; }
# The relay serves 10,000 clients, and the stranger opens as many connections: every process here
# may open as many files as it is allowed to.
ulimit -n "$(ulimit -Hn)"

tag=wfb$$
nsv=${tag}v nsx=${tag}x
ip_v=10.79.0.1 ip_x=10.79.0.2
url="https://$ip_v:4443/"
port_b=47301 port_a=47302
tmp=$(mktemp -d /tmp/wisko-bench-flood.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  for ns in "$nsv" "$nsx"; do ip netns del "$ns" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
log() { echo "$(date +%T.%N | cut -c1-12) $*" >&2; }
stop() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# The victims' namespace (nodes and relay) and the stranger's, one link between them. The
# stranger may use every port.
for ns in "$nsv" "$nsx"; do
  ip netns add "$ns"
  ip -n "$ns" link set lo up
done
ip link add "${tag}v0" netns "$nsv" type veth peer name "${tag}x0" netns "$nsx"
ip -n "$nsv" addr add "$ip_v/24" dev "${tag}v0"
ip -n "$nsx" addr add "$ip_x/24" dev "${tag}x0"
ip -n "$nsv" link set "${tag}v0" up
ip -n "$nsx" link set "${tag}x0" up
ip netns exec "$nsx" sysctl -qw net.ipv4.ip_local_port_range="1024 65535"

relay_cert "$tmp" "$ip_v"
export SSL_CERT_FILE=$tmp/ca.crt
head -c "$bytes" /dev/urandom >"$tmp/big.bin"

# A relay of its own for each flood.
start_relay() {
  ip netns exec "$nsv" "$relay" --listen "$ip_v:4443" \
    --tls-cert "$tmp/relay.crt" --tls-key "$tmp/relay.key" >"$tmp/relay.log" 2>&1 &
  relay_pid=$!
  pids+=("$relay_pid")
  for _ in $(seq 100); do grep -q "STUN on UDP" "$tmp/relay.log" && break; sleep 0.05; done
}

# A receiving node on the relay, fresh each time; its record in $tmp/direct.json with only its
# loopback address, and in $tmp/relayed.json with only its relay.
start_receiver() {
  rm -rf "$tmp/b" "$tmp/dest" "$tmp/b.addr"
  mkdir -p "$tmp/b" "$tmp/dest"
  ip netns exec "$nsv" "$harness" receive --data "$tmp/b" --dest "$tmp/dest" \
    --addr-out "$tmp/b.addr" --port "$port_b" --relay "$url" >"$tmp/recv.out" 2>"$tmp/recv.err" &
  recv_pid=$!
  pids+=("$recv_pid")
  for _ in $(seq 200); do
    grep -q "Relay" "$tmp/b.addr" 2>/dev/null && grep -q "127.0.0.1:" "$tmp/b.addr" && break
    sleep 0.05
  done
  if ! grep -q "Relay" "$tmp/b.addr" 2>/dev/null; then
    log "the receiver never got onto the relay"
    tail -n 5 "$tmp/recv.err" "$tmp/relay.log" >&2
    exit 1
  fi
  local id relay_entry direct_entry
  id=$(grep -o '"id":"[0-9a-f]*"' "$tmp/b.addr")
  relay_entry=$(grep -o '{"Relay":"[^"]*"}' "$tmp/b.addr" | head -1)
  direct_entry=$(grep -o '{"Ip":"127\.0\.0\.1:[0-9]*"}' "$tmp/b.addr" | head -1)
  echo "{$id,\"addrs\":[$direct_entry]}" >"$tmp/direct.json"
  echo "{$id,\"addrs\":[$relay_entry]}" >"$tmp/relayed.json"
}

start_nodes() {
  start_relay
  start_receiver
}

stop_nodes() {
  stop "$recv_pid"
  stop "$relay_pid"
}

# Direct UDP between the two nodes, dropped while a file has to go through the relay.
drop_direct() {
  ip netns exec "$nsv" nft -f - <<EOF
table inet nodirect {
  chain input { type filter hook input priority 0; policy accept;
    udp sport $port_a udp dport $port_b drop
    udp sport $port_b udp dport $port_a drop
  }
}
EOF
}
allow_direct() { ip netns exec "$nsv" nft delete table inet nodirect; }

# send_file RECORD [CAP_S [until-direct]]: the big file to RECORD from a node started now, stopped
# after CAP_S seconds, or once on a direct path if asked. Prints "MBps done connect_ms
# time_to_direct_ms" (-1: never): MB/s from the send's first progress event (its node started and
# the send under way) to its end, counting the file bytes it had sent by then; connect_ms from the
# sender's start to its first progress on a path.
send_file() {
  rm -rf "$tmp/a"
  mkdir -p "$tmp/a"
  local start=${EPOCHREALTIME/./} until_direct=${3:-}
  # Once the reader stops, the sender's next line ends it (SIGPIPE).
  ip netns exec "$nsv" timeout -s TERM "${2:-$cap}" "$harness" send --data "$tmp/a" --to "$1" \
    --relay "$url" --port "$port_a" "$tmp/big.bin" 2>"$tmp/send.err" | while IFS= read -r line; do
    echo "$((${EPOCHREALTIME/./} - start)) $line"
    if [ -n "$until_direct" ] && [[ $line == *'"path":"lan"'* || $line == *'"path":"direct"'* ]]; then
      break
    fi
  done >"$tmp/send.out" || true
  local elapsed_us=$((${EPOCHREALTIME/./} - start)) sent
  # The receiver's copy goes, so that the next file is not taken for a resume.
  rm -rf "$tmp/dest"
  mkdir -p "$tmp/dest"
  sent=$(sed -n 's/^file_bytes_sent=//p' "$tmp/send.err" | tail -1)
  awk -v elapsed="$elapsed_us" -v bytes="$bytes" -v sent="${sent:-0}" '
    BEGIN { began = connected = direct = -1; done = 0 }
    /"type":"transfer_(progress|completed)"/ {
      if (began < 0) began = $1
      path = ""
      if (match($0, /"path":"[a-z]*"/)) path = substr($0, RSTART + 8, RLENGTH - 9)
      if (connected < 0 && path != "unknown") connected = $1
      if (direct < 0 && (path == "direct" || path == "lan")) direct = $1
      if ($0 ~ /"type":"transfer_completed"/) done = 1
    }
    function ms(us) { return us < 0 ? -1 : int(us / 1000) }
    END {
      if (done) sent = bytes
      secs = began < 0 ? 0 : (elapsed - began) / 1e6
      mbps = secs > 0 ? sent / secs / 1e6 : 0
      printf "%.1f %d %d %d\n", mbps, done, ms(connected), ms(direct)
    }' "$tmp/send.out"
}

# watch_begin PID FLOOD_PID: the attacked process's CPU from now on, and its memory watched: the
# flood stops if it grows past FLOOD_RSS_CAP_MIB.
watch_begin() {
  w_pid=$1
  w_cpu0=$(cpu_s "$1")
  w_t0=$EPOCHREALTIME
  rss_kib "$1" >"$tmp/peak"
  peak_rss "$1" "$tmp/peak" "$rss_cap" "$2" &
  w_watch=$!
  pids+=("$w_watch")
}
# The CPU share since watch_begin, in % of one core; -1 once the process has ended.
watch_cpu() {
  local now
  now=$(cpu_s "$w_pid" 2>/dev/null) || { echo -1; return; }
  awk -v a="$w_cpu0" -v b="$now" -v t0="$w_t0" -v t1="$EPOCHREALTIME" \
    'BEGIN { printf "%.0f", 100 * (b - a) / (t1 - t0) }'
}
# watch_end QUIET_HWM_KIB: the highest resident memory of the attacked process over that of its
# quiet twin, in MiB.
watch_end() {
  stop "$w_watch"
  local hwm
  hwm=$(hwm_kib "$w_pid") || true
  if [ -z "$hwm" ]; then
    log "the attacked process ended during the flood"
    hwm=$(cat "$tmp/peak")
  fi
  awk -v a="$1" -v b="$hwm" 'BEGIN { printf "%.0f", (b - a) / 1024 }'
}

# start_flood ARGS...: wisko-flood from the stranger's namespace, bounded in time by its own
# --seconds as well.
start_flood() {
  : >"$tmp/flood.err"
  ip netns exec "$nsx" "$flood" "$@" 2>"$tmp/flood.err" &
  flood_pid=$!
  pids+=("$flood_pid")
}
# Stops the flood; prints what it did: "sent_per_s=N" (UDP), "most_open=N" (TCP).
stop_flood() {
  stop "$flood_pid"
  sed 's/^/  /' "$tmp/flood.err" >&2
  awk '{ for (i = 1; i <= NF; i++) {
           if ($i ~ /^rate=/) { sub(/^rate=/, "", $i); sub(/\/s$/, "", $i); rate += $i; udp = 1 }
           if ($i ~ /^most_open=/) { sub(/^most_open=/, "", $i); open = $i }
         } }
       END { if (udp) printf "sent_per_s=%.0f\n", rate; else printf "most_open=%d\n", open }' \
    "$tmp/flood.err"
}

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0) ? a / b : 0 }'; }
# relay_starts N: N files that start on the relay; prints "<went direct>/<N> <median ms or -1>".
relay_starts() {
  local went=0 times=() r
  for ((i = 0; i < $1; i++)); do
    read -r _ _ _ r < <(send_file "$tmp/relayed.json" "$relay_start_cap" until-direct)
    log "  started on the relay: direct after ${r} ms"
    if ((r >= 0)); then
      went=$((went + 1))
      times+=("$r")
    fi
  done
  echo "$went/$1 $( ((went)) && median "${times[@]}" || echo -1)"
}
stun_ask() {
  ip netns exec "$nsv" "$flood" stun-ask "$ip_v:3478" --count 40 --every 150 --seconds 30 |
    sed 's/answered=\([0-9]*\) asked=\([0-9]*\)/\1\/\2/'
}
goals() {
  awk -v r="$1" -v g="$2" -v d="${3:-1/1}" 'BEGIN {
    split(d, p, "/"); print (r >= 0.8 && g <= 64 && p[1] == p[2]) ? "met" : "missed" }'
}

# ---- quiet
log "quiet"
start_nodes
read -r quiet_mbps _ quiet_first _ < <(send_file "$tmp/direct.json" 600)
log "  direct: $quiet_mbps MB/s"
read -r quiet_starts quiet_ttd < <(relay_starts "$tries")
drop_direct
read -r quiet_relayed _ _ _ < <(send_file "$tmp/relayed.json" 600)
allow_direct
log "  through the relay: $quiet_relayed MB/s"
quiet_stun=$(stun_ask)
stop_nodes
echo "quiet MBps=$quiet_mbps relayed_MBps=$quiet_relayed connect_ms=$quiet_first" \
  "relay_start_direct=$quiet_starts time_to_direct_ms=$quiet_ttd stun_answered=$quiet_stun"

flood_s=$((warm + cap * (tries + 1) + 30))
# run_flood NAME: one flood against fresh nodes and relay, and its line.
run_flood() {
  local name=$1 target_pid mbps done first extra="" cpu growth quiet record=direct starts=""
  log "$name"
  start_nodes
  case $name in slots | stun) record=relayed ;; esac
  # The same file on the same path just before, against which this flood's transfer counts: on a
  # shared machine the speed of the moment varies more than between runs far apart. So does the
  # memory: the flood meets fresh processes, whose peak counts against what these held at most
  # (heap that a transfer freed stays with the process, and would hide what a flood takes).
  [ "$record" = relayed ] && drop_direct
  read -r quiet _ _ _ < <(send_file "$tmp/$record.json" 600)
  [ "$record" = relayed ] && allow_direct
  local quiet_hwm
  case $name in
    halfopen | probes) quiet_hwm=$(hwm_kib "$recv_pid") ;;
    *) quiet_hwm=$(hwm_kib "$relay_pid") ;;
  esac
  log "  quiet: $quiet MB/s, at most $((quiet_hwm / 1024)) MiB"
  stop_nodes
  start_nodes
  case $name in
    halfopen)
      target_pid=$recv_pid
      start_flood initials "$ip_v:$port_b" --rate 1000 --ports 256 --seconds "$flood_s" ;;
    probes)
      target_pid=$recv_pid
      start_flood probes "$ip_v:$port_b" --rate "$probe_rate" --ports 4096 --seconds "$flood_s" ;;
    slots)
      target_pid=$relay_pid
      start_flood slots "$ip_v:4443" --conns 10000 --seconds "$flood_s" ;;
    stun)
      target_pid=$relay_pid
      start_flood stun "$ip_v:3478" --rate 100000 --ports 21000 --procs 4 --seconds "$flood_s" ;;
  esac
  watch_begin "$target_pid" "$flood_pid"
  sleep "$warm"
  cpu=$(watch_cpu)
  if [ "$name" = stun ]; then
    stun_ask >"$tmp/stun.out" &
    local ask_pid=$!
  fi
  [ "$record" = relayed ] && drop_direct
  read -r mbps done first _ < <(send_file "$tmp/$record.json")
  [ "$record" = relayed ] && allow_direct
  log "  $mbps MB/s (done: $done)"
  if [ "$name" = probes ]; then
    read -r starts ttd < <(relay_starts "$tries")
    extra=" relay_start_direct=$starts time_to_direct_ms=$ttd"
  fi
  if [ "$name" = stun ]; then
    wait "$ask_pid" || true
    extra=" stun_answered=$(cat "$tmp/stun.out")"
  fi
  local did
  did=$(stop_flood)
  growth=$(watch_end "$quiet_hwm")
  stop_nodes
  local r
  r=$(ratio "$mbps" "$quiet")
  echo "flood=$name ratio=$r MBps=$mbps quiet_MBps=$quiet done=$done connect_ms=$first" \
    "rss_growth_MiB=$growth cpu_pct=$cpu$extra $did goals=$(goals "$r" "$growth" "$starts")"
}

for name in $floods; do
  case $name in
    halfopen | probes | slots | stun) run_flood "$name" ;;
    *) log "no flood $name" ;;
  esac
done
