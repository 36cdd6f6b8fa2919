// The shell's own page calls as the pages send them: which windows may make them, and what is
// read from well-formed and malformed arguments, with the texts the pages get.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "wisko_desktop/shell/page_calls.hpp"

namespace wisko_desktop::shell {
namespace {

// Feeds window labels, call names and JSON arguments to read_page_call and compares the typed call
// or the error text it returns. The table runs through one loop: each row is parsed, read and then
// checked as a success or a refusal, depending on whether it holds a call. Two further tests cover
// the file dialog's helpers, the pattern built from an extension and the shape of the answer to a
// pick. No window or dialog is opened, so the rows need no setup and do not depend on each other.
struct Case {
  const char* window;
  const char* name;
  const char* args;  // JSON
  std::optional<PageCall> call;
  std::string error;  // when no call
};

TEST(PageCalls, ReadsEachCallAndRefusesMalformedOnes) {
  // Given when a side is missing or not a number, or when the arguments are not an object. A
  // number outside 1 to 10000 gets range_error instead.
  const std::string size_error = "invalid arguments for shell:set_window_size: width and height";
  const std::string range_error = "invalid arguments for shell:set_window_size: size out of range";
  const std::string pick_error = "invalid arguments for shell:pick_files";
  // The rows also fix the order of the checks. The window comes first: "elsewhere" with
  // shell:nothing is told that it is not allowed, while "popover" with the same name is told that
  // the command is not found. For sizes, 300.9 and 2.5 become 300 and 2, but 0.5 is out of range
  // and is not rounded up to 1.
  const std::vector<Case> cases = {
      // Which windows, and which names.
      {"popover", "shell:listen", R"({"event": "wisko://state"})", Listen{"wisko://state"}, ""},
      {"settings", "shell:unlisten", R"({"event": "wisko://state"})", Unlisten{"wisko://state"},
       ""},
      {"drop-device-ab12", "shell:hide_window", "{}", HideWindow{}, ""},
      {"elsewhere", "shell:listen", R"({"event": "wisko://state"})", std::nullopt,
       "shell:listen is not allowed in this window"},
      {"elsewhere", "shell:nothing", "{}", std::nullopt,
       "shell:nothing is not allowed in this window"},
      {"popover", "shell:nothing", "{}", std::nullopt, "command shell:nothing not found"},
      {"popover", "shell:Listen", R"({"event": "e"})", std::nullopt,
       "command shell:Listen not found"},
      // The event.
      {"popover", "shell:listen", "{}", std::nullopt,
       "invalid arguments for shell:listen: event is missing"},
      {"popover", "shell:unlisten", R"({"event": 3})", std::nullopt,
       "invalid arguments for shell:unlisten: event is missing"},
      {"popover", "shell:listen", "null", std::nullopt,
       "invalid arguments for shell:listen: event is missing"},
      // Calls without arguments take whatever comes.
      {"popover", "shell:close_window", "null", CloseWindow{}, ""},
      {"popover", "shell:start_dragging", R"({"x": 1})", StartDragging{}, ""},
      // The size: numbers from 1 to 10000, fractions cut off.
      {"popover", "shell:set_window_size", R"({"width": 360, "height": 520})",
       SetWindowSize{360, 520}, ""},
      {"popover", "shell:set_window_size", R"({"width": 1, "height": 10000})",
       SetWindowSize{1, 10000}, ""},
      {"popover", "shell:set_window_size", R"({"width": 300.9, "height": 2.5})",
       SetWindowSize{300, 2}, ""},
      {"popover", "shell:set_window_size", R"({"width": 360})", std::nullopt, size_error},
      {"popover", "shell:set_window_size", R"({"width": "360", "height": 520})", std::nullopt,
       size_error},
      {"popover", "shell:set_window_size", R"({"width": null, "height": 520})", std::nullopt,
       size_error},
      {"popover", "shell:set_window_size", "[360, 520]", std::nullopt, size_error},
      {"popover", "shell:set_window_size", R"({"width": 0.5, "height": 520})", std::nullopt,
       range_error},
      {"popover", "shell:set_window_size", R"({"width": 360, "height": 10001})", std::nullopt,
       range_error},
      {"popover", "shell:set_window_size", R"({"width": -1, "height": 520})", std::nullopt,
       range_error},
      // The file dialog: every argument may be left out or null.
      {"popover", "shell:pick_files", "{}", PickFiles{}, ""},
      {"popover", "shell:pick_files",
       R"({"multiple": null, "directory": null, "title": null, "filters": null})", PickFiles{}, ""},
      {"settings", "shell:pick_files",
       R"({"directory": true, "multiple": false, "title": "Where should the files go?"})",
       PickFiles{false, true, "Where should the files go?", {}}, ""},
      {"popover", "shell:pick_files", R"({"filters": ["png", "JPG"]})",
       PickFiles{true, false, "", {"png", "JPG"}}, ""},
      {"popover", "shell:pick_files", "null", std::nullopt, pick_error},
      {"popover", "shell:pick_files", "[]", std::nullopt, pick_error},
      {"popover", "shell:pick_files", R"({"multiple": "yes"})", std::nullopt, pick_error},
      {"popover", "shell:pick_files", R"({"directory": 1})", std::nullopt, pick_error},
      {"popover", "shell:pick_files", R"({"title": 5})", std::nullopt, pick_error},
      {"popover", "shell:pick_files", R"({"filters": "png"})", std::nullopt, pick_error},
      {"popover", "shell:pick_files", R"({"filters": ["png", 3]})", std::nullopt, pick_error},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, since the assertions below are the same lines for the
    // whole table.
    SCOPED_TRACE(std::string(c.window) + " " + c.name + " " + c.args);
    auto args = wisko_base::json::parse(c.args);
    // A row whose text is not JSON is a mistake in the table. ASSERT leaves the whole test here,
    // so later rows are not run.
    ASSERT_TRUE(args);
    auto got = read_page_call(c.window, c.name, *args);
    // A row with a call ignores its error text; a row without one must be refused with exactly
    // that text.
    if (c.call) {
      // Checked before *got is read, as an error holds no call to compare.
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *c.call);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(PageCalls, ExtensionPatternsMatchEitherCase) {
  // An ASCII letter becomes a pair with the lower case first, whatever case came in, so "JPG"
  // starts with [jJ]. Digits and dots are copied, and so are the two UTF-8 bytes of an accented
  // letter, which therefore matches in the given case alone.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"png", "*.[pP][nN][gG]"},
      {"JPG", "*.[jJ][pP][gG]"},
      {"tar.gz", "*.[tT][aA][rR].[gG][zZ]"},
      {"mp4", "*.[mM][pP]4"},
      {"", "*."},
      {"\xc3\xa9t\xc3\xa9", "*.\xc3\xa9[tT]\xc3\xa9"},
  };
  for (const auto& [extension, pattern] : cases) {
    EXPECT_EQ(extension_pattern(extension), pattern) << extension;
  }
}

TEST(PageCalls, APickAnswersNothingOnePathOrTheList) {
  // The first member is multiple and the second directory, so this asks for a single file.
  PickFiles one{false, false, "", {}};
  // The defaults allow several files, which is also what a page gets when it leaves "multiple"
  // out.
  PickFiles many{};
  // No path gives null in both modes, so a page has one value to test for and does not meet an
  // empty list.
  EXPECT_EQ(picked_answer(one, {}), Json(nullptr));
  EXPECT_EQ(picked_answer(many, {}), Json(nullptr));
  EXPECT_EQ(picked_answer(one, {"/a"}), Json("/a"));
  // The mode decides the shape and not the number of paths: one path picked in multiple mode still
  // comes as a list.
  EXPECT_EQ(picked_answer(many, {"/a"}), Json::array({"/a"}));
  EXPECT_EQ(picked_answer(many, {"/a", "/b"}), Json::array({"/a", "/b"}));
}

}  // namespace
}  // namespace wisko_desktop::shell
