#pragma once
// The program over GTK and WebKitGTK: the application with its single instance, the web views
// and their bridge, the windows, the tray icon, the engine and its runtime. Every GTK and WebKit
// call happens on the main thread; other threads post work there.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "wisko_base/json.hpp"

namespace wisko_desktop::shell::gtk {

using wisko_base::json::Json;

// What a test program may do with the running shell (main thread only).
class HookApi {
 public:
  virtual ~HookApi() = default;
  // Every window: label, visible, x, y, width, height, title, url, focused.
  virtual Json window_facts() = 0;
  // Runs `body` as an async function in the window's page; `done` gets its JSON result or
  // {"error": text}.
  virtual void eval(const std::string& label, const std::string& body,
                    std::function<void(Json)> done) = 0;
  // Writes a PNG of the window's page.
  virtual void snapshot(const std::string& label, const std::string& path,
                        std::function<void(Json)> done) = 0;
  // As a left click on the tray icon.
  virtual void toggle_popover() = 0;
  virtual Json open_drop_window(const std::string& key, const std::string& title) = 0;
  // As the engine emitting an event to every window; a "shell://drag-drop" drop record as the
  // window system's drop, whose paths the user gave.
  virtual void emit(const std::string& event, const Json& payload) = 0;
  // As the user choosing that folder in the shell's folder dialog.
  virtual void choose_folder(const std::string& path) = 0;
  // Ends the web process behind the window's page, as a crash would.
  virtual void crash(const std::string& label) = 0;
};

struct ShellOptions {
  // Web pages print their console to standard output.
  bool console_to_stdout = false;
  // Called on the main thread once the setup has run.
  std::function<void(HookApi&)> on_setup;
  // Called on the main thread with the label of a window whose page answered its first command.
  std::function<void(const std::string& label, const std::string& command)> on_first_answer;
  // How long a keychain read that may show the unlock prompt is waited for, when not the
  // engine's own (tests that leave the prompt unanswered).
  std::optional<std::chrono::milliseconds> keychain_answer_limit;
};

// The whole program; returns the exit status.
int run(int argc, char** argv, ShellOptions options);

}  // namespace wisko_desktop::shell::gtk
