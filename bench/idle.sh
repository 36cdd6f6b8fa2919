#!/usr/bin/env bash
# Idle wake-ups: the voluntary context switches (each a sleep that something woke) summed over
# every thread, across a quiet interval.
#
#   bench/idle.sh [BIN_DIR] [SECONDS]     (defaults: build/bin, 60)
#
# 1. The desktop program (BIN_DIR/wisko-desktop) on a virtual display with a window manager, a
#    session bus and an unlocked keyring, signed in against the local directory
#    (BIN_DIR/wisko-fake-directory), its popover loaded and shown; the program's own threads and,
#    apart, the web processes it started.
# 2. Two node harnesses (BIN_DIR/wisko-node-harness) with one connection between them open and
#    idle: both use a relay on loopback (BIN_DIR/wisko-relay), so that the connection has a
#    relay path beside the direct one it carries, and the receiver never decides the offer.
#
# The sign-in goes through the program with the test hook (BIN_DIR/wisko-desktop-hooked, else
# build/tests/wisko-desktop-hooked), which stores the session's token; the program measured is
# the plain one, started afterwards in the same session. Compare builds in one run, on one
# machine: `bench/idle.sh /tmp/before-bin; bench/idle.sh build/bin`.
set -euo pipefail

if [[ "${1:-}" == --session ]]; then
  # Inside the display and session bus.
  printf %s test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
  openbox --sm-disable >/dev/null 2>&1 &

  coproc HOOKED { exec "$IDLE_HOOKED" 2>"$IDLE_ROOT/hooked.log"; }
  hooked_pid=$HOOKED_PID
  next=0
  # One hook command; its answer (JSON) on stdout, empty when none came within 30 s.
  hook() {
    next=$((next + 1))
    echo "$next $*" >&"${HOOKED[1]}"
    local line
    while IFS= read -r -t 30 line <&"${HOOKED[0]}"; do
      if [[ "$line" == "HOOK $next "* ]]; then
        echo "${line#"HOOK $next "}"
        return 0
      fi
    done
    return 1
  }
  until_true() {  # polls a page function body in the popover until it returns true
    for _ in $(seq 150); do
      [[ "$(hook eval popover "$1")" == '{"value":true}' ]] && return 0
      sleep 0.2
    done
    return 1
  }
  while IFS= read -r -t 60 line <&"${HOOKED[0]}"; do
    [[ "$line" == "HOOK setup "* ]] && break
  done
  hook toggle >/dev/null
  until_true "const b = [...document.querySelectorAll('button')].find(x => x.textContent.includes('Sign in with a code from another device')); if (!b || b.disabled) return null; b.click(); return true;" ||
    { echo "bench/idle.sh: no sign-in button" >&2; exit 1; }
  url=
  for _ in $(seq 100); do
    url=$(sed -n 's|^sign-in .*: open \(http://127\.0\.0\.1:[0-9]*/[^ ]*\).*$|\1|p' \
      "$IDLE_ROOT/directory.log" | tail -n 1)
    [[ -n "$url" ]] && break
    sleep 0.1
  done
  [[ -n "$url" ]] || { echo "bench/idle.sh: the directory handed out no sign-in address" >&2; exit 1; }
  curl -fsS -m 10 "$url" >/dev/null
  until_true "return await window.__wiskoNative.invoke('get_state', {}).then(v => v.logged_in === true, e => null);" ||
    { echo "bench/idle.sh: not signed in" >&2; exit 1; }
  kill "$hooked_pid"
  wait "$hooked_pid" 2>/dev/null || true

  # The plain program, signed in by the token now in the keyring; a second start hands over to
  # it and shows its popover.
  "$IDLE_BIN/wisko-desktop" --hidden >"$IDLE_ROOT/desktop.log" 2>&1 &
  pid=$!
  sleep 5
  "$IDLE_BIN/wisko-desktop" >>"$IDLE_ROOT/desktop.log" 2>&1 || true
  sleep 10
  import -window root "$IDLE_ROOT/idle.png" 2>/dev/null || true
  # shellcheck source=/dev/null
  source "$IDLE_ROOT/count.sh"
  descendants() {  # every process below $1
    local p
    for p in $(pgrep -P "$1"); do
      echo "$p"
      descendants "$p"
    done
  }
  web=$(descendants "$pid" | tr '\n' ' ')
  a=$(switches "$pid")
  aw=$(switches $web)
  sleep "$IDLE_SECONDS"
  b=$(switches "$pid")
  bw=$(switches $web)
  echo "desktop program: $((b - a)) wake-ups in ${IDLE_SECONDS} s ($(ls /proc/"$pid"/task | wc -l) threads); web processes: $((bw - aw))"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  exit 0
fi

cd "$(dirname "$0")/.."
bin=$(realpath "${1:-build/bin}")
seconds=${2:-60}
hooked=$bin/wisko-desktop-hooked
[[ -x "$hooked" ]] || hooked=$(realpath build/tests/wisko-desktop-hooked)
for p in wisko-desktop wisko-fake-directory wisko-node-harness wisko-relay; do
  [[ -x "$bin/$p" ]] || { echo "bench/idle.sh: no $bin/$p" >&2; exit 2; }
done

root=$(mktemp -d /tmp/wisko-idle.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$root"
}
trap cleanup EXIT

# The voluntary context switches of every thread of the given processes, summed.
cat >"$root/count.sh" <<'EOF'
switches() {
  local total=0 n f
  for p in "$@"; do
    for f in /proc/"$p"/task/*/status; do
      n=$(sed -n 's/^voluntary_ctxt_switches:[[:space:]]*//p' "$f" 2>/dev/null || true)
      total=$((total + ${n:-0}))
    done
  done
  echo "$total"
}
EOF
# shellcheck source=/dev/null
source "$root/count.sh"

# Waits for a line matching the sed expression `$2` in file `$1`; prints what it captured.
wait_for() {
  local got=
  for _ in $(seq 100); do
    got=$(sed -n "$2" "$1" | head -n 1)
    [[ -n "$got" ]] && { echo "$got"; return 0; }
    sleep 0.1
  done
  return 1
}

echo "binaries: $bin"

# 1. The desktop program.
mkdir -p "$root/home" "$root/config" "$root/data" "$root/cache" "$root/run"
chmod 700 "$root/run"
"$bin/wisko-fake-directory" --port 0 >"$root/directory.log" 2>&1 &
pids+=($!)
port=$(wait_for "$root/directory.log" 's|^listening http://127\.0\.0\.1:\([0-9]*\)$|\1|p') ||
  { echo "bench/idle.sh: the local directory did not start" >&2; exit 1; }
HOME=$root/home XDG_CONFIG_HOME=$root/config XDG_DATA_HOME=$root/data XDG_CACHE_HOME=$root/cache \
  XDG_RUNTIME_DIR=$root/run WISKO_API_BASE=http://127.0.0.1:$port WISKO_LOG=warn \
  WEBKIT_DISABLE_COMPOSITING_MODE=1 GDK_BACKEND=x11 \
  IDLE_ROOT=$root IDLE_BIN=$bin IDLE_HOOKED=$hooked IDLE_SECONDS=$seconds \
  timeout $((seconds + 180)) xvfb-run -a -s "-screen 0 1280x800x24" \
  dbus-run-session -- bash "$(realpath "$0")" --session
[[ -n "${IDLE_SCREENSHOT:-}" && -f "$root/idle.png" ]] && cp "$root/idle.png" "$IDLE_SCREENSHOT"

# 2. Two node harnesses, one idle connection.
"$bin/wisko-relay" --listen 127.0.0.1:0 --stun off >"$root/relay.log" 2>&1 &
pids+=($!)
rport=$(wait_for "$root/relay.log" 's|.*relay listening on 127\.0\.0\.1:\([0-9]*\).*|\1|p') ||
  { echo "bench/idle.sh: the relay did not start" >&2; exit 1; }
relay=http://127.0.0.1:$rport/
mkdir -p "$root/r" "$root/rd" "$root/s"
head -c 4096 /dev/zero >"$root/file"
"$bin/wisko-node-harness" receive --data "$root/r" --dest "$root/rd" --addr-out "$root/r.addr" \
  --decision ask-never --relay "$relay" >"$root/receiver.log" 2>&1 &
receiver=$!
pids+=("$receiver")
for _ in $(seq 100); do [[ -s "$root/r.addr" ]] && break; sleep 0.1; done
"$bin/wisko-node-harness" send --data "$root/s" --to "$root/r.addr" --relay "$relay" \
  "$root/file" >"$root/sender.log" 2>&1 &
sender=$!
pids+=("$sender")
wait_for "$root/receiver.log" '/IncomingOffer\|incoming_offer\|offer/p' >/dev/null ||
  { echo "bench/idle.sh: no offer arrived" >&2; exit 1; }
sleep 10
a=$(switches "$sender" "$receiver")
sleep "$seconds"
b=$(switches "$sender" "$receiver")
echo "node harnesses (one idle connection): $((b - a)) wake-ups in ${seconds} s"
