// Percent-coding: one answer per context for each kind of text that has read differently.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "wisko_base/percent.hpp"

namespace {

namespace percent = wisko_base::percent;
using percent::FileUriError;
using namespace std::string_literals;

// What the drop reading gives: a path, or why there is none.
struct Drop {
  // Decides which branch the table test takes: with a path set, the error beside it is not
  // compared.
  std::optional<std::string> path;
  FileUriError error = FileUriError::malformed;
};
Drop path(std::string p) { return {std::move(p)}; }
const Drop kMalformed{std::nullopt, FileUriError::malformed};

// One text seen in four contexts, so a row shows where they differ: "a%2Fb" is malformed as a file
// URI, reads as "a/b" in a form, and has its percent sign escaped again when encoded, giving
// "a%252Fb".
struct Case {
  std::string text;
  // The drop reads the text itself when it is a file URI, else "file:///d/" and the text; the
  // form reads it as one value; the segment encodes it as an id; the link is the file URI of
  // the path "/d/" and the text.
  Drop drop;
  // Empty when a percent sign lacks two hex digits after it, as in "a%4" or "100%". A plus becomes
  // a space here, while the drop reading keeps it.
  std::optional<std::string> form;
  // Slashes, colons, plus signs and quotes are all escaped, so the id stays one segment.
  std::string segment;
  // Slashes and colons stay as they are, but "?", "#" and "%" are escaped, since left bare they
  // would end the path or start an escape.
  std::string link;
};

TEST(Percent, OneAnswerPerContext) {
  const std::vector<Case> cases = {
      {"file:///a%20b", path("/a b"), "file:///a b", "file%3A%2F%2F%2Fa%2520b",
       "file:///d/file:///a%2520b"},
      {"file://localhost/x", path("/x"), "file://localhost/x", "file%3A%2F%2Flocalhost%2Fx",
       "file:///d/file://localhost/x"},
      {"file://LocalHost/x", path("/x"), "file://LocalHost/x", "file%3A%2F%2FLocalHost%2Fx",
       "file:///d/file://LocalHost/x"},
      {"file://server/x",
       {std::nullopt, FileUriError::other_host},
       "file://server/x",
       "file%3A%2F%2Fserver%2Fx",
       "file:///d/file://server/x"},
      {"a%2Fb", kMalformed, "a/b", "a%252Fb", "file:///d/a%252Fb"},
      {"a%2fb", kMalformed, "a/b", "a%252fb", "file:///d/a%252fb"},
      {"a%4", kMalformed, std::nullopt, "a%254", "file:///d/a%254"},
      {"a%zz", kMalformed, std::nullopt, "a%25zz", "file:///d/a%25zz"},
      {"100%", kMalformed, std::nullopt, "100%25", "file:///d/100%25"},
      {"a?b", kMalformed, "a?b", "a%3Fb", "file:///d/a%3Fb"},
      {"a#b", kMalformed, "a#b", "a%23b", "file:///d/a%23b"},
      {"caf\xc3\xa9", path("/d/caf\xc3\xa9"), "caf\xc3\xa9", "caf%C3%A9", "file:///d/caf%C3%A9"},
      {"caf%c3%A9", path("/d/caf\xc3\xa9"), "caf\xc3\xa9", "caf%25c3%25A9",
       "file:///d/caf%25c3%25A9"},
      {"a%00b", kMalformed, "a\0b"s, "a%2500b", "file:///d/a%2500b"},
      {"a\0b"s, kMalformed, "a\0b"s, "a%00b", "file:///d/a%00b"},
      {"a+b c", path("/d/a+b c"), "a b c", "a%2Bb%20c", "file:///d/a+b%20c"},
      {"it's(1)=x,@:~", path("/d/it's(1)=x,@:~"), "it's(1)=x,@:~", "it%27s%281%29%3Dx%2C%40%3A~",
       "file:///d/it's(1)=x,@:~"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto drop =
        percent::path_from_file_uri(c.text.starts_with("file://") ? c.text : "file:///d/" + c.text);
    // ASSERT leaves the test at once, so neither the path nor the error is read from a result that
    // lacks it.
    if (c.drop.path) {
      ASSERT_TRUE(drop);
      EXPECT_EQ(*drop, *c.drop.path);
    } else {
      ASSERT_FALSE(drop);
      EXPECT_EQ(drop.error(), c.drop.error);
    }
    EXPECT_EQ(percent::form_value(c.text), c.form);
    EXPECT_EQ(percent::encode_component(c.text), c.segment);
    EXPECT_EQ(percent::file_uri("/d/" + c.text), c.link);
  }
}

TEST(Percent, FileUrisWithoutALocalPath) {
  const std::vector<std::pair<std::string, FileUriError>> cases = {
      {"", FileUriError::not_file_uri},
      {"/tmp/x", FileUriError::not_file_uri},
      {"file:/tmp/x", FileUriError::not_file_uri},
      {"FILE:///tmp/x", FileUriError::not_file_uri},
      {"https://example.com/x", FileUriError::not_file_uri},
      {"file://", FileUriError::malformed},
      {"file://localhost", FileUriError::malformed},
      {"file://?x", FileUriError::malformed},
      {"file:///tmp/a?query", FileUriError::malformed},
      {"file:///tmp/a#frag", FileUriError::malformed},
      {"file://server", FileUriError::other_host},
      {"file://localhost.example/x", FileUriError::other_host},
      {"file://server?x", FileUriError::other_host},
  };
  for (const auto& [uri, error] : cases) {
    SCOPED_TRACE(uri);
    auto got = percent::path_from_file_uri(uri);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), error);
  }
  EXPECT_EQ(percent::path_from_file_uri("file:///"), "/");
  // The host is empty here and the path starts at the third slash; doubled and trailing slashes
  // are not folded.
  EXPECT_EQ(percent::path_from_file_uri("file:////srv//x/"), "//srv//x/");
}

TEST(Percent, WhatIsWrittenReadsBackAsItWas) {
  // The texts hold what a careless writer would lose: a bare percent sign, bytes that are not
  // UTF-8, and a plus, which form_value would turn into a space had encode_component not escaped
  // it.
  for (std::string text : {"/"s, "/a b/c"s, "/100%"s, "/a#b?c"s, "/\xff\x01\x7f"s, "//x//"s,
                           "/+%2F%zz"s, "/caf\xc3\xa9"s}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(percent::path_from_file_uri(percent::file_uri(text)), text);
    EXPECT_EQ(percent::form_value(percent::encode_component(text)), text);
  }
  std::string every_byte;
  // The counter is an int because an 8-bit one would never reach 256 and the loop would not end.
  for (int b = 0; b < 256; ++b) every_byte += static_cast<char>(b);
  // The file URI pair is left out here: zero is among these bytes, and path_from_file_uri refuses
  // it.
  EXPECT_EQ(percent::form_value(percent::encode_component(every_byte)), every_byte);
  EXPECT_EQ(percent::encode_component(""), "");
}

TEST(Percent, AQueryReadAsFormData) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Order and repeated names are kept, so "code" comes twice. The empty piece in "&&" is dropped,
  // but "flag" gets an empty value and "=v" an empty name.
  EXPECT_EQ(percent::form_pairs("pending=p%2D1&code=a+b&&flag&code=%2B&=v"),
            (Pairs{{"pending", "p-1"}, {"code", "a b"}, {"flag", ""}, {"code", "+"}, {"", "v"}}));
  // Pairs are split at the first equals sign and decoded afterwards, so "%3D" ends up inside the
  // name "x=y".
  EXPECT_EQ(percent::form_pairs("k=a=b&x%3Dy=1"), (Pairs{{"k", "a=b"}, {"x=y", "1"}}));
  // An empty query is a success with no pairs, distinct from the nullopt of an unreadable one.
  EXPECT_EQ(percent::form_pairs(""), Pairs{});
  // One unreadable escape and nothing of the query is taken.
  EXPECT_EQ(percent::form_pairs("pending=p-1&code=%zz"), std::nullopt);
  // A bad escape in a name counts as much as one in a value, and the good pair before it is lost
  // too.
  EXPECT_EQ(percent::form_pairs("pending=p-1&code%4=c"), std::nullopt);
}

}  // namespace
