// The program with a test hook: the same shell, driven line by line from standard input, its
// answers on standard output. Built for tests and benchmarks only, never installed.
//
//   <id> windows                 every window's facts
//   <id> eval <label> <body>     runs <body> as an async function in that window's page
//   <id> snapshot <label> <png>  a picture of that window's page
//   <id> toggle                  as a left click on the tray icon
//   <id> open_drop <key> <title> as the engine opening a drop window, with focus
//   <id> emit <event> <json>     as the engine emitting an event to every window (a drop
//                                record as the window system's drop)
//   <id> choose_folder <path>    as the user choosing that folder in the folder dialog
//   <id> crash <label>           ends the web process behind that window's page
// Answers: "HOOK <id> <json>". Events, with milliseconds since the process started:
// "HOOK setup <ms>", "HOOK first-answer <label> <command> <ms>".
#include <gio/gio.h>
#include <glib-unix.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "shell_app.hpp"
#include "wisko_base/heap.hpp"
#include "wisko_base/json.hpp"

namespace {

using wisko_desktop::shell::gtk::HookApi;
using wisko_desktop::shell::gtk::Json;

const auto kStart = std::chrono::steady_clock::now();

void say(const std::string& line) {
  std::fprintf(stdout, "HOOK %s\n", line.c_str());
  std::fflush(stdout);
}

void answer(const std::string& id, const Json& value) {
  say(id + " " + wisko_base::json::dump(value));
}

void handle(HookApi& api, const std::string& line) {
  std::istringstream in(line);
  std::string id, cmd;
  in >> id >> cmd;
  if (cmd == "windows") return answer(id, api.window_facts());
  if (cmd == "toggle") {
    api.toggle_popover();
    return answer(id, Json{{"value", nullptr}});
  }
  std::string label;
  in >> label;
  std::string rest;
  std::getline(in, rest);
  if (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
  if (cmd == "eval") return api.eval(label, rest, [id](Json v) { answer(id, v); });
  if (cmd == "snapshot") return api.snapshot(label, rest, [id](Json v) { answer(id, v); });
  if (cmd == "open_drop") return answer(id, api.open_drop_window(label, rest));
  if (cmd == "emit") {
    auto payload = wisko_base::json::parse(rest);
    if (!payload) return answer(id, Json{{"error", payload.error().message()}});
    api.emit(label, *payload);
    return answer(id, Json{{"value", nullptr}});
  }
  if (cmd == "choose_folder") {
    // The path is the rest of the line, blanks and all.
    api.choose_folder(rest.empty() ? label : label + " " + rest);
    return answer(id, Json{{"value", nullptr}});
  }
  if (cmd == "crash") {
    api.crash(label);
    return answer(id, Json{{"value", nullptr}});
  }
  answer(id, Json{{"error", "unknown hook command " + cmd}});
}

gboolean on_input(GIOChannel* channel, GIOCondition condition, gpointer data) {
  auto* api = static_cast<HookApi*>(data);
  if (condition & (G_IO_HUP | G_IO_ERR)) return G_SOURCE_REMOVE;
  gchar* text = nullptr;
  gsize length = 0;
  GIOStatus status = g_io_channel_read_line(channel, &text, &length, nullptr, nullptr);
  if (status == G_IO_STATUS_EOF) return G_SOURCE_REMOVE;
  if (text) {
    std::string line(text, length);
    g_free(text);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (!line.empty()) handle(*api, line);
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  wisko_base::keep_freed_heap_memory();
  wisko_desktop::shell::gtk::ShellOptions options;
  options.console_to_stdout = true;
  // Tests that leave the keyring's prompt unanswered need not wait the engine's full limit.
  if (const char* ms = g_getenv("WISKO_KEYCHAIN_ANSWER_MS")) {
    options.keychain_answer_limit = std::chrono::milliseconds(std::atoll(ms));
  }
  options.on_setup = [](HookApi& api) {
    GIOChannel* channel = g_io_channel_unix_new(0);
    g_io_add_watch(channel, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), on_input, &api);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - kStart)
                  .count();
    say("setup " + std::to_string(ms));
  };
  options.on_first_answer = [](const std::string& label, const std::string& command) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - kStart)
                  .count();
    say("first-answer " + label + " " + command + " " + std::to_string(ms));
  };
  return wisko_desktop::shell::gtk::run(argc, argv, std::move(options));
}
