#pragma once
// Desktop entries: the text of the program's entries (launch at login, the `wisko://` link
// handler), the quoting of their Exec key, and writing them. Without GTK, for the tests.
// Any thread; writers of the same entry take turns on the caller's side (the main thread).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wisko_base/error.hpp"
#include "wisko_desktop/platform/environment.hpp"

namespace wisko_desktop::shell {

// One file name for every entry of the program, after the application identifier, so that
// desktops match the running program to its entry.
inline constexpr std::string_view kDesktopFileName = "com.talverdine.wisko.desktop";
inline constexpr std::string_view kLinkMimeType = "x-scheme-handler/wisko";

// `path` as the first word of an Exec value: in double quotes with '"', '`', '$' and '\' escaped,
// '%' doubled (it starts field codes), then escaped once more as an entry's string value ('\' and
// line breaks), so that a path with spaces or any of these characters starts that program.
std::string exec_quoted(std::string_view path);

// The program that an entry's Exec key starts (its first word with the quoting undone); nothing
// when the [Desktop Entry] group has no Exec key or its value does not parse.
std::optional<std::string> exec_program(std::string_view entry);

// The text of an entry that starts `program` with `arguments` (written after the program as they
// are: field codes or plain words), with `extra` lines ("Key=value\n") at its end.
std::string desktop_entry(const std::filesystem::path& program, std::string_view arguments,
                          std::string_view extra);

// The entry that opens `wisko://` links: the program with the link as its argument, hidden from
// menus (the program lives in the tray), registered for the link scheme.
std::string link_handler_entry(const std::filesystem::path& program);

// Whether the link handler entry must be written: there is none (`existing` is nothing) or its
// Exec starts another program than `program`.
bool link_handler_needs_writing(const std::optional<std::string>& existing,
                                const std::filesystem::path& program);

// The folder of application entries: $XDG_DATA_HOME/applications when that is absolute, else
// ~/.local/share/applications.
wisko_base::Result<std::filesystem::path> applications_dir(const platform::EnvLookup& env);

// Writes `text` as `dir`/kDesktopFileName, whole or not at all, making `dir` when missing.
wisko_base::Status write_desktop_file(const std::filesystem::path& dir, std::string_view text);

// Writes the link handler entry for `program` when it needs writing; whether it wrote it.
wisko_base::Result<bool> install_link_handler(const std::filesystem::path& program,
                                              const platform::EnvLookup& env);

// The command that makes the written entry the default handler of `wisko://` links.
std::vector<std::string> link_handler_registration();

}  // namespace wisko_desktop::shell
