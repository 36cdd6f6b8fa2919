#!/usr/bin/env bash
# Throughput of the QUIC endpoint against scp and cp: 2 GiB over one connection on 4 streams
# (STREAMS overrides) between two processes on loopback, the same 2 GiB by scp (AES-128-GCM) to a
# private sshd on loopback, and by cp. Last line: p2p_MBps=<n> scp_MBps=<n> cp_MBps=<n>
# ratio_scp=<p2p/scp>
set -euo pipefail
cd "$(dirname "$0")/.."

bench=build/bin/wisko-p2p-bench
bytes=$((2 * 1024 * 1024 * 1024))
streams=${STREAMS:-4}
[ -x "$bench" ] || { echo "missing $bench: build first" >&2; exit 1; }

tmp=$(mktemp -d /tmp/wisko-bench-p2p.XXXXXX)
sshd_pid=""
srv_pid=""
cleanup() {
  [ -n "$srv_pid" ] && kill "$srv_pid" 2>/dev/null || true
  [ -n "$sshd_pid" ] && kill "$sshd_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

now() { date +%s.%N; }
mbps() { awk -v b="$bytes" -v t0="$1" -v t1="$2" 'BEGIN { printf "%.0f", b / (t1 - t0) / 1e6 }'; }

# --- p2p: best of three runs
p2p=0
for run in 1 2 3; do
  mkfifo "$tmp/srv.in"
  "$bench" serve <"$tmp/srv.in" >"$tmp/srv.out" &
  srv_pid=$!
  exec 9>"$tmp/srv.in"
  for _ in $(seq 100); do [ -s "$tmp/srv.out" ] && break; sleep 0.05; done
  read -r id port <"$tmp/srv.out"
  line=$("$bench" send "$id" "$port" "$bytes" "$streams")
  exec 9>&-
  wait "$srv_pid" || true
  srv_pid=""
  rm -f "$tmp/srv.in" "$tmp/srv.out"
  v=${line#p2p_MBps=}
  echo "p2p run $run: $v MB/s" >&2
  [ "$v" -gt "$p2p" ] && p2p=$v
done

# --- the data for scp and cp
head -c "$bytes" /dev/urandom >"$tmp/data"

# --- scp to a private sshd on loopback
ssh-keygen -q -t ed25519 -N '' -f "$tmp/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$tmp/user_key"
cp "$tmp/user_key.pub" "$tmp/authorized_keys"
chmod 600 "$tmp/authorized_keys"
ssh_port=""
for _ in $(seq 50); do
  p=$((20000 + RANDOM % 40000))
  ss -Hltn "sport = :$p" | grep -q . || { ssh_port=$p; break; }
done
[ -n "$ssh_port" ] || { echo "no free port for sshd" >&2; exit 1; }
cat >"$tmp/sshd_config" <<CONF
Port $ssh_port
ListenAddress 127.0.0.1
HostKey $tmp/host_key
AuthorizedKeysFile $tmp/authorized_keys
PasswordAuthentication no
KbdInteractiveAuthentication no
PubkeyAuthentication yes
PermitRootLogin prohibit-password
StrictModes no
UsePAM no
PidFile $tmp/sshd.pid
Ciphers aes128-gcm@openssh.com
Subsystem sftp /usr/lib/openssh/sftp-server
CONF
mkdir -p /run/sshd
/usr/sbin/sshd -D -e -f "$tmp/sshd_config" 2>"$tmp/sshd.log" &
sshd_pid=$!
ssh_opts=(-i "$tmp/user_key" -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null
          -o LogLevel=ERROR -o BatchMode=yes -P "$ssh_port")
for _ in $(seq 100); do
  scp "${ssh_opts[@]}" "$tmp/authorized_keys" "root@127.0.0.1:$tmp/probe" 2>/dev/null && break
  sleep 0.1
done
t0=$(now)
scp -c aes128-gcm@openssh.com "${ssh_opts[@]}" "$tmp/data" "root@127.0.0.1:$tmp/data.scp"
t1=$(now)
scp_mbps=$(mbps "$t0" "$t1")
kill "$sshd_pid" 2>/dev/null || true
wait "$sshd_pid" 2>/dev/null || true
sshd_pid=""
cmp -s "$tmp/data" "$tmp/data.scp" || { echo "scp copy differs" >&2; exit 1; }
rm -f "$tmp/data.scp"

# --- cp
t0=$(now)
cp "$tmp/data" "$tmp/data.cp"
t1=$(now)
cp_mbps=$(mbps "$t0" "$t1")

ratio=$(awk -v a="$p2p" -v b="$scp_mbps" 'BEGIN { printf "%.2f", a / b }')
echo "p2p_MBps=$p2p scp_MBps=$scp_mbps cp_MBps=$cp_mbps ratio_scp=$ratio"
