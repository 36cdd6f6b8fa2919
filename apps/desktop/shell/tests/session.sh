#!/bin/sh
# Runs a command in the display and session bus the test made (xvfb-run, dbus-run-session): an
# unlocked keyring, a window manager for the focus rules, and the session's addresses written to
# $WISKO_SESSION_FILE so that the test can start a second copy in the same session.
printf %s test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
openbox --sm-disable >/dev/null 2>&1 &
printf '%s\n%s\n' "$DISPLAY" "$DBUS_SESSION_BUS_ADDRESS" > "$WISKO_SESSION_FILE.tmp"
mv "$WISKO_SESSION_FILE.tmp" "$WISKO_SESSION_FILE"
exec "$@"
