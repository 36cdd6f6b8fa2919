#pragma once
// The shell's own page calls ("shell:listen", "shell:pick_files", …), which the GTK shell answers
// itself: which window may make them, and how their arguments are read. Their names and
// arguments are rows of the command table (commands.cpp), marked as needing the calling window.
// The GTK side only carries out a call read here; a failure's text is the page's rejection. Any
// thread.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "wisko_base/error.hpp"
#include "wisko_base/json.hpp"

namespace wisko_desktop::shell::commands {
struct CommandSpec;
}

namespace wisko_desktop::shell {

using wisko_base::Result;
using wisko_base::json::Json;

// The page subscribes to an event, or ends its subscription.
struct Listen {
  std::string event;
  bool operator==(const Listen&) const = default;
};
struct Unlisten {
  std::string event;
  bool operator==(const Unlisten&) const = default;
};
// Closes the calling window (the popover only hides).
struct CloseWindow {
  bool operator==(const CloseWindow&) const = default;
};
struct HideWindow {
  bool operator==(const HideWindow&) const = default;
};
// Logical pixels, 1 to 10000 each.
struct SetWindowSize {
  int width = 0;
  int height = 0;
  bool operator==(const SetWindowSize&) const = default;
};
// Moves the window with the pointer, from the last button press on its page.
struct StartDragging {
  bool operator==(const StartDragging&) const = default;
};
// The file dialog: files (or one folder with `directory`), filtered by extensions without the dot.
struct PickFiles {
  bool multiple = true;
  bool directory = false;
  std::string title;
  std::vector<std::string> filters;
  bool operator==(const PickFiles&) const = default;
};

using PageCall = std::variant<Listen, Unlisten, CloseWindow, HideWindow, SetWindowSize,
                              StartDragging, PickFiles>;

// Reads the call `name` from the page of the window labelled `window`. Refused when that window
// may not make the shell's calls, when no call has that name, or when its arguments are malformed.
Result<PageCall> read_page_call(std::string_view window, std::string_view name, const Json& args);

// Reads the arguments of the call `shape` stands for (its values mean nothing) by its row.
Result<PageCall> read_page_args(const commands::CommandSpec& spec, const PageCall& shape,
                                const Json& body);

// The file dialog's pattern for an extension: "*." and each ASCII letter in both cases
// ("png" gives "*.[pP][nN][gG]"), since file names differ in case.
std::string extension_pattern(std::string_view extension);

// What a pick answers: null when nothing was picked, the path itself when one file was asked for
// and picked, else the list of paths.
Json picked_answer(const PickFiles& call, const std::vector<std::string>& paths);

}  // namespace wisko_desktop::shell
