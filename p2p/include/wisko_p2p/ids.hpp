#pragma once
// Endpoint identities: Ed25519 keys. An endpoint id is the 32-byte public key, written as 64
// lowercase hexadecimal characters. Any thread may use these values.

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "wisko_base/error.hpp"

namespace wisko_p2p {

using wisko_base::Result;

class EndpointId {
 public:
  static constexpr std::size_t kSize = 32;
  using Bytes = std::array<std::uint8_t, kSize>;

  EndpointId() = default;
  // Fails unless `bytes` is a valid Ed25519 public key.
  static Result<EndpointId> from_bytes(const Bytes& bytes);
  // 64 hexadecimal digits, or the 52-character base32 form (RFC 4648 alphabet, no padding) in
  // either case, naming a valid Ed25519 public key.
  static Result<EndpointId> parse(std::string_view text);

  const Bytes& bytes() const { return bytes_; }
  std::string to_hex() const;
  // The first `n` hex characters, for log lines and short labels.
  std::string short_hex(std::size_t n = 8) const { return to_hex().substr(0, n); }

  auto operator<=>(const EndpointId&) const = default;

 private:
  explicit EndpointId(const Bytes& bytes) : bytes_(bytes) {}
  Bytes bytes_{};
};

// An Ed25519 secret key, kept as its 32-byte seed.
class SecretKey {
 public:
  static constexpr std::size_t kSize = 32;
  using Bytes = std::array<std::uint8_t, kSize>;
  using Signature = std::array<std::uint8_t, 64>;

  static SecretKey generate();
  static SecretKey from_bytes(const Bytes& seed);

  const Bytes& bytes() const { return seed_; }
  EndpointId public_key() const { return public_; }
  Signature sign(std::span<const std::uint8_t> message) const;

 private:
  SecretKey(const Bytes& seed);
  Bytes seed_{};
  EndpointId public_;
};

bool verify_signature(const EndpointId& signer, std::span<const std::uint8_t> message,
                      const SecretKey::Signature& signature);

}  // namespace wisko_p2p

template <>
struct std::hash<wisko_p2p::EndpointId> {
  std::size_t operator()(const wisko_p2p::EndpointId& id) const noexcept {
    std::size_t h = 0;
    for (int i = 0; i < 8; ++i) h = h << 8 | id.bytes()[i];
    return h;
  }
};
