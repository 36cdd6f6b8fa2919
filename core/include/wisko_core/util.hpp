#pragma once
// Transfer ids as text, UTF-8 helpers, and the path rules of manifests. An endpoint id is
// written by its own `to_hex`.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "wisko_base/hex.hpp"
#include "wisko_p2p/ids.hpp"

namespace wisko_core {

using TransferId = std::array<std::uint8_t, 16>;

// 32 lowercase hexadecimal characters.
inline std::string hex16(const TransferId& id) { return wisko_base::hex::encode(id); }
// The bytes of a transfer id from exactly 32 characters, two per byte (two hex digits of either
// case, or '+' and one digit); nothing for any other text.
std::optional<TransferId> parse_hex16(std::string_view text);
// Fills `out` from exactly 2 * out.size() characters under the pair rule of `parse_hex16`;
// false when the length differs or a pair does not decode.
bool decode_hex_pairs(std::string_view text, std::span<std::uint8_t> out);

bool is_valid_utf8(std::string_view text);
// `text` with each ill-formed sequence replaced by U+FFFD (one per maximal invalid subpart).
std::string utf8_lossy(std::string_view text);

// The final name of `path` as text (invalid UTF-8 replaced), or "untitled" when it has none
// (empty, a root, or ending in "..").
std::string file_name_of(const std::filesystem::path& path);
// Whether `text` is acceptable as a relative path inside a manifest: not empty, no leading '/'
// or '\', no NUL, no drive letter form ("C:"), and no empty, "." or ".." part between '/' or
// '\' separators.
bool is_safe_relative(std::string_view text);

}  // namespace wisko_core
