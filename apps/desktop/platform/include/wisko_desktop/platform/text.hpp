#pragma once
// Small checks on texts that come from files, commands and the environment. Pure; any thread.

#include <string_view>

namespace wisko_desktop::platform {

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
bool is_valid_utf8(std::string_view text);

// `text` without the Unicode white space (ASCII blanks and controls \t..\r, U+0085, U+00A0, the
// U+2000 block, U+3000, ...) at both ends. Expects valid UTF-8; other bytes are kept as they are.
std::string_view trim_whitespace(std::string_view text);

}  // namespace wisko_desktop::platform
