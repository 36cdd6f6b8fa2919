/*
 * Pins down the shared conventions for errors, logging, JSON and hex text by checking exact
 * messages and output. The error tests push failures through small helper functions to see what
 * each layer adds. The logging tests change settings that outlive a single test, so they put the
 * default filter back and end on standard output. The JSON tests go from the strict parser to
 * typed field access and then to a record declared once for reading and writing.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "wisko_base/error.hpp"
#include "wisko_base/hex.hpp"
#include "wisko_base/json.hpp"
#include "wisko_base/log.hpp"

namespace {

using wisko_base::Error;
using wisko_base::Result;

// The innermost failure of the chain; its text must come out as the root cause.
Result<int> parse_length(bool ok) {
  if (!ok) return wisko_base::fail("unexpected end of stream");
  return 7;
}

// On failure the macro returns early with the context put in front; on success it yields the
// value, so 7 becomes 8.
Result<int> read_frame(bool ok) {
  int n = WISKO_TRY_CTX(parse_length(ok), "reading frame length");
  return n + 1;
}

TEST(ErrorChain, OutermostForUsersWholeChainForLogs) {
  // Adds a third layer, so message, chain and root cause each have something different to show.
  auto r = wisko_base::with_context(read_frame(false), "decoding frame");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "decoding frame");
  EXPECT_EQ(r.error().chain(), "decoding frame: reading frame length: unexpected end of stream");
  EXPECT_EQ(r.error().root_cause(), "unexpected end of stream");
  EXPECT_EQ(read_frame(true).value(), 8);
}

Result<int> offer(bool busy) {
  if (busy) return wisko_base::fail(Error::Kind::PeerBusy, "peer busy");
  return 1;
}

// Adds context to an error that carries a kind, which callers must still be able to test after the
// wrapping.
Result<int> send_offer(bool busy) {
  int n = WISKO_TRY_CTX(offer(busy), "sending");
  return n;
}

TEST(ErrorChain, KindSurvivesContext) {
  auto plain = wisko_base::with_context(read_frame(false), "decoding frame");
  // An error made without a kind reports Other, however many layers wrap it.
  EXPECT_EQ(plain.error().kind(), Error::Kind::Other);
  auto busy = send_offer(true);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind(), Error::Kind::PeerBusy);
  EXPECT_EQ(busy.error().chain(), "sending: peer busy");
  // The kind is set before the context is added, so this shows that context carries it over.
  EXPECT_EQ(Error("x").with_kind(Error::Kind::LocalIo).context("y").kind(), Error::Kind::LocalIo);
}

TEST(LogFilter, LongestPrefixWinsAndBareLevelIsDefault) {
  using wisko_base::log::Level;
  auto f = *wisko_base::log::Filter::parse(wisko_base::log::kDefaultFilter);
  struct Case {
    const char* target;
    Level level;
  } cases[] = {
      {"wisko_core::directory", Level::info},
      {"wisko_desktop_lib", Level::info},
      {"wisko_p2p", Level::warn},
      {"other", Level::warn},
  };
  // The first two targets get info through rules for their prefixes; the others fall back to the
  // default level, warn.
  for (const auto& c : cases) EXPECT_EQ(f.level_for(c.target), c.level) << c.target;

  // Spaces around an item and empty items between commas are tolerated. Both rules match
  // wisko_core::transfer::send, and the longer one decides, giving debug.
  auto g = *wisko_base::log::Filter::parse("wisko_core=warn, wisko_core::transfer=debug ,,");
  EXPECT_EQ(g.level_for("wisko_core::transfer::send"), Level::debug);
  EXPECT_EQ(g.level_for("wisko_core::directory"), Level::warn);
  // With no bare level in the text, a target that matches no rule gets error.
  EXPECT_EQ(g.level_for("elsewhere"), Level::error);
  // A target without a level means debug, and a bare level sets the default, so signin, which the
  // engine rule does not cover, gets info.
  auto h = *wisko_base::log::Filter::parse("wisko_desktop_lib::engine,info");
  EXPECT_EQ(h.level_for("wisko_desktop_lib::engine"), Level::debug);
  EXPECT_EQ(h.level_for("wisko_desktop_lib::signin"), Level::info);
}

// A filter that does not parse gives the default filter as a whole, never rules made of its
// words; from WISKO_LOG as from the program's own text.
TEST(LogFacade, AFilterThatDoesNotParseGivesTheDefault) {
  using wisko_base::log::Level;
  // Each text breaks the grammar in its own way. The last two hold no rule at all, unlike the
  // stray commas accepted beside real rules in the test above.
  const char* unparsable[] = {
      "wisko_core=warn,bogus=loud",  // one bad level spoils the whole
      "verbose please",
      "wisko_desktop=debug;warn",
      "=debug",
      "wisko core=debug",
      "wisko_desktop:engine=debug",
      "wisko_core::=info",
      ",",
      "   ",
  };
  for (const char* text : unparsable) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(wisko_base::log::Filter::parse(text));
    for (bool from_env : {false, true}) {
      wisko_base::log::Logger desktop("wisko_desktop_lib::engine");
      wisko_base::log::Logger p2p("wisko_p2p::endpoint");
      // Starts from a filter that lets debug through. If a bad text merely left the old filter in
      // place, the check that debug is disabled would fail.
      wisko_base::log::init("debug");
      if (from_env) {
        ::setenv("WISKO_LOG", text, 1);
        // The variable is needed only during this call and is removed right after, so it can't
        // reach later tests.
        wisko_base::log::init_from_env();
        ::unsetenv("WISKO_LOG");
      } else {
        wisko_base::log::init(text);
      }
      // These four checks mark the default filter from both sides: info but not debug for the
      // desktop target, warn but not info for the other.
      EXPECT_TRUE(desktop.enabled(Level::info));
      EXPECT_FALSE(desktop.enabled(Level::debug));
      EXPECT_TRUE(p2p.enabled(Level::warn));
      EXPECT_FALSE(p2p.enabled(Level::info));
    }
  }
  wisko_base::log::init(wisko_base::log::kDefaultFilter);
}

// Log lines go to standard output unless a program sends them to standard error.
TEST(LogFacade, LinesGoToStandardOutput) {
  struct Case {
    // Empty means set_destination is not called, so the case sees the destination a program starts
    // with.
    std::optional<wisko_base::log::Destination> set;
    int fd;
  };
  // The order matters because the destination persists: the unset case must run before any other
  // sets it, and the last one leaves standard output in force for later tests.
  const Case cases[] = {{std::nullopt, 1},
                        {wisko_base::log::Destination::standard_error, 2},
                        {wisko_base::log::Destination::standard_output, 1}};
  wisko_base::log::Logger log("wisko_desktop_lib::test");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fd);
    if (c.set) wisko_base::log::set_destination(*c.set);
    std::FILE* captured = std::tmpfile();
    ASSERT_TRUE(captured);
    // Empties the buffers while the descriptors still point to their old targets, so earlier
    // output doesn't end up in the captured file.
    std::fflush(stdout);
    std::fflush(stderr);
    // Copies of both descriptors are kept so that the real streams can be put back after the line
    // is written.
    int saved_out = ::dup(1), saved_err = ::dup(2);
    // The stream not under test goes to the null device, so a line sent to the wrong one is lost
    // and the search below fails.
    int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(c.fd == 1 ? ::fileno(captured) : null_fd, 1);
    ::dup2(c.fd == 2 ? ::fileno(captured) : null_fd, 2);
    log.warn("a line for fd {}", c.fd);
    // Flushes again before the descriptors are restored; otherwise a buffered line would go to the
    // real stream instead of the file.
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(saved_out, 1);
    ::dup2(saved_err, 2);
    ::close(saved_out);
    ::close(saved_err);
    ::close(null_fd);
    // The duplicated descriptor shares its file position with captured, which now stands at the
    // end of what was written.
    std::rewind(captured);
    char buf[512] = {};
    std::size_t n = std::fread(buf, 1, sizeof buf - 1, captured);
    std::fclose(captured);
    std::string text(buf, n);
    // Looks for a part of the line only, since what comes before the level is not fixed here.
    EXPECT_NE(text.find(" warning wisko_desktop_lib::test: a line for fd " + std::to_string(c.fd)),
              std::string::npos)
        << text;
  }
}

TEST(LogFacade, FilterAppliesToExistingLoggersAndSinksSeeEveryTarget) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  // Level, logger name and message only, with no time, so the output can be compared exactly.
  sink->set_pattern("%l %n: %v");
  wisko_base::log::add_sink(sink);
  wisko_base::log::Logger core("wisko_core::test");
  wisko_base::log::Logger p2p("wisko_p2p::test");
  // Set after both loggers exist, so the test fails if a logger keeps the filter it was created
  // under.
  wisko_base::log::init("wisko_core=debug,error");
  core.debug("seen {}", 1);
  // The bare error level applies to this target, and warn lies below it.
  p2p.warn("hidden");
  p2p.error("shown");
  // The sink writes into the local stream out, so it must be taken off before that stream is
  // destroyed.
  wisko_base::log::remove_sink(sink);
  wisko_base::log::init(wisko_base::log::kDefaultFilter);
  // Comparing the whole text also proves that the hidden line never reached the sink.
  EXPECT_EQ(out.str(), "debug wisko_core::test: seen 1\nerror wisko_p2p::test: shown\n");
}

TEST(StrictJson, RefusesWhatRecordsMustNotAccept) {
  struct Case {
    const char* text;
    // Null means that only the refusal counts and the wording is left open, as for the byte 0xff,
    // which is not valid UTF-8, and the unclosed brace.
    const char* error;
  } cases[] = {
      {R"({"a":1,"a":2})", "duplicate key `a`"},
      {R"({"x":{"b":1,"b":1}})", "duplicate key `b`"},
      {"[[[[[[[[[[1]]]]]]]]]]", "JSON nested too deeply"},
      {"{\"a\":\"\xff\"}", nullptr},
      {"{", nullptr},
  };
  for (const auto& c : cases) {
    // The limit of 8 is what the nested arrays exceed.
    auto r = wisko_base::json::parse(c.text, {.max_depth = 8});
    ASSERT_FALSE(r) << c.text;
    if (c.error) {
      EXPECT_EQ(r.error().message(), c.error) << c.text;
    }
  }
  // The same key in sibling objects is fine.
  EXPECT_TRUE(wisko_base::json::parse(R"([{"a":1},{"a":2}])"));
}

// The keys are out of alphabetical order on purpose, so a parser that sorts them would fail the
// comparison. The big number is the largest 64-bit unsigned value, which a signed or floating type
// could not keep exactly.
TEST(StrictJson, KeepsKeyOrderAndChecksUnsignedRanges) {
  auto doc =
      wisko_base::json::parse(R"({"z":1,"a":-1,"m":70000,"f":1.5,"big":18446744073709551615})");
  ASSERT_TRUE(doc);
  EXPECT_EQ(wisko_base::json::dump(*doc),
            R"({"z":1,"a":-1,"m":70000,"f":1.5,"big":18446744073709551615})");
  auto f = wisko_base::json::Fields::of(*doc).value();
  EXPECT_EQ(f.u64("big").value(), UINT64_MAX);
  EXPECT_EQ(f.u32("m").value(), 70000u);
  // 70000 fits 32 bits but exceeds 65535. The error is a range error, distinct from the type error
  // that -1 gives below.
  EXPECT_EQ(f.u16("m").error().chain(), "field `m`: number out of range");
  EXPECT_EQ(f.u64("a").error().chain(), "field `a`: expected an unsigned number");
  EXPECT_FALSE(f.u64("f"));
  // A missing field is named in the message itself, while a bad value has the field name added as
  // context around it.
  EXPECT_EQ(f.string("nope").error().message(), "missing field `nope`");
  // An absent optional field is a success holding nothing, not an error.
  EXPECT_EQ(f.optional_string("nope").value(), std::nullopt);
}

// A record of each kind of field, declared once for both directions.
struct Sample {
  std::string name;
  std::uint16_t port = 0;
  std::optional<std::string> note;
  bool on = true;
  std::vector<std::uint32_t> sizes;
  std::string code;  // written in capitals, read back in lower case

  // Eight bytes still pass; the nine of "abcdefghi" in the reading test are refused.
  static wisko_base::Status short_name(const std::string& v) {
    if (v.size() > 8) return wisko_base::fail("name too long");
    return {};
  }
};
// Replaces the usual conversion for one field: write and read must undo each other for lower-case
// text, while capitals in memory would not survive the round trip.
struct CapitalText {
  static wisko_base::json::Json write(const std::string& v) {
    std::string out = v;
    // The cast matters because toupper is undefined for negative values other than EOF, which a
    // plain char may hold.
    for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
  }
  static Result<std::string> read(const wisko_base::json::Json& v) {
    // A value that is not a string returns its error from here, before any letter is changed.
    auto text = WISKO_TRY(wisko_base::json::as_string(v));
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  }
};
// The order of this list decides both the order of written keys and which bad field is reported
// first. Fields marked defaulted may be absent, and so may the optional note; name and port are
// required.
constexpr auto kSample = wisko_base::json::record<Sample>(
    "Sample", wisko_base::json::field("name", &Sample::name).check(&Sample::short_name),
    wisko_base::json::field("port", &Sample::port), wisko_base::json::field("note", &Sample::note),
    wisko_base::json::field("on", &Sample::on).defaulted(),
    wisko_base::json::field("sizes", &Sample::sizes).defaulted(),
    wisko_base::json::field<CapitalText>("code", &Sample::code).defaulted());

TEST(JsonRecord, WritesInDeclaredOrderAndReadsBack) {
  // The values follow the member order of Sample, so reordering its members would break this line.
  Sample s{"n", 80, std::nullopt, false, {1, 2}, "ab"};
  auto text = wisko_base::json::dump(kSample.write(s));
  // An empty optional is written as null rather than left out, and the code passes through
  // CapitalText, so "ab" comes out as "AB".
  EXPECT_EQ(text, R"({"name":"n","port":80,"note":null,"on":false,"sizes":[1,2],"code":"AB"})");
  auto back = kSample.read(wisko_base::json::parse(text).value()).value();
  // Sample has no comparison of its own, so the record read back is written again and the texts
  // are compared.
  EXPECT_EQ(wisko_base::json::dump(kSample.write(back)), text);
}

// Defaulted fields may be absent but not null, whereas null is a valid way to leave an optional
// empty. Element positions count from 0, so the -1 in [1,-1] is element 1. With both port and name
// wrong, name is reported because it is declared first, although port comes first in the text.
TEST(JsonRecord, ReadingRules) {
  struct Case {
    const char* what;
    const char* text;
    const char* chain;  // the error, or nullptr for a record that reads
  } cases[] = {
      {"keys in any order, unknown keys skipped", R"({"x":[{}],"port":1,"name":"a"})", nullptr},
      {"optional null reads empty", R"({"name":"a","port":1,"note":null})", nullptr},
      {"required missing", R"({"port":1})", "missing field `name`"},
      {"required null", R"({"name":null,"port":1})", "field `name`: expected a string"},
      {"out of range", R"({"name":"a","port":65536})", "field `port`: number out of range"},
      {"defaulted null", R"({"name":"a","port":1,"on":null})", "field `on`: expected a boolean"},
      {"bad element", R"({"name":"a","port":1,"sizes":[1,-1]})",
       "field `sizes`: element 1: expected an unsigned number"},
      {"refused by the check", R"({"name":"abcdefghi","port":1})", "field `name`: name too long"},
      {"first failing field in list order", R"({"port":-1,"name":7})",
       "field `name`: expected a string"},
      {"not an object", "[]", "expected struct Sample"},
  };
  for (const auto& c : cases) {
    auto r = kSample.read(wisko_base::json::parse(c.text).value());
    if (c.chain) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().chain(), c.chain) << c.what;
    } else {
      EXPECT_TRUE(r) << c.what << ": " << (r ? "" : r.error().chain());
    }
  }

  // Absent defaulted fields keep the values the read started from; present ones replace them.
  Sample start;
  // Chosen to differ from what a fresh Sample holds, where on is true, so the result shows that
  // the read began from start.
  start.on = false;
  start.code = "zz";
  auto r =
      kSample.read(wisko_base::json::parse(R"({"name":"a","port":2,"code":"Q"})").value(), start)
          .value();
  EXPECT_FALSE(r.on);
  // The "Q" in the text replaces "zz" and is lowered by CapitalText on the way in.
  EXPECT_EQ(r.code, "q");
  EXPECT_TRUE(r.sizes.empty());
  EXPECT_FALSE(r.note);
}

// Encoding gives lower case, while decoding takes either case. An odd number of digits and letters
// outside the hexadecimal range are refused.
TEST(Hex, RoundTripsAndRefusesBadText) {
  std::vector<std::uint8_t> bytes{0x00, 0xab, 0xff};
  EXPECT_EQ(wisko_base::hex::encode(bytes), "00abff");
  EXPECT_EQ(wisko_base::hex::decode("00ABff").value(), bytes);
  EXPECT_FALSE(wisko_base::hex::decode("abc"));
  EXPECT_FALSE(wisko_base::hex::decode("zz"));
  // Three bytes do not fit a fixed size of two, and the extra one is an error rather than being
  // dropped.
  EXPECT_FALSE((wisko_base::hex::decode_fixed<2>("00ab00")));
}

}  // namespace

namespace {

// A Status carries no value, so returning {} means success.
wisko_base::Status check(bool ok) {
  if (!ok) return wisko_base::fail("refused");
  return {};
}

// Uses both macros as plain statements, with nothing to unwrap. The second is reached only when
// the first check passes.
wisko_base::Status check_twice(bool ok) {
  WISKO_TRY_CTX(check(ok), "checking");
  WISKO_TRY(check(ok));
  return {};
}

TEST(ErrorChain, PropagatesStatusWithoutValue) {
  EXPECT_TRUE(check_twice(true));
  // The failure leaves at the first macro, which is why "checking" appears in the chain.
  EXPECT_EQ(check_twice(false).error().chain(), "checking: refused");
}

}  // namespace
