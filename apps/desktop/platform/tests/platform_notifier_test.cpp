// Notifications against a real notification server: python3-dbusmock's notification template on
// the private bus of dbus-run-session, looked at through the mock's record of its calls.

#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process/child_process.hpp"
#include "secret_service_session.hpp"
#include "wisko_base/log.hpp"
#include "wisko_desktop/platform/notifier.hpp"

namespace wisko_desktop::platform {
namespace {

using ::testing::HasSubstr;
using wisko_base::json::Json;
using namespace std::chrono_literals;

// Debian's own interpreter, which has the python3-dbusmock package.
constexpr const char* kPython = "/usr/bin/python3";

// Text that already looks escaped is escaped again: "&amp;" becomes "&amp;amp;", so the reader
// sees exactly what was sent. Characters outside ASCII pass through unchanged.
TEST(EscapeMarkup, WritesTheMarkupCharactersAsEntities) {
  struct Case {
    std::string_view in, out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"plain text", "plain text"},
      {"<b>Bob</b>", "&lt;b&gt;Bob&lt;/b&gt;"},
      {"Tom & Jerry", "Tom &amp; Jerry"},
      {"&amp;", "&amp;amp;"},
      {R"(<a href="x">it's</a>)", "&lt;a href=&quot;x&quot;&gt;it&apos;s&lt;/a&gt;"},
      {"photos — 2 MB · ok…", "photos — 2 MB · ok…"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_markup(c.in), c.out) << c.in;
}

// Bodies carry names, file names and notes from other people, of any length.
TEST(CapBody, KeepsShortBodiesAndCutsLongOnesBetweenCharacters) {
  const std::string a500(500, 'a');
  // 250 characters but 500 bytes, which tells a limit in characters from one in bytes.
  const std::string e250 = [] {
    std::string s;
    for (int i = 0; i < 250; ++i) s += "é";
    return s;
  }();
  struct Case {
    const char* name;
    std::string in, out;
  };
  // The limit is 500 characters and the ellipsis counts as one of them, so a longer text keeps
  // 499. For the two-byte case that is 250 + 249 characters, and 249 of them are the 498 bytes
  // taken by substr(). For the four-byte case it is 498 letters and one whole emoji.
  const Case cases[] = {
      {"empty", "", ""},
      {"short", "Ann wants to send you x (2 MB) — tap to accept",
       "Ann wants to send you x (2 MB) — tap to accept"},
      {"exactly the limit", a500, a500},
      {"one past", a500 + "b", std::string(499, 'a') + "…"},
      {"far past", std::string(100'000, 'x'), std::string(499, 'x') + "…"},
      {"two-byte characters", e250 + e250 + "é", e250 + e250.substr(0, 498) + "…"},
      {"a four-byte character at the cut", std::string(498, 'a') + "😀😀x",
       std::string(498, 'a') + "😀…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cap_body(c.in), c.out);
  }
  // The same rule with a limit of 4: three letters and the ellipsis.
  EXPECT_EQ(cap_body("abcdef", 4), "abc…");
}

// What the notifier logs.
class LogCapture {
 public:
  // The sink writes into text_ through a reference, so text_ is declared first: it is built before
  // the sink and destroyed after it.
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(text_)) {
    wisko_base::log::add_sink(sink_);
  }
  // Without this the logger would go on writing to a stream that no longer exists.
  ~LogCapture() { wisko_base::log::remove_sink(sink_); }
  int count(std::string_view what) const {
    std::string all = text_.str();
    int n = 0;
    // The search moves on by one character after a hit, and a text that does not occur gives 0.
    for (auto at = all.find(what); at != std::string::npos; at = all.find(what, at + 1)) ++n;
    return n;
  }

 private:
  std::ostringstream text_;
  spdlog::sink_ptr sink_;
};

// Gives back one reference. A VariantPtr must therefore own the reference it is built from;
// unique_ptr does not call this for null.
struct VariantFree {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantFree>;

// Connects on first use and keeps the connection for the life of the process. The bus address
// comes from the environment, so the callers belong in the test that runs under dbus-run-session.
GDBusConnection* session_bus() {
  static GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  return bus;
}

// Waits up to 5 s for the reply. A D-Bus error is recorded as a test failure and gives a null
// result, which callers that read the reply have to check. Freshly built args are taken over by
// the call and need no release here.
VariantPtr call(const char* dest, const char* path, const char* iface, const char* method,
                GVariant* args) {
  GError* error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(session_bus(), dest, path, iface, method, args, nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (error) {
    ADD_FAILURE() << method << ": " << error->message;
    g_error_free(error);
  }
  return VariantPtr(reply);
}

// Asks the bus itself who owns the name. A call to the missing server would be an error, and
// call() would record it as a test failure while the test is still waiting.
bool server_up() {
  auto reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                    "NameHasOwner", g_variant_new("(s)", "org.freedesktop.Notifications"));
  // g_variant_get() stores a gboolean, which is an int, so a C++ bool would be too small here.
  gboolean up = FALSE;
  if (reply) g_variant_get(reply.get(), "(b)", &up);
  return up;
}

// One Notify call as the mock server received it.
struct NotifyCall {
  // The id of the notification to replace, where 0 asks for a new one.
  std::uint32_t replaces_id = 0;
  std::string summary, body;
  // Keys and labels in turn, so one action takes two entries.
  std::vector<std::string> actions;
};

std::vector<NotifyCall> notify_calls() {
  auto reply = call("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                    "org.freedesktop.DBus.Mock", "GetMethodCalls", g_variant_new("(s)", "Notify"));
  std::vector<NotifyCall> out;
  if (!reply) return out;
  // The reply is a tuple whose single member is the array of calls. g_variant_get_child_value()
  // returns a reference of its own, which is why calls, entry and args are released below.
  GVariant* calls = g_variant_get_child_value(reply.get(), 0);
  for (gsize i = 0; i < g_variant_n_children(calls); ++i) {
    GVariant* entry = g_variant_get_child_value(calls, i);  // (tav)
    GVariant* args = g_variant_get_child_value(entry, 1);
    // Each argument arrives wrapped in a variant. The inner value gets its own reference, so the
    // box can go at once while the caller keeps the result.
    auto arg = [&](gsize k) {
      GVariant* boxed = g_variant_get_child_value(args, k);
      GVariant* inner = g_variant_get_variant(boxed);
      g_variant_unref(boxed);
      return VariantPtr(inner);
    };
    NotifyCall c;
    // The indexes follow the arguments of Notify: 1 is replaces_id, 3 the summary, 4 the body and
    // 5 the actions. The temporary pointer lives to the end of the statement, long enough for the
    // string to be copied.
    c.replaces_id = g_variant_get_uint32(arg(1).get());
    c.summary = g_variant_get_string(arg(3).get(), nullptr);
    c.body = g_variant_get_string(arg(4).get(), nullptr);
    auto actions = arg(5);
    for (gsize a = 0; a < g_variant_n_children(actions.get()); ++a) {
      GVariant* s = g_variant_get_child_value(actions.get(), a);
      c.actions.emplace_back(g_variant_get_string(s, nullptr));
      g_variant_unref(s);
    }
    out.push_back(std::move(c));
    g_variant_unref(args);
    g_variant_unref(entry);
  }
  g_variant_unref(calls);
  return out;
}

void emit_action_invoked(std::uint32_t id, const char* action) {
  // ActionInvoked carries the id and the action key, signature "us". The mock wants them as an
  // array of variants, and g_variant_new() uses up the builder, so it is not cleared here.
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("av"));
  g_variant_builder_add(&args, "v", g_variant_new_uint32(id));
  g_variant_builder_add(&args, "v", g_variant_new_string(action));
  call("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
       "org.freedesktop.DBus.Mock", "EmitSignal",
       g_variant_new("(sssav)", "org.freedesktop.Notifications", "ActionInvoked", "us", &args));
}

// The mock server, a child of this process that dies with it.
pid_t start_mock_server() {
  return wisko_test::spawn_child(
      {kPython, "-m", "dbusmock", "--template", "notification_daemon"}, {},
      {wisko_test::kInherit, wisko_test::kDevNull, wisko_test::kDevNull});
}

// Runs inside `dbus-run-session` (the test below starts it): the session bus is the private one.
TEST(NotifierOnABus, DISABLED_InAChild) {
  // The DISABLED_ prefix keeps this out of a normal run, where the session bus could be the user's
  // own. The capture starts before the notifier exists, so early log lines are counted as well.
  LogCapture log;
  std::vector<Json> clicks;
  auto notifier = Notifier::create([&](const Json& data) { clicks.push_back(data); });

  // No server yet: a failure, and one warning however often it is tried.
  ASSERT_FALSE(server_up());
  auto none = notifier->show({"Wisko", "nobody listens", std::nullopt, std::nullopt});
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().message(), HasSubstr("showing a notification: "));
  EXPECT_FALSE(notifier->show({"Wisko", "still nobody", std::nullopt, std::nullopt}));
  EXPECT_EQ(log.count("notifications cannot be shown"), 1);

  // The notifier that has just failed twice is kept: it has to work as soon as a server appears,
  // without being created again.
  pid_t server = start_mock_server();
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!server_up()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the mock server did not come up";
    std::this_thread::sleep_for(20ms);
  }

  // Names and file names from other people, shown as written (the mock reads markup).
  const DesktopNotification first{"Incoming <b>files</b>",
                                  "<a href=\"x\">Bob</a> & co wants to send you <i>a</i>.pdf", 42,
                                  std::nullopt};
  ASSERT_TRUE(notifier->show(first));
  // It shares the id 42 with the first one, so the notifier must remember the number the server
  // gave for that id and send it along.
  const DesktopNotification second{"Received", "a.pdf from Bob & co", 42, std::nullopt};
  ASSERT_TRUE(notifier->show(second));
  const Json data =
      Json::parse(R"({"wisko":{"from_device":"ab12","kind":"approval","transfer_id":"0011"}})");
  // The replacement kept the server's id 1, so this one gets 2, the number used for the clicks
  // below. Its data is what makes it clickable.
  ASSERT_TRUE(notifier->show({"Incoming files", "Ann wants to send you x", 7, data}));
  ASSERT_TRUE(notifier->show({"Signed in", "plain", std::nullopt, std::nullopt}));
  ASSERT_TRUE(notifier->show({"Wisko", std::string(5000, 'n'), std::nullopt, std::nullopt}));

  auto calls = notify_calls();
  // The two attempts made before the server was up reached nobody, so just the five later ones are
  // recorded.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[4].body, std::string(499, 'n') + "…");
  EXPECT_EQ(calls[0].replaces_id, 0u) << "a new one";
  EXPECT_EQ(calls[0].summary, "Incoming &lt;b&gt;files&lt;/b&gt;");
  EXPECT_EQ(calls[0].body,
            "&lt;a href=&quot;x&quot;&gt;Bob&lt;/a&gt; &amp; co wants to send you "
            "&lt;i&gt;a&lt;/i&gt;.pdf");
  EXPECT_TRUE(calls[0].actions.empty());
  EXPECT_EQ(calls[1].replaces_id, 1u) << "the same id replaces the first, by the server's id";
  EXPECT_EQ(calls[1].body, "a.pdf from Bob &amp; co");
  EXPECT_EQ(calls[2].replaces_id, 0u) << "another id is another notification";
  // "default" is the key that comes back with a click, and "Open" is the label shown to the user.
  EXPECT_EQ(calls[2].actions, (std::vector<std::string>{"default", "Open"}));
  EXPECT_EQ(calls[3].replaces_id, 0u);
  EXPECT_TRUE(calls[3].actions.empty());

  // Clicks: only the default action of the clickable one reaches the handler, with its data.
  emit_action_invoked(1, "default");  // not clickable
  emit_action_invoked(2, "reply");    // no such action
  emit_action_invoked(2, "default");
  deadline = std::chrono::steady_clock::now() + 10s;
  // The click signal is delivered when the default main context is iterated, so the handler runs
  // in this thread and clicks needs no lock. FALSE keeps the iteration from blocking, which lets
  // the loop check its deadline.
  while (clicks.empty() && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(5ms);
  }
  // Signals arrive in order: anything from the first two would be here by now.
  for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE);
  ASSERT_EQ(clicks.size(), 1u);
  EXPECT_EQ(clicks[0], data);

  wisko_test::stop_child(server);
}

TEST(NotifierOnABus, ShowsReplacesAndReportsClicksOnARealServer) {
  std::vector<std::string> missing;
  for (const char* tool : {"/usr/bin/dbus-run-session", "/usr/bin/dbus-daemon"}) {
    if (::access(tool, X_OK) != 0) missing.push_back(tool);
  }
  if (!missing.empty()) GTEST_SKIP() << "not installed: " << missing[0];
  // Importing the module tests whether it is installed for this very interpreter. A missing tool
  // or package skips the test and does not fail it.
  auto mock = testing::run_command({kPython, "-c", "import dbusmock"}, "", 30000);
  if (!mock || mock->exit_status != 0) {
    GTEST_SKIP() << "python3-dbusmock is not installed (scripts/install-deps adds it)";
  }
  // The link leads to the running test program, which is started again as the child whatever
  // folder it was called from.
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // The filter names one test exactly, so the child does not start this test again. The 90 s leave
  // room for the waits of 20 s and 10 s inside.
  auto run =
      testing::run_command({"dbus-run-session", "--", self, "--gtest_also_run_disabled_tests",
                            "--gtest_filter=NotifierOnABus.DISABLED_InAChild"},
                           "", 90000);
  ASSERT_TRUE(run) << run.error().chain();
  EXPECT_EQ(run->exit_status, 0) << run->output;
  // A filter that matches no test also ends with status 0, so the output has to show that one test
  // really ran and was not skipped.
  EXPECT_THAT(run->output, HasSubstr("[  PASSED  ] 1 test")) << run->output;
}

}  // namespace
}  // namespace wisko_desktop::platform
