#pragma once
// Lowercase hexadecimal text for ids and keys.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wisko_base::hex {

std::string encode(std::span<const std::uint8_t> bytes);
// Accepts upper and lower case; nullopt on an odd length or a non-hex character.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

// Exactly N bytes from exactly 2N hex characters, else nullopt.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> decode_fixed(std::string_view text) {
  if (text.size() != 2 * N) return std::nullopt;
  auto bytes = decode(text);
  if (!bytes) return std::nullopt;
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = (*bytes)[i];
  return out;
}

}  // namespace wisko_base::hex
