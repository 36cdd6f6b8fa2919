// The pieces of the self-update that need no network: minisign checks against signatures made by
// the real tool, versions, the feed's address.

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "files/files.hpp"
#include "minisign_tool.hpp"
#include "wisko_desktop/updater/feed.hpp"
#include "wisko_desktop/updater/linux_updater.hpp"
#include "wisko_desktop/updater/minisign.hpp"
#include "wisko_desktop/updater/version.hpp"

namespace wisko_desktop::updater {
namespace {

using testing::SigningKey;

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// The text's own length is a large enough buffer, as four base64 characters carry at most three
// bytes. The resize then cuts it to the decoded length. Meant for lines that the tool or these
// tests wrote, which are valid base64.
std::vector<std::uint8_t> from_b64(std::string_view text) {
  std::vector<std::uint8_t> out(text.size());
  std::size_t len = 0;
  sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(len);
  return out;
}

std::string to_b64(const std::vector<std::uint8_t>& bytes) {
  return testing::base64(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The lines of a .minisig text, and back.
std::vector<std::string> lines(const std::string& text) {
  // Splits at the newline alone and keeps a carriage return as part of its line. A final newline
  // adds no empty line, and a last line without one is still kept, so a text of four ended lines
  // gives exactly four.
  std::vector<std::string> out;
  std::string line;
  for (char c : text) {
    if (c == '\n') {
      out.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  if (!line.empty()) out.push_back(line);
  return out;
}
std::string joined(const std::vector<std::string>& ls) {
  // Ends each line with a newline, the last included, so joining the lines of a newline-terminated
  // text gives that text back.
  std::string out;
  for (const auto& l : ls) out += l + "\n";
  return out;
}

// Checks the parsing and verifying functions against one real signature. The suite makes two keys
// and signs kPackage once with the first; tests then alter copies of the setting, the signature or
// the package and compare the text that outcome() returns. The shared values are only read, so the
// tests can run in any order.
class MinisignTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testing::minisign_available()) return;
    dir_ = new wisko_test::TempDir("minisign");
    auto key = testing::make_signing_key(dir_->path(), "release");
    auto other = testing::make_signing_key(dir_->path(), "other");
    // Returning here leaves signature_ null, which is what turns the tests into skips.
    if (!key || !other) return;
    key_ = new SigningKey(*key);
    other_ = new SigningKey(*other);
    wisko_test::write_file(dir_->path() / "wisko", kPackage);
    auto sig = key_->sign(dir_->path() / "wisko", "version:0.2.27 file:wisko");
    // Set last, after both keys. A non-null signature_ therefore means that everything else is
    // there too, and SetUp() needs to test nothing more.
    if (sig) signature_ = new std::string(*sig);
  }
  static void TearDownTestSuite() {
    delete signature_;
    delete key_;
    delete other_;
    delete dir_;
  }
  void SetUp() override {
    if (!signature_) GTEST_SKIP() << "the minisign command is not installed or failed";
  }

  // The outermost text of checking `package` with `sig_text` against the key `setting`, or
  // "ok: <trusted comment>".
  static std::string outcome(const std::string& setting, const std::string& sig_text,
                             std::string_view package = kPackage) {
    // The steps run in the order setting, signature, verification, and the first error ends it. An
    // input that is wrong in one place therefore gives the error of that place.
    auto key = parse_public_key_setting(setting);
    if (!key) return key.error().message();
    auto sig = parse_signature(sig_text);
    if (!sig) return sig.error().message();
    auto data = bytes_of(package);
    auto comment = verify(data, *sig, *key);
    if (!comment) return comment.error().message();
    return "ok: " + *comment;
  }

  static constexpr std::string_view kPackage = "#!/bin/sh\necho wisko 0.2.27\n";
  static inline wisko_test::TempDir* dir_ = nullptr;
  static inline SigningKey* key_ = nullptr;
  static inline SigningKey* other_ = nullptr;
  static inline std::string* signature_ = nullptr;
};

TEST_F(MinisignTest, EveryAlteredPartIsRefused) {
  auto sig = lines(*signature_);
  // A signature text has four lines: untrusted comment, signature, trusted comment and global
  // signature. The indexes 0 to 3 used below rely on it.
  ASSERT_EQ(sig.size(), 4u);

  // Same key id, another key: the id alone does not make a signature good.
  auto key_line = from_b64(lines(key_->public_text)[1]);
  auto other_line = from_b64(lines(other_->public_text)[1]);
  // The first ten bytes are two for the algorithm and eight for the key id; the key itself
  // follows. Taking them from the release key and the rest from the other one passes the id
  // comparison, so the refusal has to come from the signature check.
  std::vector<std::uint8_t> impostor(key_line.begin(), key_line.begin() + 10);
  impostor.insert(impostor.end(), other_line.begin() + 10, other_line.end());
  std::string impostor_setting =
      testing::base64("untrusted comment: impostor\n" + to_b64(impostor) + "\n");

  // Works on a copy and counts from 0, so index 1 is the signature line and 2 the trusted comment.
  // The original lines stay as they were for the other cases.
  auto with_line = [&](std::size_t i, std::string text) {
    auto copy = sig;
    copy[i] = std::move(text);
    return joined(copy);
  };
  auto sig_bytes = from_b64(sig[1]);
  auto legacy = sig_bytes;
  legacy[1] = 'd';  // "Ed": the signature over the raw file, not taken
  auto unknown = sig_bytes;
  unknown[0] = 'X';

  struct Case {
    std::string name;
    std::string setting;
    std::string signature;
    std::string package;
    std::string expected;
  };
  const std::string good_package(kPackage);
  std::string tampered = good_package;
  // Flips the lowest bit of one character, turning the b of /bin into c. The length is unchanged,
  // so only the content can give it away.
  tampered[3] ^= 0x01;
  // Each altered case changes one part and leaves the others good, so the expected text shows
  // which check caught it. With a changed trusted comment the package signature still holds, and
  // the global signature is what fails. The 64 bytes of 7 have the right length for a signature,
  // so they get past the parsing and fail in verification, while 40 characters of the signature
  // line carry just 30 bytes and count as malformed.
  const std::vector<Case> cases = {
      {"good", key_->setting, *signature_, good_package, "ok: version:0.2.27 file:wisko"},
      {"good with CRLF line ends", key_->setting,
       sig[0] + "\r\n" + sig[1] + "\r\n" + sig[2] + "\r\n" + sig[3] + "\r\n", good_package,
       "ok: version:0.2.27 file:wisko"},
      {"another key", other_->setting, *signature_, good_package,
       "the update is signed with another key"},
      {"same key id, another key", impostor_setting, *signature_, good_package,
       "the update's signature does not verify"},
      {"tampered package", key_->setting, *signature_, tampered,
       "the update's signature does not verify"},
      {"truncated package", key_->setting, *signature_, good_package.substr(0, 10),
       "the update's signature does not verify"},
      {"tampered trusted comment", key_->setting,
       with_line(2, "trusted comment: version:9.9.9 file:wisko"), good_package,
       "the update's trusted comment does not verify"},
      {"tampered global signature", key_->setting,
       with_line(3, to_b64(std::vector<std::uint8_t>(64, 7))), good_package,
       "the update's trusted comment does not verify"},
      {"legacy algorithm", key_->setting, with_line(1, to_b64(legacy)), good_package,
       "the update's signature uses an unsupported algorithm"},
      {"unknown algorithm", key_->setting, with_line(1, to_b64(unknown)), good_package,
       "the update's signature uses an unsupported algorithm"},
      {"three lines", key_->setting, sig[0] + "\n" + sig[1] + "\n" + sig[2] + "\n", good_package,
       "the update's signature is malformed"},
      {"no trusted comment prefix", key_->setting, with_line(2, "version:0.2.27"), good_package,
       "the update's signature is malformed"},
      {"signature line not base64", key_->setting, with_line(1, "RU!!"), good_package,
       "the update's signature is malformed"},
      {"signature line too short", key_->setting, with_line(1, sig[1].substr(0, 40)), good_package,
       "the update's signature is malformed"},
      {"empty signature", key_->setting, "", good_package, "the update's signature is malformed"},
      {"key setting not base64", "not base64!", *signature_, good_package,
       "the update signing key of this build is malformed"},
      {"key setting of the key line alone", testing::base64(lines(key_->public_text)[1]),
       *signature_, good_package, "the update signing key of this build is malformed"},
      {"key setting with a short key", testing::base64("untrusted comment: x\nRWQAAAA=\n"),
       *signature_, good_package, "the update signing key of this build is malformed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(c.setting, c.signature, c.package), c.expected) << c.name;
  }
}

TEST_F(MinisignTest, TheBuildSettingIsTheBase64OfTheTwoLineKeyText) {
  // The form the configuration describes: 152 characters for the tool's two-line file.
  EXPECT_EQ(key_->setting.size(), 152u);
  auto from_setting = parse_public_key_setting(key_->setting);
  auto from_line = parse_public_key_line(lines(key_->public_text)[1]);
  ASSERT_TRUE(from_setting) << from_setting.error().chain();
  ASSERT_TRUE(from_line) << from_line.error().chain();
  // The setting wraps the key line in a comment line and a second base64 layer. Both ways in must
  // end at the same key and the same id.
  EXPECT_EQ(from_setting->key, from_line->key);
  EXPECT_EQ(from_setting->key_id, from_line->key_id);
}

TEST(SignedVersion, IsTheOneVersionFieldOfTheTrustedComment) {
  struct Case {
    std::string comment;
    std::optional<std::string> expected;
  };
  // Fields are separated by spaces or tabs and may come in any order. A field must begin with the
  // name, so myversion: doesn't count, and an empty value gives nothing. Two version fields also
  // give nothing, even though each is well formed, as there is no telling which one was meant.
  const std::vector<Case> cases = {
      {"version:0.2.27 file:wisko", "0.2.27"},
      {"timestamp:1797367623\tversion:0.2.27\tfile:wisko", "0.2.27"},
      {"file:wisko version:1.0.0-rc.1", "1.0.0-rc.1"},
      {"timestamp:1797367623\tfile:wisko\thashed", std::nullopt},
      {"version: 0.2.27", std::nullopt},
      {"version:0.2.27 version:0.2.28", std::nullopt},
      {"myversion:0.2.27", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(signed_version(c.comment), c.expected) << c.comment;
}

TEST(UpdateVersion, ComparesByPrecedence) {
  // Each is below the next.
  const std::vector<std::string> ordered = {"0.2.9",
                                            "0.2.25",
                                            "0.2.26-alpha",
                                            "0.2.26-alpha.1",
                                            "0.2.26-alpha.beta",
                                            "0.2.26-beta.2",
                                            "0.2.26-beta.11",
                                            "0.2.26-rc.1",
                                            "0.2.26",
                                            "0.2.27",
                                            "0.10.0",
                                            "1.0.0",
                                            "10.0.0",
                                            "18446744073709551615.0.0"};
  // Stops one short of the end because each turn also reads the next entry: 14 versions make 13
  // pairs.
  for (std::size_t i = 0; i + 1 < ordered.size(); ++i) {
    auto a = Version::parse(ordered[i]), b = Version::parse(ordered[i + 1]);
    ASSERT_TRUE(a && b) << ordered[i] << " / " << ordered[i + 1];
    EXPECT_LT(*a, *b) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_GT(*b, *a) << ordered[i + 1] << " > " << ordered[i];
  }
  // Build metadata after the plus sign is accepted but takes no part in the comparison.
  EXPECT_EQ(*Version::parse("0.2.26+build.7"), *Version::parse("0.2.26"));
}

TEST(UpdateVersion, RefusesWhatIsNotAVersion) {
  // Among these are leading zeros (0.02.26 and the pre-release part 01), empty parts after a dash,
  // plus or dot, and stray spaces. The long number is one above the largest 64-bit value and must
  // be refused, not wrapped round to 0.
  for (std::string text :
       {"", "0.2", "0.2.26.1", "v0.2.26", "0.02.26", "0.2.x", "0.2.26-", "0.2.26-01", "0.2.26+",
        "0.2.26-a..b", " 0.2.26", "0.2.26 ", "18446744073709551616.0.0", "-1.0.0"}) {
    EXPECT_FALSE(Version::parse(text)) << text;
  }
}

TEST(UpdateFeed, TheAddressIsTheTemplateWithBothPartsFilledIn) {
  EXPECT_EQ(
      feed_url("https://wisko.app/downloads/update/{{target}}-{{arch}}.json", "linux", "x86_64"),
      "https://wisko.app/downloads/update/linux-x86_64.json");
  // A placeholder that appears twice is filled in both times, and the order of the two names in
  // the template doesn't matter.
  EXPECT_EQ(feed_url("http://127.0.0.1:8080/{{target}}/{{arch}}/{{target}}", "linux", "aarch64"),
            "http://127.0.0.1:8080/linux/aarch64/linux");
  // A template without placeholders is a fixed address and comes back unchanged.
  EXPECT_EQ(feed_url("https://x.test/feed.json", "linux", "x86_64"), "https://x.test/feed.json");
}

TEST(UpdateFeed, TheBuildSettingsGiveThisPlatformsFeedAndTheApplicationVersion) {
  auto o = configured_options();
  // The application's version, not the engine's own version text.
  EXPECT_EQ(o.app_version, "0.2.26");
  EXPECT_EQ(o.target, "linux");
  EXPECT_EQ(o.arch, build_arch());
  const std::string path = "/downloads/update/{{target}}-{{arch}}.json";
  // Must come first and must stop the test: the sizes are unsigned, so with a shorter template the
  // subtraction below would wrap to a huge offset and substr would throw.
  ASSERT_GT(o.feed_template.size(), path.size());
  EXPECT_EQ(o.feed_template.substr(0, 8), "https://");
  EXPECT_EQ(o.feed_template.substr(o.feed_template.size() - path.size()), path);
#if defined(__x86_64__)
  // The offset measured on the template also fits the filled-in address, because the placeholders
  // are all in the tail and the part before it keeps its length.
  EXPECT_EQ(
      feed_url(o.feed_template, o.target, o.arch).substr(o.feed_template.size() - path.size()),
      "/downloads/update/linux-x86_64.json");
#endif
}

TEST(UpdateFeed, EntriesAreReadStrictly) {
  using wisko_base::json::Json;
  auto good = FeedEntry::from_json(
      Json{{"version", "0.2.27"}, {"url", "https://x.test/w"}, {"signature", "s"}});
  ASSERT_TRUE(good) << good.error().chain();
  EXPECT_EQ(good->version, "0.2.27");
  // The notes are optional: an entry without them is read as good and leaves the field empty.
  EXPECT_FALSE(good->notes);
  EXPECT_FALSE(FeedEntry::from_json(Json{{"version", "0.2.27"}, {"url", "https://x.test/w"}}));
  // A number in place of the version text is refused and not converted.
  EXPECT_FALSE(
      FeedEntry::from_json(Json{{"version", 27}, {"url", "https://x.test/w"}, {"signature", "s"}}));
  // JSON that is valid but not an object must give an error as well.
  EXPECT_FALSE(FeedEntry::from_json(Json::array()));
}

}  // namespace
}  // namespace wisko_desktop::updater
