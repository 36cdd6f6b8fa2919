#pragma once
// The few X11 facts the shell needs, kept apart: Xlib's headers define macros (Status, None)
// that clash with the rest of the code.

#include <gdk/gdk.h>

namespace wisko_desktop::shell::gtk {

// The X server's time, for a focus request the window manager honours; GDK_CURRENT_TIME
// without X11.
guint32 x11_server_time(GdkWindow* window);
// The X window id; 0 without X11.
unsigned long x11_window_id(GdkWindow* window);

}  // namespace wisko_desktop::shell::gtk
