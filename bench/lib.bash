# Helpers the benchmark scripts share; sourced, not run (so not named *.sh, which scripts/bench
# would offer as a benchmark).

# sshd_setup DIR PORT LISTEN_ADDR: host and user keys in DIR and an sshd configuration
# DIR/sshd_config (pid file DIR/sshd.pid) that lets DIR/user_key in as root, AES-128-GCM only.
sshd_setup() {
  ssh-keygen -q -t ed25519 -N '' -f "$1/host_key"
  ssh-keygen -q -t ed25519 -N '' -f "$1/user_key"
  cp "$1/user_key.pub" "$1/authorized_keys"
  cat > "$1/sshd_config" <<CONF
Port $2
ListenAddress $3
HostKey $1/host_key
AuthorizedKeysFile $1/authorized_keys
PidFile $1/sshd.pid
StrictModes no
UsePAM no
PasswordAuthentication no
PermitRootLogin yes
Ciphers aes128-gcm@openssh.com
Subsystem sftp /usr/lib/openssh/sftp-server
CONF
  mkdir -p /run/sshd
}

# relay_cert DIR IP: a throw-away authority (DIR/ca.crt) and a relay certificate for IP
# (DIR/relay.crt, DIR/relay.key).
relay_cert() {
  openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
    -subj '/CN=Wisko bench CA' -keyout "$1/ca.key" -out "$1/ca.crt" 2>/dev/null
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=relay \
    -keyout "$1/relay.key" -out "$1/relay.csr" 2>/dev/null
  printf 'subjectAltName=IP:%s\nextendedKeyUsage=serverAuth\n' "$2" > "$1/relay.ext"
  openssl x509 -req -days 1 -in "$1/relay.csr" -CA "$1/ca.crt" -CAkey "$1/ca.key" \
    -CAcreateserial -extfile "$1/relay.ext" -out "$1/relay.crt" 2>/dev/null
}

# rss_kib PID: the resident memory of a running process, in KiB; fails once it has ended.
rss_kib() { awk '/^VmRSS:/ { print $2 }' /proc/"$1"/status 2>/dev/null; }

# hwm_kib PID: the highest resident memory a running process has had, in KiB.
hwm_kib() { awk '/^VmHWM:/ { print $2 }' /proc/"$1"/status 2>/dev/null; }

# cpu_s PID: the CPU seconds (user and system) a running process has used so far.
cpu_s() { awk -v hz="$(getconf CLK_TCK)" '{ printf "%.3f", ($14 + $15) / hz }' /proc/"$1"/stat; }

# peak_rss PID OUT [CAP_MIB PID2]: writes the highest resident memory of PID seen so far (KiB) to
# OUT, looking every 0.2 s until PID ends or this is killed; once PID holds more than CAP_MIB it
# stops PID2 (what makes it grow), so that a benchmark cannot take the machine's memory.
peak_rss() {
  local peak=0 rss
  while rss=$(rss_kib "$1") && [ -n "$rss" ]; do
    if ((rss > peak)); then
      peak=$rss
      echo "$peak" >"$2"
    fi
    if [ -n "${3:-}" ] && ((rss > $3 * 1024)); then kill "$4" 2>/dev/null || true; fi
    sleep 0.2
  done
}
