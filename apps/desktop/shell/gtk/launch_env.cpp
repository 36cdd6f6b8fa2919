#include "launch_env.hpp"

#include <gdk/gdk.h>

#include <algorithm>
#include <string>
#include <vector>

namespace wisko_desktop::shell::gtk {

namespace {

// The variables this program set for its web processes only.
std::vector<std::string>& kept_from_launches() {
  static std::vector<std::string> names;
  return names;
}

}  // namespace

void set_for_webkit(const char* name, const char* value) {
  if (g_getenv(name) != nullptr) return;
  g_setenv(name, value, TRUE);
  kept_from_launches().emplace_back(name);
}

// The pages are drawn on the CPU (hardware acceleration policy never), yet GDK and WebKit each open
// a GL display in this process to probe what it could do: GDK's GLX visuals when it opens the X
// display, WebKit's EGL display when it creates a view (for its DMA-BUF renderer) and when it
// starts a web process (to name the render device for it). Each loads a Mesa driver and LLVM,
// about 24 MiB that nothing here uses.
void keep_gl_out() {
  set_for_webkit("GDK_GL", "disable");
  set_for_webkit("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
  // Without GPU drawing and DMA-BUF buffers, the web processes never open this device; naming
  // one (the first render node, /dev/null on a machine without any) spares the EGL probe.
  std::string device = "/dev/null";
  GDir* dri = g_dir_open("/dev/dri", 0, nullptr);
  if (dri) {
    std::vector<std::string> nodes;
    while (const char* entry = g_dir_read_name(dri)) {
      if (g_str_has_prefix(entry, "renderD")) nodes.emplace_back(entry);
    }
    g_dir_close(dri);
    std::sort(nodes.begin(), nodes.end());
    if (!nodes.empty()) device = "/dev/dri/" + nodes.front();
  }
  set_for_webkit("WEBKIT_WEB_RENDER_DEVICE_FILE", device.c_str());
}

void unset_kept_from_launches() {
  for (const auto& name : kept_from_launches()) g_unsetenv(name.c_str());
}

GAppLaunchContext* launch_context() {
  GdkDisplay* display = gdk_display_get_default();
  GAppLaunchContext* context =
      display ? G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(display))
              : g_app_launch_context_new();
  for (const auto& name : kept_from_launches()) {
    g_app_launch_context_unsetenv(context, name.c_str());
  }
  return context;
}

}  // namespace wisko_desktop::shell::gtk
