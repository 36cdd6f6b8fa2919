// The Linux updater against a feed served on loopback by the fake directory, with packages signed
// by the real minisign tool: what it offers, what it downloads, what it refuses and why, and how
// it replaces the program file.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "fake_directory/fake_directory.hpp"
#include "fake_directory/run_task.hpp"
#include "fake_directory/test_pki.hpp"
#include "files/files.hpp"
#include "minisign_tool.hpp"
#include "wisko_desktop/updater/linux_updater.hpp"

namespace wisko_desktop::updater {
namespace {

namespace fs = std::filesystem;
using testing::SigningKey;
using wisko_base::json::Json;
using wisko_test::FakeDirectory;
using wisko_test::Reply;

// Must match what the feed template in options() expands to for linux and x86_64, because the fake
// directory's answers are scripted under this path. Change one and the other has to follow.
constexpr std::string_view kFeedPath = "/downloads/update/linux-x86_64.json";
constexpr std::string_view kPackagePath = "/pkg/wisko";
// The text that stays in place after a refused or failed install. It has the same shape as
// package_for(), so a swapped program differs in the version alone.
constexpr std::string_view kOldProgram = "#!/bin/sh\necho wisko 0.2.26\n";

// The mask keeps the permission, setuid, setgid and sticky bits and drops the file type: a regular
// file's 0100755 becomes 0755. A failed stat gives 0, which matches none of the modes expected
// here.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// A set, because directory order is unspecified. Comparing the whole set means a temporary file
// left beside the program fails the test as surely as a missing program does.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Drives a LinuxUpdater through its three steps: check() reads the feed and may give an offer,
// download() turns the offer into package bytes, and install() takes both and replaces program().
// The signing keys are made once for the suite, while the temporary folder, the fake directory and
// the io_context are new for each test. Answers must be scripted on fake_ before the step that
// asks for them.
class UpdaterFeedTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testing::minisign_available()) return;
    keys_dir_ = new wisko_test::TempDir("updater-keys");
    auto key = testing::make_signing_key(keys_dir_->path(), "release");
    auto other = testing::make_signing_key(keys_dir_->path(), "other");
    // Both pointers are set together or not at all, so the null test of key_ in SetUp() covers
    // other_ as well.
    if (key && other) {
      key_ = new SigningKey(*key);
      other_ = new SigningKey(*other);
    }
  }
  static void TearDownTestSuite() {
    delete key_;
    delete other_;
    delete keys_dir_;
  }

  void SetUp() override {
    // Comes before anything else is set up: a skip here returns from SetUp(), and gtest then
    // doesn't run the test body, so no test meets a null key.
    if (!key_) GTEST_SKIP() << "the minisign command is not installed or failed";
    fake_ = FakeDirectory::start();
    fs::create_directories(program_dir());
    wisko_test::write_file(program(), kOldProgram);
    // Set explicitly so that the mode checks after an install don't depend on the umask of whoever
    // runs the tests.
    fs::permissions(program(), fs::perms(0755));
  }

  // A folder of its own below dir_, so the signed-N files and the test certificates written
  // elsewhere in dir_ don't show up when names_in() looks for leftovers.
  fs::path program_dir() const { return dir_ / "bin"; }
  fs::path program() const { return program_dir() / "wisko"; }

  // The baseline that tests copy and then change in one or two fields. It reads the address of
  // fake_ at the time of the call, so a test that replaces fake_ must ask for options again
  // afterwards.
  UpdaterOptions options() const {
    UpdaterOptions o;
    o.feed_template = fake_->base_url() + "/downloads/update/{{target}}-{{arch}}.json";
    o.arch = "x86_64";
    o.public_key = key_->setting;
    o.app_version = "0.2.26";
    o.program = program();
    // 64 * 1024 is 65536, the number quoted in the error text for a package over the cap.
    o.max_package_bytes = 64 * 1024;
    return o;
  }

  std::shared_ptr<LinuxUpdater> updater(UpdaterOptions o) {
    // The updater gets the executor of io_, the same context that check() and download() below
    // hand to run_task.
    auto made = LinuxUpdater::create(io_.get_executor(), std::move(o));
    EXPECT_TRUE(made) << made.error().chain();
    return made ? *made : nullptr;
  }
  std::shared_ptr<LinuxUpdater> updater() { return updater(options()); }

  // The package's program text for `version`.
  static std::string package_for(std::string_view version) {
    // Depends on the version alone, so a test can rebuild the expected bytes after an install
    // without having kept them.
    return "#!/bin/sh\necho wisko " + std::string(version) + "\n";
  }

  // Signs `package` with `key` and the trusted comment `comment`.
  std::string signature_of(std::string_view package, const SigningKey& key,
                           std::string_view comment) {
    // The counter gives signed-1, signed-2 and so on, so a test that signs several packages writes
    // a separate file for each of them.
    fs::path file = dir_ / ("signed-" + std::to_string(++signed_));
    wisko_test::write_file(file, package);
    auto sig = key.sign(file, comment);
    EXPECT_TRUE(sig) << "minisign could not sign";
    // A failed signing is recorded as a test failure above, then an empty text is returned so that
    // the caller can go on without a special case.
    return sig.value_or("");
  }

  // Serves one feed answer naming `version`, the package at kPackagePath and its signature.
  void serve_feed(std::string_view version, const std::string& signature) {
    Json entry = {{"version", version},
                  {"url", fake_->base_url() + std::string(kPackagePath)},
                  {"signature", signature},
                  {"notes", "Faster transfers."}};
    fake_->script("GET", std::string(kFeedPath), Reply(200, wisko_base::json::dump(entry)));
  }
  // Takes the bytes separately from the signature, which lets a test serve something other than
  // what was signed.
  void serve_package(std::string bytes) {
    fake_->script("GET", std::string(kPackagePath), Reply(200, std::move(bytes)));
  }
  // A feed of `version` and its package, signed with the release key as that version.
  void publish(std::string_view version) {
    std::string package = package_for(version);
    // The version goes in twice, once in the feed entry and once in the signed trusted comment.
    // The updater compares the two, so a good release needs them equal.
    serve_feed(version,
               signature_of(package, *key_, "version:" + std::string(version) + " file:wisko"));
    serve_package(package);
  }

  int package_requests() const {
    int n = 0;
    // The comparison adds 0 or 1. Feed requests have another target and don't count, and
    // clear_requests() starts the count again.
    for (const auto& r : fake_->requests()) n += r.target == kPackagePath;
    return n;
  }

  // The result has two layers: a failed Result means the check itself went wrong or was refused,
  // while a good Result holding an empty optional means there is nothing newer.
  Result<std::optional<engine::UpdateOffer>> check(LinuxUpdater& u) {
    return wisko_test::run_task(io_, u.check());
  }
  Result<std::vector<std::uint8_t>> download(LinuxUpdater& u, engine::UpdateOffer offer) {
    return wisko_test::run_task(io_, u.download(std::move(offer)));
  }
  // `version` published, offered by a check and its package downloaded.
  struct Fetched {
    engine::UpdateOffer offer;
    std::vector<std::uint8_t> package;
  };
  // Failures are recorded here with their reason and reported as nullopt, so the caller's
  // ASSERT_TRUE is needed just to stop the test before it uses the value.
  std::optional<Fetched> fetch(LinuxUpdater& u, std::string_view version) {
    publish(version);
    auto offer = check(u);
    // Tests both layers in order. The message below then tells them apart: a good Result that
    // reaches it can only have been an empty offer.
    if (!offer || !*offer) {
      ADD_FAILURE() << (offer ? "nothing offered" : offer.error().chain());
      return std::nullopt;
    }
    auto package = download(u, **offer);
    if (!package) {
      ADD_FAILURE() << package.error().chain();
      return std::nullopt;
    }
    return Fetched{std::move(**offer), std::move(*package)};
  }

  // Static because key generation runs an outside command and is done once for the suite. The
  // tests only read the keys, so sharing them doesn't tie one test to another.
  static inline wisko_test::TempDir* keys_dir_ = nullptr;
  static inline SigningKey* key_ = nullptr;
  static inline SigningKey* other_ = nullptr;
  wisko_test::TempDir dir_{"updater"};
  std::unique_ptr<FakeDirectory> fake_;
  boost::asio::io_context io_;
  int signed_ = 0;
};

TEST_F(UpdaterFeedTest, TheFeedIsReadAtTheConfiguredAddressForThisPlatform) {
  auto u = updater();
  // The address is already complete before any request, with both placeholders of the template
  // filled in.
  EXPECT_EQ(u->feed_address(), fake_->base_url() + "/downloads/update/linux-x86_64.json");
  publish("0.2.27");
  auto offer = check(*u);
  ASSERT_TRUE(offer) << offer.error().chain();
  ASSERT_TRUE(*offer);
  EXPECT_EQ((*offer)->version, "0.2.27");
  auto requests = fake_->requests();
  // publish() scripted the package too, so exactly one request shows that a check reads the feed
  // and leaves the package alone.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, kFeedPath);
  EXPECT_FALSE(requests[0].header("Authorization"));
}

TEST_F(UpdaterFeedTest, OnlyAVersionAboveTheConfiguredOneIsOffered) {
  struct Case {
    std::string feed_version;
    bool offered;
  };
  // A pre-release ranks below its own release, so 0.2.26-rc.1 is not offered to 0.2.26. The
  // numbers are compared first, though, so 0.2.27-beta.1 is above it. 0.1.99 loses at the minor
  // number, before its 99 counts.
  const std::vector<Case> cases = {
      {"0.2.26", false}, {"0.2.25", false},       {"0.2.26-rc.1", false}, {"0.1.99", false},
      {"0.2.27", true},  {"0.2.27-beta.1", true}, {"0.3.0", true},        {"1.0.0", true},
  };
  auto u = updater();
  for (const auto& c : cases) {
    publish(c.feed_version);
    auto offer = check(*u);
    ASSERT_TRUE(offer) << c.feed_version << ": " << offer.error().chain();
    // A version that isn't newer is a successful check with no offer, not an error, which is why
    // the line above asserts success for all the cases.
    EXPECT_EQ(offer->has_value(), c.offered) << c.feed_version;
  }
  EXPECT_EQ(package_requests(), 0);
}

TEST_F(UpdaterFeedTest, AGoodPackageIsDownloadedThenInstalledOverTheProgram) {
  auto u = updater();
  auto fetched = fetch(*u, "0.2.27");
  ASSERT_TRUE(fetched);
  // These names refer into fetched, which has to stay alive until the install is done.
  const auto& [offer, package] = *fetched;
  EXPECT_EQ(package, bytes_of(package_for("0.2.27")));
  // Downloading writes nothing.
  EXPECT_EQ(wisko_test::read_file(program()), kOldProgram);
  EXPECT_EQ(names_in(program_dir()), std::set<std::string>{"wisko"});

  // The running program keeps its file: the new one takes its name by a rename.
  std::ifstream running(program(), std::ios::binary);
  struct stat before {};
  ASSERT_EQ(::stat(program().c_str(), &before), 0);

  auto installed = u->install(offer, package);
  ASSERT_TRUE(installed) << installed.error().chain();
  EXPECT_EQ(wisko_test::read_file(program()), package_for("0.2.27"));
  EXPECT_EQ(mode_of(program()), 0755u);
  EXPECT_EQ(names_in(program_dir()), std::set<std::string>{"wisko"});
  struct stat after {};
  ASSERT_EQ(::stat(program().c_str(), &after), 0);
  // A new inode shows that a different file took the name, where writing into the old one would
  // have kept the number. The stream opened above also keeps the old inode in use, so its number
  // can't be handed to the new file by chance.
  EXPECT_NE(before.st_ino, after.st_ino);
  // Read only now, after the install, through the stream opened before it: the old content must
  // still be whole for whoever has the file open.
  std::string old_text((std::istreambuf_iterator<char>(running)), {});
  EXPECT_EQ(old_text, kOldProgram);
  // And it runs.
  EXPECT_EQ(std::system((program().string() + " >/dev/null").c_str()), 0);
}

TEST_F(UpdaterFeedTest, AnInstalledProgramIsExecutableByItsOwner) {
  fs::permissions(program(), fs::perms(0640));
  auto u = updater();
  auto fetched = fetch(*u, "0.2.27");
  ASSERT_TRUE(fetched);
  const auto& [offer, package] = *fetched;
  ASSERT_TRUE(u->install(offer, package));
  // The install keeps the old mode and adds the owner's execute bit: 0640 | 0100 is 0740. Group
  // and others gain nothing.
  EXPECT_EQ(mode_of(program()), 0740u);
}

TEST_F(UpdaterFeedTest, BadPackagesAreRefusedWithAClearText) {
  const std::string good = package_for("0.2.27");
  std::string tampered = good;
  // The last character is the newline, so size() - 2 is the final digit of the version: 0.2.27
  // becomes 0.2.28 while the length stays the same. The signature is left as the one over the good
  // text.
  tampered[tampered.size() - 2] = '8';
  struct Case {
    std::string name;
    std::string feed_version;
    std::string signature;
    std::string served;
    std::string expected;
    bool fetched;  // whether the package is requested at all
  };
  // The cases marked false can be judged from the signature text alone, by its key or its form, so
  // no package is requested. The 0.2.20 package is correctly signed and fails just because the
  // feed calls it 0.2.30, which stops an old release from being passed off as new. The large
  // package is also correctly signed, so 102400 bytes against a cap of 65536 is what refuses it.
  const std::vector<Case> cases = {
      {"tampered package", "0.2.27", signature_of(good, *key_, "version:0.2.27 file:wisko"),
       tampered, "the update's signature does not verify", true},
      {"another key", "0.2.27", signature_of(good, *other_, "version:0.2.27 file:wisko"), good,
       "the update is signed with another key", false},
      {"an older package under a newer feed version", "0.2.30",
       signature_of(package_for("0.2.20"), *key_, "version:0.2.20 file:wisko"),
       package_for("0.2.20"), "the update package is signed as version 0.2.20, not 0.2.30", true},
      {"a signature that names no version", "0.2.27", signature_of(good, *key_, "file:wisko"), good,
       "the update's trusted comment names no version", true},
      {"over the size cap", "0.2.27",
       signature_of(std::string(100 * 1024, 'x'), *key_, "version:0.2.27 file:wisko"),
       std::string(100 * 1024, 'x'),
       "couldn't download the update: " + fake_->base_url() + std::string(kPackagePath) +
           " is larger than 65536 bytes",
       true},
      {"a malformed signature", "0.2.27", "untrusted comment: x\n", good,
       "the update's signature is malformed", false},
  };
  auto u = updater();
  for (const auto& c : cases) {
    // Without this the counts of earlier cases would add up, and the expected 1 or 0 below would
    // be wrong from the second fetched case on.
    fake_->clear_requests();
    serve_feed(c.feed_version, c.signature);
    if (c.fetched) serve_package(c.served);
    auto offer = check(*u);
    // An offer comes back even for a malformed signature: the check compares versions and leaves
    // the signature to the later steps.
    ASSERT_TRUE(offer && *offer) << c.name;
    auto package = download(*u, **offer);
    ASSERT_FALSE(package) << c.name;
    EXPECT_EQ(package.error().message(), c.expected) << c.name;
    EXPECT_EQ(package_requests(), c.fetched ? 1 : 0) << c.name;
    // The same bytes are refused by the install too, and the program stays.
    auto installed = u->install(**offer, bytes_of(c.served));
    // The install is handed the bytes directly, so it has to verify them itself and can't lean on
    // the download having refused them.
    EXPECT_FALSE(installed) << c.name;
    EXPECT_EQ(wisko_test::read_file(program()), kOldProgram) << c.name;
    EXPECT_EQ(names_in(program_dir()), std::set<std::string>{"wisko"}) << c.name;
  }
}

TEST_F(UpdaterFeedTest, AnEmptyKeyRefusesEveryUpdate) {
  auto o = options();
  o.public_key.clear();
  auto u = updater(o);
  publish("0.2.27");
  const std::string refused = "updates are turned off in this build";
  auto offer = check(*u);
  ASSERT_FALSE(offer);
  EXPECT_EQ(offer.error().message(), refused);
  EXPECT_EQ(offer.error().kind(), wisko_base::Error::Kind::Permanent) << "a state, not a failure";
  // A feed with a newer version was published above, so an empty request list shows that the
  // refusal comes before any network access.
  EXPECT_TRUE(fake_->requests().empty());

  // An offer from elsewhere, with a good signature, is refused all the same.
  std::string package = package_for("0.2.27");
  // Built by hand, because a check with this key setting gives no offer. The signature is genuine,
  // which leaves the empty key as the reason for the refusals below.
  Json entry = {{"version", "0.2.27"},
                {"url", fake_->base_url() + std::string(kPackagePath)},
                {"signature", signature_of(package, *key_, "version:0.2.27 file:wisko")}};
  engine::UpdateOffer made{"0.2.27", entry};
  auto downloaded = download(*u, made);
  ASSERT_FALSE(downloaded);
  EXPECT_EQ(downloaded.error().message(), refused);
  auto installed = u->install(made, bytes_of(package));
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().message(), refused);
  EXPECT_TRUE(fake_->requests().empty());
  EXPECT_EQ(wisko_test::read_file(program()), kOldProgram);
}

// A program that its user cannot replace (a package manager's, in a folder nobody may write in:
// /proc, which even root cannot) fetches nothing: its updates come from that package manager,
// and the refusal is a lasting state. A program that cannot be found is the install's to report.
TEST_F(UpdaterFeedTest, AProgramInAFolderThatCannotBeWrittenFetchesNothing) {
  auto o = options();
  // This file exists, so the refusal is about the folder and not about a missing program.
  o.program = "/proc/version";
  auto u = updater(o);
  publish("0.2.27");
  const std::string refused =
      "updates come from the package manager that installed Wisko: it cannot write in /proc";
  auto offer = check(*u);
  ASSERT_FALSE(offer);
  EXPECT_EQ(offer.error().message(), refused);
  EXPECT_EQ(offer.error().kind(), wisko_base::Error::Kind::Permanent);
  std::string package = package_for("0.2.27");
  Json entry = {{"version", "0.2.27"},
                {"url", fake_->base_url() + std::string(kPackagePath)},
                {"signature", signature_of(package, *key_, "version:0.2.27 file:wisko")}};
  auto downloaded = download(*u, engine::UpdateOffer{"0.2.27", entry});
  ASSERT_FALSE(downloaded);
  EXPECT_EQ(downloaded.error().message(), refused);
  auto installed = u->install(engine::UpdateOffer{"0.2.27", entry}, bytes_of(package));
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().message(), refused);
  // Covers the check and the download together, as nothing has cleared the list since the start of
  // the test.
  EXPECT_TRUE(fake_->requests().empty());

  // The program's own folder, writable: the check goes on to the feed and leaves nothing there.
  auto writable = updater();
  // Uses the feed published at the top of the test, which the refused updater did not ask for.
  auto offered = check(*writable);
  ASSERT_TRUE(offered) << offered.error().chain();
  EXPECT_TRUE(*offered);
  // However the folder is tested for writing, no trace of it may remain beside the program.
  EXPECT_EQ(names_in(program_dir()), std::set<std::string>{"wisko"});
}

// A program beside an installed application entry belongs to its package even where this user
// (root) may write: updates come from the package manager, and nothing is fetched or replaced.
TEST_F(UpdaterFeedTest, AProgramOfAnInstalledPackageFetchesNothingEvenWhereItCouldWrite) {
  // The program is in bin, and share is its sibling, so this makes the usual layout of an
  // installed package: a program in bin with its desktop entry under share/applications.
  wisko_test::write_file(dir_ / "share" / "applications" / "com.talverdine.wisko.desktop",
                         "[Desktop Entry]\n");
  auto u = updater();
  publish("0.2.27");
  auto offer = check(*u);
  ASSERT_FALSE(offer);
  // The message names the resolved path, so the expected text is made canonical too. Otherwise a
  // temporary folder reached through a symlink would fail the comparison.
  EXPECT_EQ(offer.error().message(),
            "updates come from the package manager that installed Wisko: " +
                fs::canonical(program()).string() + " belongs to an installed package");
  EXPECT_EQ(offer.error().kind(), wisko_base::Error::Kind::Permanent);
  EXPECT_TRUE(fake_->requests().empty());
  EXPECT_EQ(wisko_test::read_file(program()), kOldProgram);
}

TEST_F(UpdaterFeedTest, AMalformedKeyRefusesEveryUpdate) {
  auto o = options();
  // The outer base64 and the two-line form are right, but the key line is much too short for a
  // key. The updater is still created, and the error appears at the check.
  o.public_key = testing::base64("untrusted comment: x\nRWQ=\n");
  auto u = updater(o);
  auto offer = check(*u);
  ASSERT_FALSE(offer);
  EXPECT_EQ(offer.error().message(), "the update signing key of this build is malformed");
  EXPECT_TRUE(fake_->requests().empty());
}

TEST_F(UpdaterFeedTest, FeedFailuresSayWhy) {
  const std::string feed = fake_->base_url() + std::string(kFeedPath);
  struct Case {
    std::string name;
    Reply reply;
    std::string expected_prefix;
  };
  // Prefixes are enough because some messages go on with details of the parser. The last body is
  // 70 * 1024 spaces and two braces, 71682 bytes, and must be stopped by its size before its
  // content matters.
  const std::vector<Case> cases = {
      {"not found", Reply::error(404, "no such feed"),
       "couldn't read the update feed: 404 " + feed},
      {"a redirect is not followed",
       Reply(302, "").with_header("Location", fake_->base_url() + "/elsewhere.json"),
       "couldn't read the update feed: 302 " + feed},
      {"not JSON", Reply(200, "<html>"), "the update feed is malformed: "},
      {"no signature", Reply(200, R"({"version":"0.2.27","url":"http://127.0.0.1/x"})"),
       "the update feed is malformed: "},
      {"a version that is not one", Reply(200, R"({"version":"latest","url":"u","signature":"s"})"),
       "the update feed is malformed: \"latest\" is not a version"},
      {"over the feed's cap", Reply(200, std::string(70 * 1024, ' ') + "{}"),
       "couldn't read the update feed: " + feed + " is larger than 65536 bytes"},
  };
  auto u = updater();
  for (const auto& c : cases) {
    fake_->clear_requests();
    fake_->script("GET", std::string(kFeedPath), c.reply);
    auto offer = check(*u);
    ASSERT_FALSE(offer) << c.name;
    EXPECT_EQ(offer.error().message().substr(0, c.expected_prefix.size()), c.expected_prefix)
        << c.name << ": " << offer.error().message();
    // One request per case shows both that a failure isn't retried and that the redirect's target
    // isn't visited.
    EXPECT_EQ(fake_->requests().size(), 1u) << c.name;
  }
}

TEST_F(UpdaterFeedTest, PlainHttpLeavesNoMachine) {
  auto o = options();
  // A host from a range reserved for documentation. The refusal has to come from the address
  // itself, without a connection attempt.
  o.feed_template = "http://192.0.2.1/downloads/update/{{target}}-{{arch}}.json";
  auto u = updater(o);
  auto offer = check(*u);
  ASSERT_FALSE(offer);
  EXPECT_EQ(offer.error().message(),
            "couldn't read the update feed: calling "
            "http://192.0.2.1/downloads/update/linux-x86_64.json: plain http is allowed only for "
            "a loopback host");

  // Nor does a package named by the feed.
  auto good = updater();
  std::string package = package_for("0.2.27");
  Json entry = {{"version", "0.2.27"},
                {"url", "http://192.0.2.1/wisko"},
                {"signature", signature_of(package, *key_, "version:0.2.27 file:wisko")}};
  // Scripted directly, since serve_feed() would put the loopback address of fake_ in the entry.
  fake_->script("GET", std::string(kFeedPath), Reply(200, wisko_base::json::dump(entry)));
  auto offered = check(*good);
  // The check offers the update without judging the package's address. That rule is applied by the
  // download.
  ASSERT_TRUE(offered && *offered);
  auto downloaded = download(*good, **offered);
  ASSERT_FALSE(downloaded);
  EXPECT_EQ(downloaded.error().message(),
            "couldn't download the update: calling http://192.0.2.1/wisko: plain http is allowed "
            "only for a loopback host");
}

TEST_F(UpdaterFeedTest, HttpsIsCheckedAgainstTheTrustedRootsOnly) {
  auto pki = wisko_test::make_test_pki(dir_ / "pki");
  if (!pki)
    GTEST_SKIP() << "cannot make a test CA with the openssl command: " << pki.error().chain();
  // Replaces the plain server made in SetUp(). It must come before options() and updater() are
  // called, so that they pick up the https address.
  fake_ = FakeDirectory::start(pki->server);
  ASSERT_EQ(fake_->base_url().substr(0, 8), "https://");
  {
    // The test CA is not among the built-in roots.
    auto u = updater();
    publish("0.2.27");
    auto offer = check(*u);
    ASSERT_FALSE(offer);
    // Looks for a fragment only, because the rest of the text depends on the TLS library.
    EXPECT_NE(offer.error().message().find("TLS handshake"), std::string::npos)
        << offer.error().message();
  }
  auto o = options();
  o.extra_roots_pem = pki->ca_pem;
  auto u = updater(o);
  fake_->clear_requests();
  // The same server and certificate as before, so the added root is what makes the difference.
  auto fetched = fetch(*u, "0.2.27");
  ASSERT_TRUE(fetched);
  const auto& [offer, package] = *fetched;
  EXPECT_EQ(package, bytes_of(package_for("0.2.27")));
}

TEST_F(UpdaterFeedTest, AFailedInstallLeavesTheProgramAndCanBeTriedAgain) {
  auto u = updater();
  auto fetched = fetch(*u, "0.2.27");
  ASSERT_TRUE(fetched);
  const auto& [offer, package] = *fetched;

  // Writing fails part-way: a file-size limit below the package's size.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Writing past the limit raises SIGXFSZ, whose default action ends the process. Ignored, it lets
  // the write fail with an error that the install can report.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Eight bytes is below the 28 of the package, so the write begins and then fails. Only the soft
  // limit is lowered, as an unprivileged process could not raise the hard one again.
  small.rlim_cur = 8;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto failed = u->install(offer, package);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);
  // The limit applies to the whole process, so it is restored above before this assertion can
  // leave the test.
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message().substr(0, 35), "couldn't install the update: writin")
      << failed.error().message();
  EXPECT_EQ(wisko_test::read_file(program()), kOldProgram);
  EXPECT_EQ(mode_of(program()), 0755u);
  // The partly written file must be gone as well, not just the program unharmed.
  EXPECT_EQ(names_in(program_dir()), std::set<std::string>{"wisko"});

  // The program file is gone: nothing to replace.
  fs::rename(program(), dir_ / "aside");
  auto missing = u->install(offer, package);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message().substr(0, 28), "couldn't install the update:");
  // An install replaces a program and doesn't create one where none was.
  EXPECT_FALSE(fs::exists(program()));
  fs::rename(dir_ / "aside", program());

  // Nothing is stuck: the same update installs now.
  auto installed = u->install(offer, package);
  ASSERT_TRUE(installed) << installed.error().chain();
  EXPECT_EQ(wisko_test::read_file(program()), package_for("0.2.27"));
  EXPECT_EQ(mode_of(program()), 0755u);
}

}  // namespace
}  // namespace wisko_desktop::updater
