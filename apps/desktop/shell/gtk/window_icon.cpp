/*
 * Wraps the static pixels in a GdkPixbuf without copying them and hands it to GTK.
 */
#include "window_icon.hpp"

#include <gtk/gtk.h>

#include "wisko_desktop/shell/app_icon.hpp"

namespace wisko_desktop::shell::gtk {

void set_default_window_icon() {
  auto pixels = shell::window_icon_pixels();
  GBytes* bytes = g_bytes_new_static(pixels.data(), pixels.size());
  // Rows carry no padding: 32 * 4 = 128 bytes each, 4096 in all.
  GdkPixbuf* icon =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, shell::kWindowIconSize,
                                shell::kWindowIconSize, shell::kWindowIconSize * 4);
  // The pixbuf holds its own reference.
  g_bytes_unref(bytes);
  gtk_window_set_default_icon(icon);
  g_object_unref(icon);
}

}  // namespace wisko_desktop::shell::gtk
