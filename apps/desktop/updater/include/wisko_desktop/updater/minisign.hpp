#pragma once
// minisign signatures, checked with libsodium. A public key is "Ed", an 8-byte key id and a
// 32-byte Ed25519 key; a signature file is four lines: an untrusted comment, "ED", the key id
// and the Ed25519 signature of the file's BLAKE2b-512 digest, the trusted comment, and the
// Ed25519 signature of the first signature followed by the trusted comment's text. Only the
// prehashed "ED" form is taken: every other algorithm is refused. Plain functions; any thread.
//
// Failure texts (what a user sees when an update is refused):
//   "the update signing key of this build is malformed"
//   "the update's signature is malformed"
//   "the update's signature uses an unsupported algorithm"
//   "the update is signed with another key"
//   "the update's signature does not verify"
//   "the update's trusted comment does not verify"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "wisko_base/error.hpp"

namespace wisko_desktop::updater {

using wisko_base::Result;

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// The key line of a public-key text ("RW..."): the base64 of "Ed", the key id and the key.
Result<PublicKey> parse_public_key_line(std::string_view line);
// The form a build carries: the standard base64 of the whole two-line public-key text (a
// comment line, then the key line).
Result<PublicKey> parse_public_key_setting(std::string_view setting);

struct Signature {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// The text of a .minisig file. Line ends may be "\n" or "\r\n".
Result<Signature> parse_signature(std::string_view text);

// Checks `data` against `signature` and `key`: the key id, the signature of the data's digest,
// then the trusted comment's. Gives the trusted comment.
Result<std::string> verify(std::span<const std::uint8_t> data, const Signature& signature,
                           const PublicKey& key);

// The value of the "version:" field of a trusted comment ("version:0.2.27 file:wisko"), where
// fields are separated by blanks or tabs; nothing when there is none or more than one.
std::optional<std::string> signed_version(std::string_view trusted_comment);

}  // namespace wisko_desktop::updater
