#pragma once
// The compiled-in application icon as the default icon of every window. Main thread, once GTK
// runs, before the first window is made.

namespace wisko_desktop::shell::gtk {

void set_default_window_icon();

}  // namespace wisko_desktop::shell::gtk
