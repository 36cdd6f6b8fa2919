/*
 * Rules out null windows and other backends before any X11 call.
 */
#include "x11.hpp"

#include <gdk/gdkx.h>

namespace wisko_desktop::shell::gtk {

guint32 x11_server_time(GdkWindow* window) {
  if (!window || !GDK_IS_X11_WINDOW(window)) return GDK_CURRENT_TIME;
  // Waits for a property event: without GDK_PROPERTY_CHANGE_MASK on the window this hangs.
  return gdk_x11_get_server_time(window);
}

unsigned long x11_window_id(GdkWindow* window) {
  if (!window || !GDK_IS_X11_WINDOW(window)) return 0;
  return GDK_WINDOW_XID(window);
}

}  // namespace wisko_desktop::shell::gtk
