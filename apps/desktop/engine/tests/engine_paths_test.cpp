// Paths the user interface hands over.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "wisko_desktop/engine/paths.hpp"

namespace wisko_desktop::engine {
namespace {

TEST(NormalizePath, Table) {
  struct Case {
    const char* text;
    std::optional<std::string> path;
  };
  const std::vector<Case> cases = {
      {"file:///home/ann/My%20File.txt", "/home/ann/My File.txt"},
      {"file://LOCALHOST/tmp/x", "/tmp/x"},
      {"file://server/share/a", "file://server/share/a"},
      // Local file URLs that could name another file than the one meant are not read at all.
      {"file://localhost/tmp/a%2Fb", std::nullopt},
      {"file:///tmp/100%", std::nullopt},
      {"file:///tmp/a%zz", std::nullopt},
      {"file:///tmp/a?query#frag", std::nullopt},
      {"file:///tmp/a#frag", std::nullopt},
      {"/home/ann/plain%20name", "/home/ann/plain%20name"},
      {"relative/path", "relative/path"},
      {"", ""},
      {"file:///", "/"},
      {"file://", std::nullopt},
      {"file://localhost", std::nullopt},
      {"file:///tmp/a%00b", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = normalize_path(c.text);
    if (!c.path) {
      EXPECT_FALSE(p);
    } else {
      ASSERT_TRUE(p);
      EXPECT_EQ(p->string(), *c.path);
    }
  }
  EXPECT_FALSE(normalize_path(std::string_view("/tmp/a\0b", 8)));
}

}  // namespace
}  // namespace wisko_desktop::engine
