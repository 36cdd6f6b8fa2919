// The engine's update check over the real Linux updater: a feed on loopback, packages signed by
// the minisign tool. A refused package leaves the version downloaded before ready to install.

#include <gtest/gtest.h>

#include "../../engine/tests/engine_fixture.hpp"
#include "fake_directory/fake_directory.hpp"
#include "fake_directory/run_task.hpp"
#include "files/files.hpp"
#include "minisign_tool.hpp"
#include "wisko_desktop/updater/linux_updater.hpp"

namespace wisko_desktop::updater {
namespace {

namespace fs = std::filesystem;
using wisko_base::json::Json;
using wisko_desktop::engine::testing::EngineFixture;
using wisko_desktop::engine::testing::RecordingShell;
using wisko_test::Reply;

// The feed template in SetUp() must expand to this path. The target is not set there, so its
// default has to supply the "linux" part.
constexpr std::string_view kFeedPath = "/downloads/update/linux-x86_64.json";
constexpr std::string_view kPackagePath = "/pkg/wisko";

// The recording shell with the real updater in place of the fake.
class UpdaterShell : public RecordingShell {
 public:
  using RecordingShell::RecordingShell;
  Result<std::shared_ptr<engine::Updater>> updater() override {
    return std::static_pointer_cast<engine::Updater>(real);
  }
  std::shared_ptr<LinuxUpdater> real;
};

std::string package_for(std::string_view version) {
  // The text differs by version, so comparing file contents tells which version is in place.
  return "#!/bin/sh\necho wisko " + std::string(version) + "\n";
}

class EngineWithUpdaterTest : public EngineFixture {
 protected:
  void SetUp() override {
    // A skip returns from SetUp() and the test body does not run, so the members left unset are
    // not used.
    if (!testing::minisign_available()) GTEST_SKIP() << "the minisign command is not installed";
    auto key = testing::make_signing_key(keys_.path(), "release");
    auto other = testing::make_signing_key(keys_.path(), "other");
    ASSERT_TRUE(key && other);
    key_ = *key;
    other_ = *other;
    fake_ = wisko_test::FakeDirectory::start();
    // The program stands in the test's own folder, so the write check in installable() can pass
    // and the running test executable is not the one replaced.
    program_ = keys_ / "bin" / "wisko";
    wisko_test::write_file(program_, package_for("0.2.26"));
    fs::permissions(program_, fs::perms(0755));

    UpdaterOptions o;
    o.feed_template = fake_->base_url() + "/downloads/update/{{target}}-{{arch}}.json";
    // Fixed here so that the feed path equals kFeedPath whatever machine the test is built for.
    o.arch = "x86_64";
    o.public_key = key_.setting;
    o.app_version = "0.2.26";
    o.program = program_;
    // A cap of 65536 bytes lets the 102400-byte package go over it, while the small scripts stay
    // far below.
    o.max_package_bytes = 64 * 1024;
    auto made = LinuxUpdater::create(io_.get_executor(), o);
    ASSERT_TRUE(made) << made.error().chain();
    auto shell = std::make_shared<UpdaterShell>(data_dir_);
    // The real updater is put in the shell, and the shell in the fixture, before engine() is
    // called.
    shell->real = *made;
    updater_ = *made;
    shell_ = shell;
    engine_ = engine();
    ASSERT_TRUE(engine_);
  }

  // The feed names `feed_version`; the package served is `served`, signed with `key` under the
  // trusted comment "version:<signed_version> file:wisko". A package refused before it is
  // fetched is not served, so that no answer waits for the next case.
  void publish(std::string_view feed_version, const std::string& signed_bytes,
               std::string_view signed_version, const testing::SigningKey& key, std::string served,
               bool fetched = true) {
    // A new name for each call keeps the signed files and their .minisig files apart.
    fs::path signed_file = keys_ / ("signed-" + std::to_string(++signed_));
    wisko_test::write_file(signed_file, signed_bytes);
    auto sig = key.sign(signed_file, "version:" + std::string(signed_version) + " file:wisko");
    // A failure returns from publish() only: the calling test goes on, with no answers scripted
    // for this round.
    ASSERT_TRUE(sig);
    // The entry has no notes, so the updater must accept a feed without them.
    Json entry = {{"version", feed_version},
                  {"url", fake_->base_url() + std::string(kPackagePath)},
                  {"signature", *sig}};
    fake_->script("GET", std::string(kFeedPath), Reply(200, wisko_base::json::dump(entry)));
    if (fetched) fake_->script("GET", std::string(kPackagePath), Reply(200, std::move(served)));
  }

  Result<std::optional<std::string>> check() {
    return wisko_test::run_task(io_, engine_->check_updates(false));
  }

  wisko_test::TempDir keys_{"engine-updater"};
  testing::SigningKey key_, other_;
  std::unique_ptr<wisko_test::FakeDirectory> fake_;
  fs::path program_;
  std::shared_ptr<LinuxUpdater> updater_;
  std::shared_ptr<engine::Engine> engine_;
  int signed_ = 0;
};

TEST_F(EngineWithUpdaterTest, RefusedPackagesKeepTheEarlierReadyVersion) {
  // A good package comes first, so that there is a ready version for the refusals below to leave
  // alone.
  const std::string v27 = package_for("0.2.27");
  publish("0.2.27", v27, "0.2.27", key_, v27);
  auto first = check();
  ASSERT_TRUE(first) << first.error().chain();
  EXPECT_EQ(*first, std::optional<std::string>("0.2.27"));

  const std::string v28 = package_for("0.2.28");
  std::string tampered = v28;
  // The last byte is the line feed, so this changes the final digit and "0.2.28" becomes "0.2.29".
  // The length stays the same, which leaves the signature to notice it.
  tampered[tampered.size() - 2] = '9';
  const std::string big(100 * 1024, 'x');
  struct Case {
    std::string name;
    // Publishing is put off until the case's turn, because it scripts answers that the next check
    // is to use up.
    std::function<void()> arrange;
    std::string expected;
  };
  // The cases stop at different stages: the digest's signature, the key id before any download,
  // the signed version against the feed's, and the size cap during the fetch. The older package is
  // properly signed with the right key, so the version comparison alone refuses it.
  const std::vector<Case> cases = {
      {"tampered", [&] { publish("0.2.28", v28, "0.2.28", key_, tampered); },
       "the update's signature does not verify"},
      {"another key", [&] { publish("0.2.28", v28, "0.2.28", other_, v28, false); },
       "the update is signed with another key"},
      {"an older package",
       [&] { publish("0.2.30", package_for("0.2.20"), "0.2.20", key_, package_for("0.2.20")); },
       "the update package is signed as version 0.2.20, not 0.2.30"},
      {"over the size cap", [&] { publish("0.2.28", big, "0.2.28", key_, big); },
       "couldn't download the update: " + fake_->base_url() + std::string(kPackagePath) +
           " is larger than 65536 bytes"},
  };
  for (const auto& c : cases) {
    c.arrange();
    auto r = check();
    ASSERT_FALSE(r) << c.name;
    // The top message is enough to compare, because refusal() folds the whole cause into that one
    // text.
    EXPECT_EQ(r.error().message(), c.expected) << c.name;
    auto info = engine_->update_info();
    EXPECT_EQ(info.error, std::optional<std::string>(c.expected)) << c.name;
    EXPECT_EQ(info.ready, std::optional<std::string>("0.2.27")) << c.name;
    ASSERT_TRUE(info.downloaded) << c.name;
    // The bytes are compared as well as the version, since a refused package must not take the
    // place of the stored one.
    EXPECT_EQ(info.downloaded->package, std::vector<std::uint8_t>(v27.begin(), v27.end()))
        << c.name;
  }

  // What stayed ready installs with the restart; a failed install can be tried again.
  fs::rename(program_, keys_ / "aside");
  auto failed = engine_->restart_to_update();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message().substr(0, 28), "couldn't install the update:")
      << failed.error().message();
  // A failed install must not restart the program, and the download must stay for the second try,
  // which fetches nothing new.
  EXPECT_EQ(shell_->restarts(), 0);
  EXPECT_TRUE(engine_->update_info().downloaded);
  fs::rename(keys_ / "aside", program_);
  auto installed = engine_->restart_to_update();
  ASSERT_TRUE(installed) << installed.error().chain();
  EXPECT_EQ(wisko_test::read_file(program_), v27);
  EXPECT_EQ(shell_->restarts(), 1);
}

}  // namespace
}  // namespace wisko_desktop::updater
