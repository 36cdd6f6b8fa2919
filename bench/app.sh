#!/usr/bin/env bash
# The desktop application at rest, on a virtual display with a window manager and its own
# session bus (the program with its test hook, the web processes in WebKit's sandbox):
#   start_ms      process start to the popover page's first command answered (its state)
#   pss_MiB       proportional memory of the program and every process it started, idle, with
#                 the popover loaded
#   idle_cpu_pct  CPU time of the same processes over BENCH_IDLE_SECONDS (60) idle seconds with
#                 the popover loaded, in percent of one core
#   window_MiB    what a second drop window adds to the first
# A second start without the sandbox gives its cost (logged, not in the last line).
# Last line: start_ms=<n> pss_MiB=<n> window_MiB=<n> idle_cpu_pct=<n>
set -euo pipefail
cd "$(dirname "$0")/.."

program=$PWD/build/tests/wisko-desktop-hooked
session=$PWD/apps/desktop/shell/tests/session.sh
idle=${BENCH_IDLE_SECONDS:-60}
[ -x "$program" ] || { echo "missing $program: build first" >&2; exit 1; }

log() { echo "app: $*" >&2; }
tmp=$(mktemp -d /tmp/wisko-bench-app.XXXXXX)
app_pid=
cleanup() {
  if [ -n "$app_pid" ]; then kill -- "-$app_pid" 2>/dev/null || true; wait "$app_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

# Every descendant of a process, itself included. The session script starts the window manager
# before it becomes the program, so the window manager is the program's child without being part
# of the application: it is left out.
tree() {
  local all=("$1") i=0 p
  while [ $i -lt ${#all[@]} ]; do
    for p in $(cat /proc/"${all[$i]}"/task/*/children 2>/dev/null); do
      [ "$(readlink /proc/"$p"/exe 2>/dev/null)" = /usr/bin/openbox ] || all+=("$p")
    done
    i=$((i + 1))
  done
  echo "${all[@]}"
}
program_pid() {
  local p
  for p in $(tree "$app_pid"); do
    [ "$(readlink /proc/"$p"/exe 2>/dev/null)" = "$program" ] && { echo "$p"; return; }
  done
}
pss_kib() {
  local sum=0 p v
  for p in $(tree "$1"); do
    v=$(awk '/^Pss:/ {print $2}' /proc/"$p"/smaps_rollup 2>/dev/null || echo 0)
    sum=$((sum + ${v:-0}))
  done
  echo "$sum"
}
# One line per process: its name, its PSS and the anonymous, file and shared-memory parts of it.
breakdown() {
  local p
  for p in $(tree "$1"); do
    awk -v p="$p" -v name="$(cat /proc/"$p"/comm 2>/dev/null)" '
      /^Pss:/ {pss = $2} /^Pss_Anon:/ {anon = $2} /^Pss_File:/ {file = $2} /^Pss_Shmem:/ {shm = $2}
      END {printf "app:   %-8s %-22s pss %7.1f MiB (anon %.1f file %.1f shmem %.1f)\n", p, name,
        pss / 1024, anon / 1024, file / 1024, shm / 1024}' /proc/"$p"/smaps_rollup >&2 2>/dev/null || true
  done
}
cpu_ticks() {
  local sum=0 p v
  for p in $(tree "$1"); do
    v=$(awk '{print $14 + $15}' /proc/"$p"/stat 2>/dev/null || echo 0)
    sum=$((sum + ${v:-0}))
  done
  echo "$sum"
}

# Starts the application; sets app_pid and the coprocess's pipes.
start_app() {
  local home=$tmp/$1
  mkdir -p "$home"/{home,config,data,cache,run}
  chmod 700 "$home/run"
  coproc APP {
    exec env -i PATH="$PATH" HOME="$home/home" XDG_CONFIG_HOME="$home/config" \
      XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache" XDG_RUNTIME_DIR="$home/run" \
      WISKO_API_BASE=http://127.0.0.1:9 WISKO_SESSION_FILE="$home/session" "${@:2}" \
      setsid xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- "$session" "$program" --hidden 2>/dev/null
  }
  app_pid=$APP_PID
}
# The next hook line starting with $1, within $2 seconds.
wait_line() {
  local line deadline=$((SECONDS + $2))
  while [ $SECONDS -lt $deadline ]; do
    if IFS= read -r -t 1 line <&"${APP[0]}"; then
      [[ $line == "$1"* ]] && { echo "$line"; return 0; }
    fi
  done
  return 1
}
stop_app() {
  kill -- "-$app_pid" 2>/dev/null || true
  wait "$app_pid" 2>/dev/null || true
  app_pid=
}

# Without the sandbox first, for its cost.
start_app nosandbox WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
line=$(wait_line "HOOK first-answer popover" 120) || { echo "no first answer" >&2; exit 1; }
nosandbox_ms=${line##* }
stop_app
log "start without the web-process sandbox: ${nosandbox_ms} ms"

start_app sandbox
line=$(wait_line "HOOK setup" 120) || { echo "no setup" >&2; exit 1; }
log "setup done (engine built, popover created) at ${line##* } ms"
line=$(wait_line "HOOK first-answer popover" 120) || { echo "no first answer" >&2; exit 1; }
start_ms=${line##* }
log "start with the sandbox: ${start_ms} ms (sandbox cost $((start_ms - nosandbox_ms)) ms)"
sleep 5
pid=$(program_pid)
[ -n "$pid" ] || { echo "program not found" >&2; exit 1; }
pss_idle=$(pss_kib "$pid")
log "at rest, per process:"
breakdown "$pid"
ticks_before=$(cpu_ticks "$pid")
sleep "$idle"
ticks_after=$(cpu_ticks "$pid")
hz=$(getconf CLK_TCK)

# One drop window, then one more: the second one's cost.
echo "1 open_drop device:bench1 Bench" >&"${APP[1]}"
wait_line "HOOK 1 " 30 >/dev/null
sleep 5
pss_one=$(pss_kib "$pid")
echo "2 open_drop device:bench2 Bench" >&"${APP[1]}"
wait_line "HOOK 2 " 30 >/dev/null
sleep 5
pss_two=$(pss_kib "$pid")
log "with two drop windows, per process:"
breakdown "$pid"

pss_mib=$(awk -v k="$pss_idle" 'BEGIN {printf "%.1f", k / 1024}')
window_mib=$(awk -v a="$pss_two" -v b="$pss_one" 'BEGIN {printf "%.1f", (a - b) / 1024}')
cpu_pct=$(awk -v t="$((ticks_after - ticks_before))" -v hz="$hz" -v s="$idle" \
  'BEGIN {printf "%.2f", t / hz / s * 100}')
log "processes: $(tree "$pid" | wc -w); PSS with one drop window $(awk -v k="$pss_one" 'BEGIN {printf "%.1f", k / 1024}') MiB, with two $(awk -v k="$pss_two" 'BEGIN {printf "%.1f", k / 1024}') MiB"
echo "start_ms=$start_ms pss_MiB=$pss_mib window_MiB=$window_mib idle_cpu_pct=$cpu_pct"
