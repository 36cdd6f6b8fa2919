#pragma once
// Desktop entries: the text of the program's entries (launch at login, the application entry
// that also opens `wisko://` links), the quoting of their Exec key, writing them, and the icon
// they name. Without GTK, for the tests.
// Any thread; writers of the same entry take turns on the caller's side (the main thread).

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wisko_base/error.hpp"
#include "wisko_desktop/platform/environment.hpp"
#include "wisko_desktop/platform/install_layout.hpp"
#include "wisko_desktop/shell/app_icon.hpp"

namespace wisko_desktop::shell {

using platform::kDesktopFileName;
inline constexpr std::string_view kLinkMimeType = "x-scheme-handler/wisko";

// `path` as the first word of an Exec value: '%' doubled (it starts field codes); in double quotes
// with '"', '`', '$' and '\' escaped only when it holds a character the format reserves (a space,
// a quote, a shell character), since simple launchers (the generic xdg-open) run the word as it is
// written; then escaped once more as an entry's string value ('\' and line breaks).
std::string exec_quoted(std::string_view path);

// The program that an entry's Exec key starts (its first word with the quoting undone); nothing
// when the [Desktop Entry] group has no Exec key or its value does not parse.
std::optional<std::string> exec_program(std::string_view entry);

// The text of an entry that starts `program` with `arguments` (written after the program as they
// are: field codes or plain words), with `extra` lines ("Key=value\n") at its end.
std::string desktop_entry(const std::filesystem::path& program, std::string_view arguments,
                          std::string_view extra);

// The application entry: shown in the desktop's application menu with the program's name and
// icon, so that where no tray shows the icon the menu starts the program (or, when it runs, shows
// its popover); with the link as its argument it opens `wisko://` links, registered for the
// scheme.
std::string link_handler_entry(const std::filesystem::path& program);

// Whether the entry must be written: there is none (`existing` is nothing), its Exec starts
// another program than `program`, or it is the hidden entry that earlier versions wrote for it
// (a person's edits stay).
bool link_handler_needs_writing(const std::optional<std::string>& existing,
                                const std::filesystem::path& program);

// The folder of application entries: $XDG_DATA_HOME/applications when that is absolute, else
// ~/.local/share/applications.
wisko_base::Result<std::filesystem::path> applications_dir(const platform::EnvLookup& env);

// The user's hicolor icon theme beside it: $XDG_DATA_HOME/icons/hicolor, else
// ~/.local/share/icons/hicolor.
wisko_base::Result<std::filesystem::path> hicolor_dir(const platform::EnvLookup& env);

// Writes each of `icons` as `hicolor`/{size}/apps/{kIconName}.png where it is missing or holds
// other bytes; how many it wrote.
wisko_base::Result<int> install_icons(const std::filesystem::path& hicolor,
                                      std::span<const IconFile> icons);

// Writes `text` as `dir`/kDesktopFileName, whole or not at all, making `dir` when missing.
wisko_base::Status write_desktop_file(const std::filesystem::path& dir, std::string_view text);

using platform::installed_entry;

// Whether the user's entry `existing` must go when `program` runs installed: it starts another
// program by its full path (one that a run from a build folder wrote), and would hide the
// installed entry from the menu and the link scheme. An entry naming the program bare, or this
// program, is a person's and stays.
bool user_entry_shadows_install(const std::optional<std::string>& existing,
                                const std::filesystem::path& program);

// A program run from its build folder puts `icons` into the user's icon theme, then writes the
// entry for `program` when it needs writing. An installed program (installed_entry) has both from
// its install: it writes nothing, and removes the user's entry where that shadows the installed
// one and the icons under kIconName that an earlier run put into the user's theme. Whether it
// wrote the entry (then it needs registering).
wisko_base::Result<bool> install_link_handler(const std::filesystem::path& program,
                                              const platform::EnvLookup& env,
                                              std::span<const IconFile> icons = icon_files());

// The command that makes the written entry the default handler of `wisko://` links.
std::vector<std::string> link_handler_registration();

}  // namespace wisko_desktop::shell
