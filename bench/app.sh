#!/usr/bin/env bash
# The desktop application at rest, on a virtual display with a window manager and its own
# session bus (the program with its test hook, the web processes in WebKit's sandbox):
#   start_ms      process start to the popover page's first command answered (its state)
#   pss_MiB       proportional memory of the program and every process it started, idle, with
#                 the popover loaded, its pages split only within this session (see pss_kib)
#   idle_cpu_pct  CPU time of the same processes over BENCH_IDLE_SECONDS (60) idle seconds with
#                 the popover loaded, in percent of one core
#   window_MiB    what a second drop window adds to the first
# A second start without the sandbox gives its cost (logged, not in the last line).
# Last line: start_ms=<n> pss_MiB=<n> window_MiB=<n> idle_cpu_pct=<n>
set -euo pipefail
cd "$(dirname "$0")/.."

program=$PWD/build/tests/wisko-desktop-hooked
session=$PWD/tests/support/session/desktop_session.sh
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
# Every descendant of a process, the window manager included: whatever may share pages with it.
tree_all() {
  local all=("$1") i=0 p
  while [ $i -lt ${#all[@]} ]; do
    for p in $(cat /proc/"${all[$i]}"/task/*/children 2>/dev/null); do all+=("$p"); done
    i=$((i + 1))
  done
  echo "${all[@]}"
}
# The memory of the application's processes in KiB, as PSS would give it on a machine where no
# other program maps the same libraries: each physical page is split only among the processes of
# this session (the application, its X server, bus and window manager) that map it. The kernel's
# own PSS also splits the pages of WebKit, Mesa and the rest with every other program on the
# machine that uses them, so it moves with whatever else runs. Without the rights to read page
# frames it falls back to the kernel's PSS. One line per process on standard error with $2 set.
pss_kib() {
  python3 - "${2:-}" "$(tree "$1")" "$(tree_all "$app_pid")" <<'EOF'
import collections, re, struct, sys
show, app, session = sys.argv[1], sys.argv[2].split(), sys.argv[3].split()
def frames(pid):
    got, ranges = set(), []
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            m = re.match(r"([0-9a-f]+)-([0-9a-f]+) ", line)
            if m:
                ranges.append([int(m[1], 16), int(m[2], 16), 0])
            elif line.startswith("Rss:"):
                ranges[-1][2] = int(line.split()[1])
    with open(f"/proc/{pid}/pagemap", "rb") as pm:
        for lo, hi, rss in ranges:
            if not rss:
                continue
            pm.seek(lo // 4096 * 8)
            for (e,) in struct.iter_unpack("<Q", pm.read((hi - lo) // 4096 * 8)):
                if e >> 63:
                    got.add(e & ((1 << 55) - 1))
    return got
def kernel_pss(pid):
    with open(f"/proc/{pid}/smaps_rollup") as f:
        return int(re.search(r"^Pss:\s+(\d+)", f.read(), re.M)[1])
def name(pid):
    with open(f"/proc/{pid}/comm") as f:
        return f.read().strip()
held, kernel = {}, {}
for pid in dict.fromkeys(app + session):
    try:
        held[pid] = frames(pid)
        kernel[pid] = kernel_pss(pid)
    except (OSError, IndexError):
        pass
sharers = collections.Counter(x for frames_of in held.values() for x in frames_of)
readable = bool(sharers) and 0 not in sharers
total = 0
for pid in app:
    if pid not in held:
        continue
    kib = sum(4 / sharers[x] for x in held[pid]) if readable else kernel[pid]
    total += kib
    if show:
        print(f"app:   {pid:<8} {name(pid):<18} {kib / 1024:7.1f} MiB (kernel PSS {kernel[pid] / 1024:.1f})",
              file=sys.stderr)
print(round(total))
EOF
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
log "at rest, per process:"
pss_idle=$(pss_kib "$pid" show)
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
log "with two drop windows, per process:"
pss_two=$(pss_kib "$pid" show)

pss_mib=$(awk -v k="$pss_idle" 'BEGIN {printf "%.1f", k / 1024}')
window_mib=$(awk -v a="$pss_two" -v b="$pss_one" 'BEGIN {printf "%.1f", (a - b) / 1024}')
cpu_pct=$(awk -v t="$((ticks_after - ticks_before))" -v hz="$hz" -v s="$idle" \
  'BEGIN {printf "%.2f", t / hz / s * 100}')
log "processes: $(tree "$pid" | wc -w); PSS with one drop window $(awk -v k="$pss_one" 'BEGIN {printf "%.1f", k / 1024}') MiB, with two $(awk -v k="$pss_two" 'BEGIN {printf "%.1f", k / 1024}') MiB"
echo "start_ms=$start_ms pss_MiB=$pss_mib window_MiB=$window_mib idle_cpu_pct=$cpu_pct"
