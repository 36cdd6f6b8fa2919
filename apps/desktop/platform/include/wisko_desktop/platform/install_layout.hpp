#pragma once
// Where an install puts the program's files: the application entry beside {prefix}/bin. The
// shell asks it to know whether it writes entries of its own, the updater whether a package
// manager owns the program file. Any thread.

#include <filesystem>
#include <optional>
#include <string_view>

#include "wisko_desktop/config/config.hpp"

namespace wisko_desktop::platform {

using config::kDesktopFileName;

// The application entry that an install put beside `program`: {prefix}/share/applications/
// kDesktopFileName when `program` is {prefix}/bin/{name} and that file exists. A program run from
// its build folder has none.
std::optional<std::filesystem::path> installed_entry(const std::filesystem::path& program);

}  // namespace wisko_desktop::platform
