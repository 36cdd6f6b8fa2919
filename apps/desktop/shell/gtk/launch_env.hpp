#pragma once
// The environment of this process and of the programs it starts. The web processes inherit this
// process's environment, so the values the shell sets for them are set here; the programs the
// shell launches (default applications, the browser) never see those, and take only the user's.
// Main thread only.

#include <gio/gio.h>

namespace wisko_desktop::shell::gtk {

// Sets `name` for this process and the web processes it starts, unless the user set it; programs
// the shell launches never see our value.
void set_for_webkit(const char* name, const char* value);
// Keeps GL drivers out of this process and the web processes: the pages are drawn on the CPU.
// Before GTK starts.
void keep_gl_out();
// Removes the variables set above from this process's environment, before it replaces itself
// with a new program file: that program sets them again, and takes only the user's as the user's.
void unset_kept_from_launches();
// A launch context on the default display (or none without one) for starting another program,
// without the variables set above. The caller unrefs it.
GAppLaunchContext* launch_context();

}  // namespace wisko_desktop::shell::gtk
