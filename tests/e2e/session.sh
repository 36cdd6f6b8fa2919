#!/bin/sh
# One device's desktop session inside the display and session bus the test made (xvfb-run,
# dbus-run-session): an unlocked keyring, a window manager, a notification server whose calls the
# test reads, and the session's addresses (display, bus, display authority) written to $WISKO_SESSION_FILE once all are there. The
# test starts the program itself, so that it can end and start it again in the same session.
printf %s test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
openbox --sm-disable >/dev/null 2>&1 &
/usr/bin/python3 -m dbusmock --template notification_daemon >/dev/null 2>&1 &
gdbus wait --session --timeout 30 org.freedesktop.Notifications || exit 1
printf '%s\n%s\n%s\n' "$DISPLAY" "$DBUS_SESSION_BUS_ADDRESS" "$XAUTHORITY" > "$WISKO_SESSION_FILE.tmp"
mv "$WISKO_SESSION_FILE.tmp" "$WISKO_SESSION_FILE"
exec sleep 600
