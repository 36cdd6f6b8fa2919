#!/bin/sh
# Runs a command in the display and session bus the test made (xvfb-run, dbus-run-session): an
# unlocked keyring, a window manager for the focus rules, and the session's addresses written to
# $WISKO_SESSION_FILE (display, bus, X authority) so that the test can start a second copy or
# an X client in the same session.
printf %s test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
openbox --sm-disable >/dev/null 2>&1 &
printf '%s\n%s\n%s\n' "$DISPLAY" "$DBUS_SESSION_BUS_ADDRESS" "$XAUTHORITY" > "$WISKO_SESSION_FILE.tmp"
mv "$WISKO_SESSION_FILE.tmp" "$WISKO_SESSION_FILE"
exec "$@"
