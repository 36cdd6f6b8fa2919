#pragma once
// The process environment as this layer reads it, behind a function so that tests pass their own
// variables. The real lookup reads the environment at each call; any thread may call it while no
// thread changes the environment.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "wisko_base/error.hpp"

namespace wisko_desktop::platform {

// The value of one variable, or nothing when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

EnvLookup process_environment();
// Exactly these variables, nothing else.
EnvLookup fixed_environment(std::map<std::string, std::string> variables);

// The user's home folder: $HOME when it is an absolute path, else the password database's entry.
// Fails with "no home folder" when neither gives one.
wisko_base::Result<std::filesystem::path> home_folder(const EnvLookup& env);

// A folder named by an XDG variable: its value when that is an absolute path (relative or empty
// values are ignored, as the XDG rules say), else `home` joined with `fallback`.
std::filesystem::path xdg_folder(const EnvLookup& env, const std::string& variable,
                                 const std::filesystem::path& home,
                                 const std::filesystem::path& fallback);

}  // namespace wisko_desktop::platform
