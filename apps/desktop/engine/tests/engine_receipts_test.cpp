// receipts.json read and written on its own, at and over its limit of 60.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wisko_desktop/engine/receipts.hpp"

namespace wisko_desktop::engine {
namespace {

// Checks the list of received items as file text and as a list in memory. Items go through the
// writer and back through the parser, which accepts a file whole or refuses it whole, and new
// items enter through the recording call, which keeps the list newest first and short. The limit
// applies when recording and not when loading, so a longer file is cut only by the next recording.
ReceivedItem receipt(std::string path, std::uint64_t at) {
  return ReceivedItem{path, {path}, "root", "Bob", at, 10, 1};
}

TEST(Receipts, FileTextIsCompactInKeyOrder) {
  std::vector<ReceivedItem> items = {
      ReceivedItem{"/in/a", {"/in/a", "/in/b"}, "a", "Bob \"B\"", 7, 1024, 2}};
  EXPECT_EQ(receipts_to_text(items),
            R"([{"path":"/in/a","paths":["/in/a","/in/b"],"root_name":"a","from":"Bob \"B\"",)"
            R"("at":7,"bytes":1024,"files":2}])");
  // The quotes in the sender's name must survive escaping and parsing.
  auto back = parse_receipts(receipts_to_text(items));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, items);
}

TEST(Receipts, LoadRules) {
  struct Case {
    const char* name;
    std::string text;
    int size;  // -1: refused
  };
  // A missing "paths" is accepted, but a missing "from" in the second element refuses the first
  // one too. The file count 4294967296 is one more than 32 bits can hold.
  const std::vector<Case> cases = {
      {"empty_list", "[]", 0},
      {"without_paths", R"([{"path":"/a","root_name":"a","from":"B","at":1,"bytes":2,"files":3}])",
       1},
      {"element_without_from",
       R"([{"path":"/a","paths":[],"root_name":"a","from":"B","at":1,"bytes":2,"files":3},)"
       R"({"path":"/b","paths":[],"root_name":"b","at":1,"bytes":2,"files":3}])",
       -1},
      {"files_over_32_bits",
       R"([{"path":"/a","root_name":"a","from":"B","at":1,"bytes":2,"files":4294967296}])", -1},
      {"negative_bytes",
       R"([{"path":"/a","root_name":"a","from":"B","at":1,"bytes":-2,"files":3}])", -1},
      {"duplicate_key",
       R"([{"path":"/a","path":"/b","root_name":"a","from":"B","at":1,"bytes":2,"files":3}])", -1},
      {"text_after_array", "[] x", -1},
      {"object", "{}", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_receipts(c.text);
    if (c.size < 0) {
      EXPECT_FALSE(r);
    } else {
      ASSERT_TRUE(r) << r.error().chain();
      EXPECT_EQ(static_cast<int>(r->size()), c.size);
    }
  }
}

TEST(Receipts, RecordingKeepsTheNewestSixty) {
  std::vector<ReceivedItem> items;
  // Each item goes to the front, so after this loop /in/59 is first and /in/0 is last.
  for (int i = 0; i < 60; ++i) add_receipt(items, receipt("/in/" + std::to_string(i), i));
  ASSERT_EQ(items.size(), 60u);
  add_receipt(items, receipt("/in/60", 60));
  ASSERT_EQ(items.size(), 60u);
  EXPECT_EQ(items.front().path, "/in/60");
  EXPECT_EQ(items.back().path, "/in/1");  // the oldest went

  // A file of 100 written by hand loads whole; the next recording keeps 59 of them.
  std::vector<ReceivedItem> hundred;
  // Times run down from 100 to 1, which puts the newest first as in a recorded list.
  for (int i = 0; i < 100; ++i) hundred.push_back(receipt("/h/" + std::to_string(i), 100 - i));
  auto loaded = parse_receipts(receipts_to_text(hundred));
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 100u);
  add_receipt(*loaded, receipt("/new", 200));
  ASSERT_EQ(loaded->size(), 60u);
  EXPECT_EQ((*loaded)[0].path, "/new");
  EXPECT_EQ((*loaded)[1].path, "/h/0");
  // The new item takes one of the 60 places, leaving 59 for /h/0 to /h/58.
  EXPECT_EQ((*loaded)[59].path, "/h/58");
}

TEST(Receipts, SamePathTwiceKeepsTheNewerFirst) {
  std::vector<ReceivedItem> items;
  add_receipt(items, receipt("/in/a", 1));
  add_receipt(items, receipt("/in/b", 2));
  // The path identifies an item: the old entry is removed and the new one goes to the front,
  // moving /in/b to second place.
  add_receipt(items, receipt("/in/a", 3));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].path, "/in/a");
  EXPECT_EQ(items[0].at, 3u);
  EXPECT_EQ(items[1].path, "/in/b");
}

}  // namespace
}  // namespace wisko_desktop::engine
