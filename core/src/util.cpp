#include "wisko_core/util.hpp"

#include "wisko_base/hex.hpp"

namespace wisko_core {

std::string hex16(const TransferId& id) { return wisko::hex::encode(id); }

std::optional<TransferId> parse_hex16(std::string_view text) {
  if (text.size() != 32) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  TransferId out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    char a = text[2 * i], b = text[2 * i + 1];
    int hi = a == '+' ? 0 : digit(a);
    int lo = digit(b);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace wisko_core
