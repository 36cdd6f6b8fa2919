/*
 * Decodes minisign public keys and signature texts and verifies bytes against them. The parse
 * functions check the exact decoded length and the two-letter algorithm mark before filling
 * fixed-size arrays, so verify() works on fields of known size. verify() returns the trusted
 * comment only when both signatures hold, and signed_version() can then read the version out of
 * it. Each function that parses or verifies calls sodium_init() first, which may be repeated at no
 * harm.
 */
#include "wisko_desktop/updater/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <vector>

namespace wisko_desktop::updater {

namespace {

using wisko_base::fail;

constexpr std::string_view kMalformedKey = "the update signing key of this build is malformed";
constexpr std::string_view kMalformedSignature = "the update's signature is malformed";

// Exactly the decoded bytes of standard base64 (padding required, no blanks).
std::optional<std::vector<std::uint8_t>> from_base64(std::string_view text) {
  // Four characters give at most three bytes, and the extra three cover a length that is not a
  // multiple of four: a 56-character key line gets 45 bytes of room for its 42.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium stops at the first character it cannot take and may still
  // report success, so the end is compared to refuse trailing text.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

// The lines of a text, without their "\r\n" or "\n" ends; a last empty line is dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    // Blank lines in the middle are kept, so they count towards the exact number of lines the
    // callers ask for.
    auto at = text.find('\n');
    auto line = text.substr(0, at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return out;
}

template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& to, const std::vector<std::uint8_t>& from,
               std::size_t at) {
  // There is no bounds check here: callers must have tested the size of `from` first.
  std::copy_n(from.begin() + static_cast<std::ptrdiff_t>(at), N, to.begin());
}

bool starts_with(std::string_view s, std::string_view prefix) {
  // substr stops at the end of the text, so one shorter than the prefix compares unequal and does
  // not throw.
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

Result<PublicKey> parse_public_key_line(std::string_view line) {
  if (sodium_init() < 0) return fail("libsodium cannot start");
  auto bytes = from_base64(line);
  if (!bytes || bytes->size() != 2 + 8 + 32 || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
    return fail(std::string(kMalformedKey));
  }
  PublicKey key;
  // Bytes 0 and 1 are the mark, 2 to 9 the key id and 10 to 41 the key, which makes the 42 tested
  // above.
  copy_into(key.key_id, *bytes, 2);
  copy_into(key.key, *bytes, 10);
  return key;
}

Result<PublicKey> parse_public_key_setting(std::string_view setting) {
  if (sodium_init() < 0) return fail("libsodium cannot start");
  auto text = from_base64(setting);
  if (!text) return fail(std::string(kMalformedKey));
  auto lines =
      lines_of(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
  if (lines.size() != 2 || !starts_with(lines[0], "untrusted comment: ")) {
    return fail(std::string(kMalformedKey));
  }
  return parse_public_key_line(lines[1]);
}

Result<Signature> parse_signature(std::string_view text) {
  if (sodium_init() < 0) return fail("libsodium cannot start");
  auto lines = lines_of(text);
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines.size() != 4 || !starts_with(lines[0], "untrusted comment: ") ||
      !starts_with(lines[2], kTrusted)) {
    return fail(std::string(kMalformedSignature));
  }
  auto sig = from_base64(lines[1]);
  auto global = from_base64(lines[3]);
  if (!sig || sig->size() != 2 + 8 + 64 || !global || global->size() != 64) {
    return fail(std::string(kMalformedSignature));
  }
  // This follows the size test, so the indexing is in range. A signature marked "Ed" has the same
  // 74 bytes and gets this more exact text.
  if ((*sig)[0] != 'E' || (*sig)[1] != 'D') {
    return fail("the update's signature uses an unsupported algorithm");
  }
  Signature out;
  copy_into(out.key_id, *sig, 2);
  copy_into(out.signature, *sig, 10);
  out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  copy_into(out.global_signature, *global, 0);
  return out;
}

Result<std::string> verify(std::span<const std::uint8_t> data, const Signature& signature,
                           const PublicKey& key) {
  if (sodium_init() < 0) return fail("libsodium cannot start");
  // The key id is only a label that allows a clearer message; the two verifications below are what
  // prove the signer.
  if (signature.key_id != key.key_id) return fail("the update is signed with another key");

  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
  crypto_generichash_state state;
  // BLAKE2b mixes the output length into its starting state, so init and final must be given the
  // same size.
  crypto_generichash_init(&state, nullptr, 0, digest.size());
  // In pieces: the length argument is an unsigned long long, the data may be large.
  constexpr std::size_t kPiece = 1 << 20;
  // Pieces give the same digest as one call: 2.5 MiB is hashed as 1, 1 and 0.5 MiB. Empty data
  // skips the loop and gets the digest of no bytes.
  for (std::size_t at = 0; at < data.size(); at += kPiece) {
    auto piece = data.subspan(at, std::min(kPiece, data.size() - at));
    crypto_generichash_update(&state, piece.data(), piece.size());
  }
  crypto_generichash_final(&state, digest.data(), digest.size());
  if (crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(),
                                  key.key.data()) != 0) {
    return fail("the update's signature does not verify");
  }

  // The second signature covers the 64 bytes of the first and then the comment's text. This ties
  // the comment to this data, so one taken from another signature by the same key fails.
  std::vector<std::uint8_t> signed_comment(signature.signature.begin(), signature.signature.end());
  signed_comment.insert(signed_comment.end(), signature.trusted_comment.begin(),
                        signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), signed_comment.data(),
                                  signed_comment.size(), key.key.data()) != 0) {
    return fail("the update's trusted comment does not verify");
  }
  return signature.trusted_comment;
}

std::optional<std::string> signed_version(std::string_view trusted_comment) {
  constexpr std::string_view kField = "version:";
  std::optional<std::string> found;
  std::string_view rest = trusted_comment;
  while (!rest.empty()) {
    auto at = rest.find_first_of(" \t");
    auto field = rest.substr(0, at);
    if (starts_with(field, kField)) {
      // Two fields give nothing even when they agree, so there is no choice to make between them.
      if (found) return std::nullopt;
      found = std::string(field.substr(kField.size()));
    }
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + 1);
  }
  if (found && found->empty()) return std::nullopt;
  return found;
}

}  // namespace wisko_desktop::updater
