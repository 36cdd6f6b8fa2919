#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "wisko_base/error.hpp"
#include "wisko_base/hex.hpp"
#include "wisko_base/json.hpp"
#include "wisko_base/log.hpp"

namespace {

using wisko::Error;
using wisko::Result;

Result<int> parse_length(bool ok) {
  if (!ok) return wisko::fail("unexpected end of stream");
  return 7;
}

Result<int> read_frame(bool ok) {
  int n = WISKO_TRY_CTX(parse_length(ok), "reading frame length");
  return n + 1;
}

TEST(ErrorChain, OutermostForUsersWholeChainForLogs) {
  auto r = wisko::with_context(read_frame(false), "decoding frame");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "decoding frame");
  EXPECT_EQ(r.error().chain(), "decoding frame: reading frame length: unexpected end of stream");
  EXPECT_EQ(r.error().root_cause(), "unexpected end of stream");
  EXPECT_EQ(read_frame(true).value(), 8);
}

Result<int> offer(bool busy) {
  if (busy) return wisko::fail(Error::Kind::PeerBusy, "peer busy");
  return 1;
}

Result<int> send_offer(bool busy) {
  int n = WISKO_TRY_CTX(offer(busy), "sending");
  return n;
}

TEST(ErrorChain, KindSurvivesContext) {
  auto plain = wisko::with_context(read_frame(false), "decoding frame");
  EXPECT_EQ(plain.error().kind(), Error::Kind::Other);
  auto busy = send_offer(true);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind(), Error::Kind::PeerBusy);
  EXPECT_EQ(busy.error().chain(), "sending: peer busy");
  EXPECT_EQ(Error("x").with_kind(Error::Kind::LocalIo).context("y").kind(), Error::Kind::LocalIo);
}

TEST(LogFilter, LongestPrefixWinsAndBareLevelIsDefault) {
  using wisko::log::Level;
  auto f = wisko::log::Filter::parse(wisko::log::kDefaultFilter);
  struct Case { const char* target; Level level; } cases[] = {
      {"wisko_core::directory", Level::info},
      {"wisko_desktop_lib", Level::info},
      {"wisko_p2p", Level::warn},
      {"other", Level::warn},
  };
  for (const auto& c : cases) EXPECT_EQ(f.level_for(c.target), c.level) << c.target;

  auto g = wisko::log::Filter::parse("wisko_core=warn, wisko_core::transfer=debug ,bogus=loud");
  EXPECT_EQ(g.level_for("wisko_core::transfer::send"), Level::debug);
  EXPECT_EQ(g.level_for("wisko_core::directory"), Level::warn);
  EXPECT_EQ(g.level_for("elsewhere"), Level::error);
}

TEST(LogFacade, FilterAppliesToExistingLoggersAndSinksSeeEveryTarget) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  sink->set_pattern("%l %n: %v");
  wisko::log::add_sink(sink);
  wisko::log::Logger core("wisko_core::test");
  wisko::log::Logger p2p("wisko_p2p::test");
  wisko::log::init("wisko_core=debug,error");
  core.debug("seen {}", 1);
  p2p.warn("hidden");
  p2p.error("shown");
  wisko::log::remove_sink(sink);
  wisko::log::init(wisko::log::kDefaultFilter);
  EXPECT_EQ(out.str(), "debug wisko_core::test: seen 1\nerror wisko_p2p::test: shown\n");
}

TEST(StrictJson, RefusesWhatRecordsMustNotAccept) {
  struct Case { const char* text; const char* error; } cases[] = {
      {R"({"a":1,"a":2})", "duplicate key `a`"},
      {R"({"x":{"b":1,"b":1}})", "duplicate key `b`"},
      {"[[[[[[[[[[1]]]]]]]]]]", "JSON nested too deeply"},
      {"{\"a\":\"\xff\"}", nullptr},
      {"{", nullptr},
  };
  for (const auto& c : cases) {
    auto r = wisko::json::parse(c.text, {.max_depth = 8});
    ASSERT_FALSE(r) << c.text;
    if (c.error) {
      EXPECT_EQ(r.error().message(), c.error) << c.text;
    }
  }
  // The same key in sibling objects is fine.
  EXPECT_TRUE(wisko::json::parse(R"([{"a":1},{"a":2}])"));
}

TEST(StrictJson, KeepsKeyOrderAndChecksUnsignedRanges) {
  auto doc = wisko::json::parse(R"({"z":1,"a":-1,"m":70000,"f":1.5,"big":18446744073709551615})");
  ASSERT_TRUE(doc);
  EXPECT_EQ(wisko::json::dump(*doc), R"({"z":1,"a":-1,"m":70000,"f":1.5,"big":18446744073709551615})");
  auto f = wisko::json::Fields::of(*doc).value();
  EXPECT_EQ(f.u64("big").value(), UINT64_MAX);
  EXPECT_EQ(f.u32("m").value(), 70000u);
  EXPECT_EQ(f.u16("m").error().chain(), "field `m`: number out of range");
  EXPECT_EQ(f.u64("a").error().chain(), "field `a`: expected an unsigned number");
  EXPECT_FALSE(f.u64("f"));
  EXPECT_EQ(f.string("nope").error().message(), "missing field `nope`");
  EXPECT_EQ(f.optional_string("nope").value(), std::nullopt);
}

TEST(Hex, RoundTripsAndRefusesBadText) {
  std::vector<std::uint8_t> bytes{0x00, 0xab, 0xff};
  EXPECT_EQ(wisko::hex::encode(bytes), "00abff");
  EXPECT_EQ(wisko::hex::decode("00ABff").value(), bytes);
  EXPECT_FALSE(wisko::hex::decode("abc"));
  EXPECT_FALSE(wisko::hex::decode("zz"));
  EXPECT_FALSE((wisko::hex::decode_fixed<2>("00ab00")));
}

}  // namespace

namespace {

wisko::Status check(bool ok) {
  if (!ok) return wisko::fail("refused");
  return {};
}

wisko::Status check_twice(bool ok) {
  WISKO_TRY_CTX(check(ok), "checking");
  WISKO_TRY(check(ok));
  return {};
}

TEST(ErrorChain, PropagatesStatusWithoutValue) {
  EXPECT_TRUE(check_twice(true));
  EXPECT_EQ(check_twice(false).error().chain(), "checking: refused");
}

}  // namespace
