#pragma once
// Transfer ids and their text form.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wisko_core {

using TransferId = std::array<std::uint8_t, 16>;

// 32 lowercase hexadecimal characters.
std::string hex16(const TransferId& id);
// The bytes of a transfer id from exactly 32 characters, two per byte (two hex digits of either
// case, or '+' and one digit); nothing for any other text.
std::optional<TransferId> parse_hex16(std::string_view text);

}  // namespace wisko_core
