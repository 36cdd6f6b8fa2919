#!/bin/bash
# Runs inside the display and session bus the test made (xvfb-run, dbus-run-session): a keyring
# and a window manager as on a desktop, then the installed program started from its application
# entry as a menu starts it. Prints "window ID PID EXE" once a window named Wisko shows, takes a
# screenshot into $1, stops the program and prints "stopped".
set -u
shot=$1
entry=/usr/share/applications/com.talverdine.wisko.desktop
printf %s test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
openbox --sm-disable >/dev/null 2>&1 &

window=
# Where the program waits for a tray icon's click, a second start from the entry shows its
# window: the entry is started again every 5 s.
for i in $(seq 0 149); do
  if ((i % 25 == 0)); then
    gio launch "$entry" || exit 1
  fi
  sleep 0.2
  window=$(xdotool search --onlyvisible --name '^Wisko$' 2>/dev/null | head -n 1)
  [[ -n "$window" ]] && break
done
if [[ -z "$window" ]]; then
  echo "no window"
  exit 1
fi
pid=$(xdotool getwindowpid "$window")
echo "window $window $pid $(readlink "/proc/$pid/exe")"
# A moment for the page to paint.
sleep 1
import -window root "$shot"
kill "$pid"
tail --pid="$pid" -f /dev/null
echo "stopped"
