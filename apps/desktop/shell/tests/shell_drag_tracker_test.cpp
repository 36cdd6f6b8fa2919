// The drag records a page gets from the GTK drag signals, and the paths of dragged files.
#include <gtest/gtest.h>

#include "wisko_desktop/shell/drag_tracker.hpp"

namespace wisko_desktop::shell {
namespace {

TEST(DragTracker, LeaveBeforeDropGivesOnlyTheDrop) {
  DragTracker d;
  EXPECT_EQ(d.motion(10, 20), (Json{{"type", "enter"}, {"x", 10}, {"y", 20}}));
  EXPECT_EQ(d.motion(11, 21), (Json{{"type", "over"}, {"x", 11}, {"y", 21}}));
  d.set_paths({"/home/u/a b.txt"});
  EXPECT_TRUE(d.leave());  // GTK's leave just before the drop
  auto drop = d.drop(12, 22);
  EXPECT_EQ(drop, (Json{{"type", "drop"}, {"x", 12}, {"y", 22}, {"paths", {"/home/u/a b.txt"}}}));
  EXPECT_FALSE(d.flush_leave().has_value());
  // The next drag starts with an enter again.
  EXPECT_EQ(d.motion(1, 1)["type"], "enter");
  EXPECT_TRUE(d.leave());
  EXPECT_EQ(d.flush_leave(), (Json{{"type", "leave"}}));
  EXPECT_FALSE(d.flush_leave().has_value());
  EXPECT_FALSE(d.leave());  // no drag to leave
}

TEST(DragTracker, AMotionAfterALeaveCancelsIt) {
  DragTracker d;
  d.motion(1, 1);
  d.leave();
  EXPECT_EQ(d.motion(2, 2)["type"], "over");
  EXPECT_FALSE(d.flush_leave().has_value());
}

TEST(UriList, LocalPathsOfFileUris) {
  auto paths = paths_from_uris({"file:///home/u/a%20b.txt", "file://localhost/tmp/x",
                                "https://example.com/y", "file:///bad%2", "file:///nul%00x",
                                "file:///caf%C3%A9", "file://LocalHost/tmp/y", "file://server/z",
                                "file:///a%2Fb", "file:///a?b", "file:///a#b"});
  EXPECT_EQ(paths, (std::vector<std::string>{"/home/u/a b.txt", "/tmp/x", "/café", "/tmp/y"}));
}

}  // namespace
}  // namespace wisko_desktop::shell
