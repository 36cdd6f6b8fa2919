#include "wisko_desktop/shell/page_calls.hpp"

#include "wisko_desktop/shell/app_config.hpp"
#include "wisko_desktop/shell/commands.hpp"

namespace wisko_desktop::shell {

namespace {

using commands::ArgSpec;
using commands::CommandSpec;
using K = commands::ArgKind;
using Reader = Result<PageCall> (*)(const CommandSpec&, const Json&);

// A call: its arguments as read_args reads them, and what makes the call of them.
struct PageCallSpec {
  CommandSpec spec;
  Reader read;
};

std::string invalid(const CommandSpec& spec, std::string_view what = {}) {
  std::string text = "invalid arguments for " + std::string(spec.name);
  if (!what.empty()) text += ": " + std::string(what);
  return text;
}

// Whether the page sent `key` with a value other than null.
bool given(const Json& body, std::string_view key) {
  if (!body.is_object()) return false;
  auto it = body.find(std::string(key));
  return it != body.end() && !it->is_null();
}

// Whatever is wrong with the event, the page is told it is missing.
template <class Call>
Result<PageCall> read_event(const CommandSpec& spec, const Json& body) {
  auto args = commands::read_args(spec, body);
  if (!args) return wisko_base::fail(invalid(spec, "event is missing"));
  return Call{args->text("event")};
}

template <class Call>
Result<PageCall> read_nothing(const CommandSpec&, const Json&) {
  return Call{};
}

// Numbers, which the command table has no kind for: any JSON number, in range.
Result<PageCall> read_size(const CommandSpec& spec, const Json& body) {
  if (!given(body, "width") || !given(body, "height") || !body["width"].is_number() ||
      !body["height"].is_number()) {
    return wisko_base::fail(invalid(spec, "width and height"));
  }
  double w = body["width"].get<double>(), h = body["height"].get<double>();
  if (!(w >= 1 && w <= 10000 && h >= 1 && h <= 10000)) {
    return wisko_base::fail(invalid(spec, "size out of range"));
  }
  return SetWindowSize{static_cast<int>(w), static_cast<int>(h)};
}

// Every argument may be left out or null, which keeps its default.
Result<PageCall> read_pick_files(const CommandSpec& spec, const Json& body) {
  if (!body.is_object()) return wisko_base::fail(invalid(spec));
  CommandSpec sent = spec;
  sent.args.clear();
  for (const ArgSpec& a : spec.args) {
    if (given(body, a.key)) sent.args.push_back(a);
  }
  auto args = commands::read_args(sent, body);
  if (!args) return wisko_base::fail(invalid(spec));
  PickFiles out;
  if (given(body, "multiple")) out.multiple = args->flag("multiple");
  if (given(body, "directory")) out.directory = args->flag("directory");
  if (given(body, "title")) out.title = args->text("title");
  if (given(body, "filters")) out.filters = args->texts("filters");
  return out;
}

// All answer before they return; how a command runs means nothing here.
CommandSpec spec(std::string_view name, std::vector<ArgSpec> args = {}) {
  CommandSpec out{};
  out.name = name;
  out.args = std::move(args);
  return out;
}

const std::vector<PageCallSpec>& table() {
  static const std::vector<PageCallSpec> t = {
      {spec("shell:listen", {{"event", K::Text}}), read_event<Listen>},
      {spec("shell:unlisten", {{"event", K::Text}}), read_event<Unlisten>},
      {spec("shell:close_window"), read_nothing<CloseWindow>},
      {spec("shell:hide_window"), read_nothing<HideWindow>},
      {spec("shell:set_window_size"), read_size},
      {spec("shell:start_dragging"), read_nothing<StartDragging>},
      {spec("shell:pick_files", {{"multiple", K::Bool},
                                 {"directory", K::Bool},
                                 {"title", K::Text},
                                 {"filters", K::TextList}}),
       read_pick_files},
  };
  return t;
}

}  // namespace

Result<PageCall> read_page_call(std::string_view window, std::string_view name, const Json& args) {
  if (!shell_calls_allowed(window)) {
    return wisko_base::fail(std::string(name) + " is not allowed in this window");
  }
  for (const auto& call : table()) {
    if (call.spec.name == name) return call.read(call.spec, args);
  }
  return wisko_base::fail(commands::unknown_command_text(name));
}

std::string extension_pattern(std::string_view extension) {
  std::string pattern = "*.";
  for (char c : extension) {
    bool lower = c >= 'a' && c <= 'z', upper = c >= 'A' && c <= 'Z';
    if (!lower && !upper) {
      pattern += c;
      continue;
    }
    pattern += '[';
    pattern += lower ? c : static_cast<char>(c - 'A' + 'a');
    pattern += upper ? c : static_cast<char>(c - 'a' + 'A');
    pattern += ']';
  }
  return pattern;
}

Json picked_answer(const PickFiles& call, const std::vector<std::string>& paths) {
  if (!call.multiple && paths.size() == 1) return paths[0];
  if (paths.empty()) return nullptr;
  return paths;
}

}  // namespace wisko_desktop::shell
