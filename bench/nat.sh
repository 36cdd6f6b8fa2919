#!/usr/bin/env bash
# Direct connections through home routers: a 1 GiB file from host A to host B through the node
# harness, each host behind its own router (an nftables `masquerade` on its outside link that
# forwards in only what the inside started), with the relay (wisko-relay over TLS, STUN on UDP
# 3478) on the shared outside link. The connection starts on the relay and moves to the direct
# path the two endpoints punch. Needs root.
# Last line: nat_direct_pct=<share of the bytes A sent that went direct, counted by router A: UDP
# to B's router against TCP to the relay> time_to_direct_ms=<from the sender's start to its first
# progress event on a direct path> MBps=<file bytes / sender's run time>. The transfer's own
# count of relayed bytes goes to stderr; its path kind is sampled every 500 ms, so it counts the
# first half second as relayed however soon the connection moved.
# BENCH_BYTES overrides the size; NAT_FLAGS adds options to the masquerade (e.g. "random").
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.bash

harness=build/bin/wisko-node-harness
relay=build/bin/wisko-relay
bytes=${BENCH_BYTES:-$((1024 * 1024 * 1024))}
for p in "$harness" "$relay"; do [ -x "$p" ] || { echo "missing $p: build first" >&2; exit 1; }; done
[ "$(id -u)" = 0 ] || { echo "needs root for network namespaces" >&2; exit 1; }

tag=wnb$$
nso=${tag}o
ip_r=203.0.113.3
url="https://$ip_r:4443/"
tmp=$(mktemp -d /tmp/wisko-bench-nat.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  for ns in "$nso" "${tag}ha" "${tag}ra" "${tag}hb" "${tag}rb"; do ip netns del "$ns" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

ip netns add "$nso"
ip -n "$nso" link set lo up
ip -n "$nso" link add br0 type bridge
ip -n "$nso" link set br0 up
ip -n "$nso" addr add "$ip_r/24" dev br0
n=1
for side in a b; do
  host=${tag}h$side router=${tag}r$side
  net=192.168.$n outside=203.0.113.$n
  ip netns add "$host"
  ip netns add "$router"
  ip -n "$host" link set lo up
  ip -n "$router" link set lo up
  # host <-> router inside, router <-> the outside bridge
  ip link add "${tag}${side}h" netns "$host" type veth peer name "${tag}${side}i" netns "$router"
  ip link add "${tag}${side}o" netns "$router" type veth peer name "${tag}${side}b" netns "$nso"
  ip -n "$host" link set "${tag}${side}h" up
  ip -n "$router" link set "${tag}${side}i" up
  ip -n "$router" link set "${tag}${side}o" up
  ip -n "$nso" link set "${tag}${side}b" master br0 up
  ip -n "$host" addr add "$net.2/24" dev "${tag}${side}h"
  ip -n "$router" addr add "$net.1/24" dev "${tag}${side}i"
  ip -n "$router" addr add "$outside/24" dev "${tag}${side}o"
  ip -n "$host" route add default via "$net.1"
  ip netns exec "$router" sysctl -qw net.ipv4.ip_forward=1
  ip -n "$nso" route add "$net.0/24" via "$outside"
  # The NAT; new packets from outside go neither through nor to the router itself.
  ip netns exec "$router" nft -f - <<EOF
table ip nat {
  chain outward { type nat hook postrouting priority srcnat;
    oifname "${tag}${side}o" masquerade ${NAT_FLAGS:-}
  }
}
table ip filter {
  chain guard { type filter hook forward priority filter; policy drop;
    ct state established,related accept
    iifname "${tag}${side}i" accept
  }
  chain own { type filter hook input priority filter; policy accept;
    iifname "${tag}${side}o" ct state != established,related drop
  }
}
table ip count {
  counter relay { }
  counter direct { }
  chain sent { type filter hook forward priority filter + 10; policy accept;
    iifname "${tag}${side}i" ip daddr $ip_r tcp dport 4443 counter name "relay"
    iifname "${tag}${side}i" ip daddr 203.0.113.0/24 ip daddr != $ip_r meta l4proto udp counter name "direct"
  }
}
EOF
  n=$((n + 1))
done

# A throw-away authority and the relay's certificate for its address.
relay_cert "$tmp" "$ip_r"
export SSL_CERT_FILE=$tmp/ca.crt

ip netns exec "$nso" "$relay" --listen "$ip_r:4443" --tls-cert "$tmp/relay.crt" \
  --tls-key "$tmp/relay.key" >"$tmp/relay.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q "STUN on UDP" "$tmp/relay.log" && break; sleep 0.05; done

head -c "$bytes" /dev/urandom >"$tmp/big.bin"
mkdir -p "$tmp/a" "$tmp/b" "$tmp/dest"
ip netns exec "${tag}hb" "$harness" receive --data "$tmp/b" --dest "$tmp/dest" \
  --addr-out "$tmp/b.addr" --relay "$url" >"$tmp/recv.out" 2>"$tmp/recv.err" &
pids+=($!)
# B's record names its relay and the outside address its router gave it.
for _ in $(seq 200); do
  grep -q "Relay" "$tmp/b.addr" 2>/dev/null && grep -q "203.0.113.2:" "$tmp/b.addr" && break
  sleep 0.05
done
grep -q "203.0.113.2:" "$tmp/b.addr" || { echo "B never learnt its outside address" >&2; exit 1; }

# Bytes router A has forwarded out, by kind.
sent_bytes() { ip netns exec "${tag}ra" nft list counter ip count "$1" | awk '/bytes/ { print $4 }'; }
relay0=$(sent_bytes relay) direct0=$(sent_bytes direct)

# Each event line stamped with the microseconds since the sender started.
start=${EPOCHREALTIME/./}
ip netns exec "${tag}ha" "$harness" send --data "$tmp/a" --to "$tmp/b.addr" --relay "$url" \
  "$tmp/big.bin" 2>"$tmp/send.err" | while IFS= read -r line; do
  echo "$((${EPOCHREALTIME/./} - start)) $line"
done >"$tmp/send.out"
elapsed_us=$((${EPOCHREALTIME/./} - start))
grep -q '"type":"transfer_completed"' "$tmp/send.out" || {
  echo "the transfer did not complete" >&2
  tail -5 "$tmp/send.err" >&2
  exit 1
}
cmp -s "$tmp/big.bin" "$tmp/dest/big.bin" || { echo "the received file differs" >&2; exit 1; }

relay_sent=$(($(sent_bytes relay) - relay0)) direct_sent=$(($(sent_bytes direct) - direct0))

python3 - "$tmp/send.out" "$elapsed_us" "$relay_sent" "$direct_sent" <<'EOF'
import json, sys
direct_at, done = None, None
for line in open(sys.argv[1]):
    stamp, _, text = line.partition(" ")
    event = json.loads(text)
    if event.get("type") not in ("transfer_progress", "transfer_completed"):
        continue
    if direct_at is None and event["path"] == "direct":
        direct_at = int(stamp) // 1000
    if event["type"] == "transfer_completed":
        done = event
total, relayed = done["total_bytes"], done["relayed_bytes"]
relay_sent, direct_sent = int(sys.argv[3]), int(sys.argv[4])
pct = 100.0 * direct_sent / (relay_sent + direct_sent) if relay_sent + direct_sent else 0.0
mbps = total / (int(sys.argv[2]) / 1e6) / 1e6
print(f"router A forwarded {direct_sent} bytes direct and {relay_sent} to the relay; the "
      f"transfer counted {relayed} of its {total} bytes as relayed", file=sys.stderr)
print(f"nat_direct_pct={pct:.1f} time_to_direct_ms={direct_at if direct_at is not None else -1} "
      f"MBps={mbps:.0f}")
EOF
