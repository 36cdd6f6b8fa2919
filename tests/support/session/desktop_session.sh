#!/bin/sh
# One desktop session inside the display and session bus the test made (xvfb-run,
# dbus-run-session): an unlocked keyring, a window manager for the focus rules, with
# --notifications a notification server whose calls the test reads, and the session's addresses
# (display, bus, X authority) written to $WISKO_SESSION_FILE once all are there, so that the test
# can start a second copy or an X client in the same session. Then runs the command, or with none
# waits (the test starts the program itself, to end and start it again in the same session).
printf %s test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
openbox --sm-disable >/dev/null 2>&1 &
if [ "$1" = --notifications ]; then
  shift
  /usr/bin/python3 -m dbusmock --template notification_daemon >/dev/null 2>&1 &
  gdbus wait --session --timeout 30 org.freedesktop.Notifications || exit 1
fi
printf '%s\n%s\n%s\n' "$DISPLAY" "$DBUS_SESSION_BUS_ADDRESS" "$XAUTHORITY" > "$WISKO_SESSION_FILE.tmp"
mv "$WISKO_SESSION_FILE.tmp" "$WISKO_SESSION_FILE"
if [ $# -eq 0 ]; then exec sleep 600; fi
exec "$@"
