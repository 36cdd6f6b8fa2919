/*
 * Turns what a page sends, a name and a JSON body, into a typed PageCall or an error text for the
 * page. read_page_call looks at the window first and the name second, then hands the body on
 * together with the spec it found; read_page_args picks the reader that fits the kind of call. The
 * readers let commands::read_args check the kinds of values and add size limits, arguments that
 * may be left out and wording of their own. The last two functions deal with picking files: a name
 * pattern to offer and the form in which the chosen paths go back.
 */
#include "wisko_desktop/shell/page_calls.hpp"

#include <type_traits>

#include "wisko_desktop/shell/app_config.hpp"
#include "wisko_desktop/shell/commands.hpp"

namespace wisko_desktop::shell {

namespace {

using commands::ArgSpec;
using commands::CommandSpec;

std::string invalid(const CommandSpec& spec, std::string_view what = {}) {
  std::string text = "invalid arguments for " + std::string(spec.name);
  if (!what.empty()) text += ": " + std::string(what);
  return text;
}

// Whether the page sent `key` with a value other than null.
bool given(const Json& body, std::string_view key) {
  // A list, a text or null has no keys to look up, so it counts as nothing given.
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

// Any JSON numbers, in range.
Result<PageCall> read_size(const CommandSpec& spec, const Json& body) {
  auto args = commands::read_args(spec, body);
  if (!args) return wisko_base::fail(invalid(spec, "width and height"));
  double w = args->number("width"), h = args->number("height");
  // The test states what is accepted and negates it, so a NaN, which fails every comparison, is
  // refused too. It has to come before the casts below, which are only defined for values that fit
  // an int. 0.5 is refused, while 640.9 passes and becomes 640.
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
  // The copied spec keeps just the arguments that were sent, so read_args checks their kinds
  // without calling the others missing. With {"title": null, "multiple": true} only `multiple` is
  // checked.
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

}  // namespace

// Only the alternative that `shape` holds matters; its field values are not read.
Result<PageCall> read_page_args(const CommandSpec& spec, const PageCall& shape, const Json& body) {
  return std::visit(
      [&](const auto& call) -> Result<PageCall> {
        using Call = std::decay_t<decltype(call)>;
        if constexpr (std::is_same_v<Call, Listen> || std::is_same_v<Call, Unlisten>) {
          return read_event<Call>(spec, body);
        } else if constexpr (std::is_same_v<Call, SetWindowSize>) {
          return read_size(spec, body);
        } else if constexpr (std::is_same_v<Call, PickFiles>) {
          return read_pick_files(spec, body);
        } else {
          // Calls without arguments take whatever comes.
          return Call{};
        }
      },
      shape);
}

Result<PageCall> read_page_call(std::string_view window, std::string_view name, const Json& args) {
  if (!shell_calls_allowed(window)) {
    return wisko_base::fail(std::string(name) + " is not allowed in this window");
  }
  const CommandSpec* spec = commands::find_command(name);
  // A command that exists but runs elsewhere gets the same answer as a name that does not exist.
  if (!spec || spec->runs != commands::Runs::Window) {
    return wisko_base::fail(commands::unknown_command_text(name));
  }
  return commands::read_window_call(*spec, args);
}

// Builds a pattern that matches either case of each ASCII letter: "jp2" gives "*.[jJ][pP]2", and
// so does "JP2". Digits and other characters are copied as they are.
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

// The answer's form depends on the request as well as the count: one path is a plain text for a
// single pick but a list of one when `multiple` is set. No path gives null in both cases.
Json picked_answer(const PickFiles& call, const std::vector<std::string>& paths) {
  if (!call.multiple && paths.size() == 1) return paths[0];
  if (paths.empty()) return nullptr;
  return paths;
}

}  // namespace wisko_desktop::shell
