// wisko:// links: this program as their opener, the links a start carries or a second start hands
// over, and when they are handled (once the popover's page can tell how they ended). A second
// start without a link shows the popover; where no tray shows the icon, every start but the one
// at login shows the window.
#include <algorithm>

#include "app_private.hpp"
#include "wisko_desktop/platform/environment.hpp"
#include "wisko_desktop/shell/app_config.hpp"
#include "wisko_desktop/shell/autostart.hpp"
#include "wisko_desktop/shell/desktop_entry.hpp"
#include "wisko_desktop/shell/engine_ops.hpp"

namespace wisko_desktop::shell::gtk {

namespace {

std::vector<std::string> links_in(GApplicationCommandLine* cl) {
  std::vector<std::string> out;
  gint argc = 0;
  gchar** argv = g_application_command_line_get_arguments(cl, &argc);
  std::string prefix = std::string(shell::kLinkScheme) + "://";
  for (gint i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]).starts_with(prefix)) out.emplace_back(argv[i]);
  }
  g_strfreev(argv);
  return out;
}

}  // namespace

// Writes the entry when it is missing or starts another program, then registers it with
// xdg-mime, whose outcome is only logged. An installed program has its entry from the install and
// only clears away (and repoints the autostart entry from) what a build folder's run left.
void install_link_handler(const std::string& program) {
  if (program.empty()) return;
  auto env = platform::process_environment();
  if (auto moved = shell::autostart_follow_install(program, env); !moved) {
    logger().warn("repointing the autostart entry: {}", moved.error().chain());
  }
  auto written = shell::install_link_handler(program, env);
  if (!written) {
    logger().warn("writing the link handler entry: {}", written.error().chain());
    return;
  }
  if (!*written) return;
  std::vector<std::string> args = shell::link_handler_registration();
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  GPid pid = 0;
  GError* error = nullptr;
  if (!g_spawn_async(
          nullptr, argv.data(), nullptr,
          GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL),
          nullptr, nullptr, &pid, &error)) {
    logger().warn("registering the link handler: {}", error->message);
    g_error_free(error);
    return;
  }
  g_child_watch_add(
      pid,
      [](GPid pid, gint status, gpointer) {
        GError* error = nullptr;
        if (g_spawn_check_wait_status(status, &error)) {
          logger().debug("registered the link handler");
        } else {
          logger().warn("registering the link handler: xdg-mime: {}", error->message);
          g_error_free(error);
        }
        g_spawn_close_pid(pid);
      },
      nullptr);
}

void App::start_deep_links(const std::vector<std::string>& links) {
  for (const auto& link : links) spawn(shell::handle_deep_link(engine_, link));
}

void App::take_links(std::vector<std::string> links) {
  if (!links_ready_) {
    waiting_links_.insert(waiting_links_.end(), std::make_move_iterator(links.begin()),
                          std::make_move_iterator(links.end()));
    return;
  }
  start_deep_links(links);
}

void App::release_links() {
  if (links_ready_) return;
  links_ready_ = true;
  start_deep_links(std::exchange(waiting_links_, {}));
}

void App::command_line(GApplicationCommandLine* cl) {
  auto links = links_in(cl);
  if (first_command_line_ && !g_application_command_line_get_is_remote(cl)) {
    // This process's own start (the setup has run): its links are the launch links. Where no tray
    // shows the icon, a start from the menu (not the one at login, with --hidden) shows the
    // window, since nothing else would.
    first_command_line_ = false;
    bool hidden =
        g_variant_dict_contains(g_application_command_line_get_options_dict(cl), "hidden");
    take_links(std::move(links));
    if (!hidden) show_window(StartShow::WithoutTray);
    return;
  }
  // A second start hands over: a link goes to the link handler, anything else shows the popover.
  // Without a tray a link's start shows the window too: the link's outcome is told there.
  bool link = !links.empty();
  if (link) take_links(std::move(links));
  show_window(link ? StartShow::WithoutTray : StartShow::Always);
}

void App::show_window(StartShow when) {
  if (when == StartShow::None) return;
  if (!tray_settled_) {
    // Until the start has found out whether a tray shows the icon.
    pending_show_ = std::max(pending_show_, when);
    return;
  }
  if (when == StartShow::Always || !windows_.tray_shown()) windows_.show_main();
}

}  // namespace wisko_desktop::shell::gtk
