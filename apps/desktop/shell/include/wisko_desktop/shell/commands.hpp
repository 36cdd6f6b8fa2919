#pragma once
// The command surface: the named commands the pages call, how their arguments are read, how
// they answer, and the shell's own command bodies. commands.cpp holds one row per command: its
// name, its arguments and its body; a body that returns its answer is a sync command, one that
// returns a task a task command. The shell's own page calls ("shell:listen", …) have their rows
// there too, marked as needing the calling window: the GTK shell carries them out on it, once
// page_calls.hpp has read them.
//
// `Dispatcher::dispatch` runs on the main thread. Sync commands answer before it returns; task
// commands run on the engine's runtime and answer through the context's `to_main`, so every
// answer reaches its `Reply` on the main thread.

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "wisko_base/async.hpp"
#include "wisko_base/error.hpp"
#include "wisko_base/json.hpp"
#include "wisko_desktop/shell/page_calls.hpp"

namespace wisko_desktop::engine {
class Engine;
}
namespace wisko_desktop::shell::windows {
class Windows;
}
namespace wisko_desktop::shell {
class Autostart;
class FileCommands;
class PathGate;
}  // namespace wisko_desktop::shell

namespace wisko_desktop::shell::commands {

using wisko_base::Error;
using wisko_base::Result;
using wisko_base::Status;
using wisko_base::json::Json;

enum class ArgKind { Text, Bool, TextList, OptionalText, Number };
// `Window`: a page call that needs the calling window, which the shell carries out itself; the
// dispatcher does not take it.
enum class Runs { Sync, Task, Window };

struct ArgSpec {
  std::string_view key;
  ArgKind kind;
};

struct CommandSpec {
  std::string_view name;
  std::vector<ArgSpec> args;
  Runs runs;
};

// Every command, in the order of their groups, the page calls last.
std::span<const CommandSpec> command_table();
// The command of exactly that name (byte for byte), or nothing.
const CommandSpec* find_command(std::string_view name);

// The arguments of one call, read by their spec. An optional text that was null or missing is
// nothing.
class Args {
 public:
  using Value =
      std::variant<std::string, bool, std::vector<std::string>, std::optional<std::string>, double>;
  // The command these were read for.
  std::string_view command() const { return command_; }
  const std::string& text(std::string_view key) const;
  bool flag(std::string_view key) const;
  const std::vector<std::string>& texts(std::string_view key) const;
  const std::optional<std::string>& optional_text(std::string_view key) const;
  double number(std::string_view key) const;

 private:
  friend Result<Args> read_args(const CommandSpec& spec, const Json& body);
  const Value& at(std::string_view key) const;
  std::string_view command_;
  std::vector<std::pair<std::string, Value>> values_;
};

// Reads every argument of `spec` from `body`; a body that is not an object, or a missing or
// mistyped argument, fails with a text naming the argument and the command.
Result<Args> read_args(const CommandSpec& spec, const Json& body);

// Reads a page call (`Runs::Window`) of the table by its row.
Result<PageCall> read_window_call(const CommandSpec& spec, const Json& body);

// The shell's rejection of a name that matches no command.
std::string unknown_command_text(std::string_view name);
// The text of a rejection: the error's outermost text alone.
std::string err(const Error& e);
// The rejection of a command whose facility the shell has not given it (the file commands).
Error not_available(std::string_view name);

// The answer to one call. Called once, on the main thread.
class Reply {
 public:
  virtual ~Reply() = default;
  virtual void resolve(Json value) = 0;
  virtual void reject(std::string text) = 0;
};

struct Call {
  std::string name;
  Json args;
  std::string window;  // label of the calling window
  std::shared_ptr<Reply> reply;
};

// What commands reach besides their arguments.
struct Context {
  std::shared_ptr<engine::Engine> engine;
  windows::Windows* windows = nullptr;  // main thread
  shell::Autostart* autostart = nullptr;
  // The file commands; without it they answer `not_available`.
  shell::FileCommands* files = nullptr;  // main thread
  // The paths the user picked, dropped or chose as folders, and what was received. Folder
  // settings and the paths of `send_files` pass it first; without it they are refused.
  const shell::PathGate* gate = nullptr;  // main thread
  // Ends the application with exit status 0.
  std::function<void()> quit;
  // Starts a task on the engine's runtime.
  std::function<void(wisko_base::Task<void>)> spawn;
  // Runs a function on the main thread.
  std::function<void(std::function<void()>)> to_main;
};

class Dispatcher {
 public:
  explicit Dispatcher(Context context) : ctx_(std::move(context)) {}
  // False when no command has that name: the caller rejects the call with its not-found text
  // and nothing ran.
  bool dispatch(Call call);
  Context& context() { return ctx_; }

 private:
  Context ctx_;
};

}  // namespace wisko_desktop::shell::commands
