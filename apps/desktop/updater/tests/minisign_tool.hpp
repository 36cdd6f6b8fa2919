#pragma once
// Key pairs and signatures made by the real `minisign` command, in a folder the test owns, and
// the build-setting form of a public key. Failures mean the machine cannot run the test.

#include <sodium.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "files/files.hpp"

namespace wisko_desktop::updater::testing {

namespace fs = std::filesystem;

inline bool minisign_available() { return std::system("minisign -v >/dev/null 2>&1") == 0; }

// The standard base64 of `text`.
inline std::string base64(std::string_view text) {
  std::string out(sodium_base64_ENCODED_LEN(text.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(text.data()),
                    text.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

inline std::string quoted(const fs::path& p) {
  std::string out = "'";
  out += p.string();
  out += "'";
  return out;
}

struct SigningKey {
  fs::path public_file;
  fs::path secret_file;
  std::string public_text;  // the two-line public-key file
  std::string setting;      // what a build carries: base64 of `public_text`

  // The .minisig text of `file` with `trusted_comment`; nothing when the tool failed.
  std::optional<std::string> sign(const fs::path& file, std::string_view trusted_comment) const {
    fs::path out = file.string() + ".minisig";
    std::string cmd = "minisign -S -s " + quoted(secret_file) + " -m " + quoted(file) + " -x " +
                      quoted(out) + " -t '" + std::string(trusted_comment) + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return std::nullopt;
    return wisko_test::read_file(out);
  }
};

// A fresh key pair without a password (`minisign -G -W`) in `dir`/`name`.
inline std::optional<SigningKey> make_signing_key(const fs::path& dir, std::string_view name) {
  fs::path folder = dir / name;
  fs::create_directories(folder);
  SigningKey key;
  key.public_file = folder / "minisign.pub";
  key.secret_file = folder / "minisign.key";
  std::string cmd = "minisign -G -W -p " + quoted(key.public_file) + " -s " +
                    quoted(key.secret_file) + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  key.public_text = wisko_test::read_file(key.public_file);
  key.setting = base64(key.public_text);
  return key;
}

}  // namespace wisko_desktop::updater::testing
