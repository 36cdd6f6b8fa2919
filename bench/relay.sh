#!/usr/bin/env bash
# Throughput through the relay against the direct path: 1 GiB over one QUIC connection on 4
# streams between two network namespaces A and B, first with direct UDP between them dropped so
# that the relay (wisko-relay over TLS, in a third namespace behind the same bridge) carries it,
# then dialled directly. Needs root. Last line: relay_MBps=<n> direct_MBps=<n> ratio=<relay/direct>
# BENCH_BYTES overrides the size; RELAY_FLAGS adds options to wisko-relay (e.g. "--threads 1").
# ROUNDS=N repeats the pair N times against the same relay, each round's figures on a line of its
# own, and the last line gives the medians (of the ratios, not a ratio of medians): on a shared
# machine rounds that alternate are the fairer comparison. Each run also tells the CPU seconds per
# GiB that the sender, the receiver and the relay spent: on these machines each end runs about one
# core in both modes, so the ratio follows what a relayed byte costs the ends.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.bash

bench=build/bin/wisko-p2p-bench
relay=build/bin/wisko-relay
bytes=${BENCH_BYTES:-$((1024 * 1024 * 1024))}
streams=4
for p in "$bench" "$relay"; do [ -x "$p" ] || { echo "missing $p: build first" >&2; exit 1; }; done
[ "$(id -u)" = 0 ] || { echo "needs root for network namespaces" >&2; exit 1; }

tag=wrb$$
nsa=${tag}a nsb=${tag}b nsr=${tag}r
ip_a=10.78.0.1 ip_b=10.78.0.2 ip_r=10.78.0.3
url="https://$ip_r:4443/"
tmp=$(mktemp -d /tmp/wisko-bench-relay.XXXXXX)
pids=()
cleanup() {
  exec 9>&- 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  for ns in "$nsa" "$nsb" "$nsr"; do ip netns del "$ns" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

# A and B each on a veth whose other end sits on a bridge in the relay's namespace.
for ns in "$nsa" "$nsb" "$nsr"; do
  ip netns add "$ns"
  ip -n "$ns" link set lo up
done
ip -n "$nsr" link add br0 type bridge
ip -n "$nsr" link set br0 up
for side in a b; do
  ns=${tag}$side
  ip link add "${tag}${side}0" type veth peer name "${tag}${side}1"
  ip link set "${tag}${side}0" netns "$ns"
  ip link set "${tag}${side}1" netns "$nsr"
  ip -n "$nsr" link set "${tag}${side}1" master br0 up
  ip -n "$ns" link set "${tag}${side}0" up
done
ip -n "$nsa" addr add "$ip_a/24" dev "${tag}a0"
ip -n "$nsb" addr add "$ip_b/24" dev "${tag}b0"
ip -n "$nsr" addr add "$ip_r/24" dev br0

# A throw-away authority and the relay's certificate for its address.
relay_cert "$tmp" "$ip_r"
export SSL_CERT_FILE=$tmp/ca.crt

ip netns exec "$nsr" "$relay" --listen "$ip_r:4443" --tls-cert "$tmp/relay.crt" \
  --tls-key "$tmp/relay.key" ${RELAY_FLAGS:-} >"$tmp/relay.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q "relay listening" "$tmp/relay.log" && break; sleep 0.05; done

mkfifo "$tmp/srv.in"
ip netns exec "$nsb" "$bench" serve "$url" <"$tmp/srv.in" >"$tmp/srv.out" 2>"$tmp/srv.err" &
pids+=($!)
exec 9>"$tmp/srv.in"
for _ in $(seq 200); do [ -s "$tmp/srv.out" ] && break; sleep 0.05; done
read -r id port <"$tmp/srv.out"

drop_direct() {
  for pair in "$nsa:$ip_b" "$nsb:$ip_a"; do
    ns=${pair%%:*} from=${pair#*:}
    ip netns exec "$ns" nft add table inet t
    ip netns exec "$ns" nft add chain inet t input '{ type filter hook input priority 0; policy accept; }'
    ip netns exec "$ns" nft add rule inet t input ip saddr "$from" meta l4proto udp drop
  done
}
allow_direct() {
  for ns in "$nsa" "$nsb"; do ip netns exec "$ns" nft delete table inet t; done
}

hz=$(getconf CLK_TCK)
gib=$(awk -v b="$bytes" 'BEGIN { print b / 1073741824 }')
# CPU seconds (user and system) a running process has used so far.
cpu_of() { awk -v hz="$hz" '{ printf "%.3f", ($14 + $15) / hz }' /proc/"$1"/stat; }
# Sends with the given arguments; the sender's CPU seconds land in $tmp/send.cpu.
send() {
  ip netns exec "$nsa" /usr/bin/time -f '%U %S' -o "$tmp/send.time" "$bench" send "$@"
  awk '{ print $1 + $2 }' "$tmp/send.time" >"$tmp/send.cpu"
}
# "sender X, receiver Y[, relay Z]" in CPU seconds per GiB, from the counts before a run.
per_gib() {
  local recv
  recv=$(awk -v a="$1" -v b="$(cpu_of "${pids[1]}")" -v g="$gib" 'BEGIN { printf "%.2f", (b - a) / g }')
  local out="sender $(awk -v s="$(cat "$tmp/send.cpu")" -v g="$gib" 'BEGIN { printf "%.2f", s / g }'), receiver $recv"
  if [ -n "${2:-}" ]; then
    out+=", relay $(awk -v a="$2" -v b="$(cpu_of "${pids[0]}")" -v g="$gib" 'BEGIN { printf "%.2f", (b - a) / g }')"
  fi
  echo "$out"
}

rounds=${ROUNDS:-1}
relays=() directs=() ratios=()
for ((round = 1; round <= rounds; round++)); do
  drop_direct
  recv0=$(cpu_of "${pids[1]}") relay0=$(cpu_of "${pids[0]}")
  line=$(send "$id" "$port" "$bytes" "$streams" "$ip_b" "$url")
  relay_mbps=${line#p2p_MBps=}
  echo "through the relay: $relay_mbps MB/s; CPU s/GiB: $(per_gib "$recv0" "$relay0")" >&2
  allow_direct
  recv0=$(cpu_of "${pids[1]}")
  line=$(send "$id" "$port" "$bytes" "$streams" "$ip_b")
  direct_mbps=${line#p2p_MBps=}
  echo "direct: $direct_mbps MB/s; CPU s/GiB: $(per_gib "$recv0")" >&2
  ratio=$(awk -v a="$relay_mbps" -v b="$direct_mbps" 'BEGIN { printf "%.2f", a / b }')
  relays+=("$relay_mbps") directs+=("$direct_mbps") ratios+=("$ratio")
  if [ "$rounds" -gt 1 ]; then echo "round $round: relay_MBps=$relay_mbps direct_MBps=$direct_mbps ratio=$ratio"; fi
done
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

kill -TERM "${pids[0]}" 2>/dev/null || true
wait "${pids[0]}" 2>/dev/null || true
grep "relay stopping" "$tmp/relay.log" >&2 || true
echo "relay_MBps=$(median "${relays[@]}") direct_MBps=$(median "${directs[@]}") ratio=$(median "${ratios[@]}")"
