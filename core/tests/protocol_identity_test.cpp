/*
 * Checks how the node's secret key is created, stored and read back, and how 16-byte ids are
 * parsed from hex. Loading from a folder without a key writes one as 64 hex digits, and later
 * loads must return that key without touching the file. The fixture gives each test its own
 * temporary folder, in which the tests prepare key files, links or obstacles before they call
 * load_or_create. Errors are compared by their full text.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "files/files.hpp"
#include "wisko_base/hex.hpp"
#include "wisko_core/identity.hpp"
#include "wisko_core/util.hpp"

namespace {

namespace fs = std::filesystem;
using namespace wisko_core;

// RFC 8032 section 7.1, test 1.
constexpr const char* kSeed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
// The public key that belongs to kSeed. Comparing it shows that the file's digits became the right
// secret bytes in the right order.
constexpr const char* kPublic = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

class ProtocolIdentity : public ::testing::Test {
 protected:
  // Directory order is unspecified, so comparing the result with a list is sound just for folders
  // with one entry, as in these tests.
  static std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
    return out;
  }

  // Must stay above root_, whose initialiser reads it: members are initialised in the order of
  // declaration.
  wisko_test::TempDir temp_{"identity"};
  fs::path root_ = temp_.path();
};

TEST_F(ProtocolIdentity, FirstStartCreatesTheKeyOnce) {
  // Neither level exists yet, so the missing parent has to be created too.
  fs::path dir = root_ / "data" / "wisko";
  auto first = Identity::load_or_create(dir);
  ASSERT_TRUE(first) << first.error().chain();
  fs::path key = dir / "identity.key";
  EXPECT_EQ(first->path, key);
  std::string text = wisko_test::read_file(key);
  ASSERT_EQ(text.size(), 64u);
  EXPECT_EQ(text, wisko_base::hex::encode(first->secret_key.bytes()));  // lowercase, no line break
  struct stat st;
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  // The mask removes the file type bits. What remains must be read and write for the owner and
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"identity.key"});  // no temporary left

  auto second = Identity::load_or_create(dir);
  ASSERT_TRUE(second) << second.error().chain();
  EXPECT_EQ(second->secret_key.bytes(), first->secret_key.bytes());
  struct stat again;
  ASSERT_EQ(::stat(key.c_str(), &again), 0);
  // Equal keys alone would not show a rewrite with the same content. A file put in its place would
  // normally have another inode, and a write in place would move the modification time.
  EXPECT_EQ(again.st_ino, st.st_ino);
  EXPECT_EQ(again.st_mtim.tv_nsec, st.st_mtim.tv_nsec);
}

TEST_F(ProtocolIdentity, KeyFileContents) {
  std::string upper = kSeed;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  std::string plus_a;
  // Each pair "+a" is read as a number with a sign, giving 0x0a, so 64 characters make 32 bytes.
  for (int i = 0; i < 32; ++i) plus_a += "+a";
  std::string s63 = std::string(kSeed).substr(0, 63);
  std::string with_g = std::string(kSeed).substr(0, 63) + "g";
  struct Case {
    std::string content;
    std::string result;  // the public key's hex, or the error text
  } cases[] = {
      {kSeed, kPublic},
      {std::string(kSeed) + "\n", kPublic},
      {std::string("  \t") + kSeed + " \r\n", kPublic},
      {std::string("\u3000") + kSeed + "\u00a0\u2028", kPublic},
      {upper, kPublic},
      {plus_a, ""},  // checked below: 32 bytes of 0x0a
      {"", "identity.key is malformed"},
      {"\n", "identity.key is malformed"},
      {s63, "identity.key is malformed"},
      {std::string(kSeed) + "0", "identity.key is malformed"},
      {with_g, "invalid digit found in string"},
      {s63.substr(0, 62) + "-1", "invalid digit found in string"},
      {s63.substr(0, 62) + "\u00e9", "invalid digit found in string"},
      {s63.substr(0, 62) + "a\xff", "identity.key is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    // The index of the case names its folder, so no case finds the key of an earlier one. This
    // needs `c` to be a reference into the array.
    fs::path dir = root_ / std::to_string(&c - cases);
    fs::create_directories(dir);
    wisko_test::write_file(dir / "identity.key", c.content);
    auto id = Identity::load_or_create(dir);
    EXPECT_EQ(wisko_test::read_file(dir / "identity.key"), c.content);  // never rewritten
    // The length of the expected text selects the check: 64 characters mean a public key, none the
    // special case, anything else an error. An expected error of exactly 64 characters would be
    // taken for a key.
    if (c.result.size() == 64) {
      ASSERT_TRUE(id) << c.content << ": " << id.error().chain();
      EXPECT_EQ(id->secret_key.public_key().to_hex(), c.result);
    } else if (c.result.empty()) {
      ASSERT_TRUE(id);
      wisko_p2p::SecretKey::Bytes tens;
      tens.fill(0x0a);
      EXPECT_EQ(id->secret_key.bytes(), tens);
    } else {
      ASSERT_FALSE(id) << c.content;
      EXPECT_EQ(id.error().chain(), c.result) << c.content;
    }
  }
}

TEST_F(ProtocolIdentity, NeverOverAnExistingName) {
  // A dangling link: its metadata cannot be read, yet the name is taken.
  fs::create_symlink(root_ / "elsewhere", root_ / "identity.key");
  auto id = Identity::load_or_create(root_);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().chain(), "File exists");
  // The link was neither replaced nor followed: its target still does not exist, and no temporary
  // file stays beside it.
  EXPECT_TRUE(fs::is_symlink(root_ / "identity.key"));
  EXPECT_FALSE(fs::exists(root_ / "elsewhere"));
  EXPECT_EQ(names_in(root_), std::vector<std::string>{"identity.key"});
}

TEST_F(ProtocolIdentity, FolderThatCannotBeCreated) {
  wisko_test::write_file(root_ / "plain-file", "x");
  // A regular file stands where a parent folder is needed, so creation fails whatever the user's
  // permissions.
  fs::path dir = root_ / "plain-file" / "wisko";
  auto id = Identity::load_or_create(dir);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(), "creating " + dir.string());
  // One text for the context and one for the cause below it.
  EXPECT_EQ(id.error().texts().size(), 2u);
}

TEST(ProtocolIds, TextForms) {
  TransferId zeros{};
  EXPECT_EQ(wisko_base::hex::encode(zeros), std::string(32, '0'));
  EXPECT_EQ(parse_hex16(wisko_base::hex::encode(zeros)), zeros);
  TransferId id;
  // The values run 0x0a, 0x1b, 0x2c and so on. The last is 15 * 17 + 10 = 265, which the cast
  // wraps to 0x09.
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(i * 17 + 10);
  EXPECT_EQ(wisko_base::hex::encode(id), "0a1b2c3d4e5f708192a3b4c5d6e7f809");
  EXPECT_EQ(wisko_p2p::SecretKey::generate().public_key().to_hex().size(), 64u);

  std::string plus_a;
  for (int i = 0; i < 16; ++i) plus_a += "+a";
  TransferId tens;
  tens.fill(10);
  // The bad prefixes replace as many bytes as they add, so those texts keep 32 bytes and fail on
  // content, not length. Unlike in the key file, a leading space is not dropped here. A plus sign
  // is accepted before a digit, but a minus sign or a second plus is not.
  struct Case {
    std::string text;
    std::optional<TransferId> bytes;
  } cases[] = {
      {wisko_base::hex::encode(id), id},
      {"0A1B2C3D4E5F708192A3B4C5D6E7F809", id},
      {plus_a, tens},
      {wisko_base::hex::encode(id).substr(1), std::nullopt},
      {wisko_base::hex::encode(id) + "0", std::nullopt},
      {std::string(" ") + wisko_base::hex::encode(id).substr(1), std::nullopt},
      {std::string("\u00e9") + wisko_base::hex::encode(id).substr(2), std::nullopt},
      {std::string("-a") + wisko_base::hex::encode(id).substr(2), std::nullopt},
      {std::string("++") + wisko_base::hex::encode(id).substr(2), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_hex16(c.text), c.bytes) << c.text;
}

}  // namespace
