/*
 * Looks up environment variables through a replaceable function and derives base folders from
 * them. A folder variable counts only when it holds an absolute path; otherwise the home folder
 * falls back to the user database, and an XDG folder to a path below home.
 */
#include "wisko_desktop/platform/environment.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace wisko_desktop::platform {

EnvLookup process_environment() {
  // Reads the variable at each call, so later changes to the environment are seen.
  return [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

EnvLookup fixed_environment(std::map<std::string, std::string> variables) {
  return [variables = std::move(variables)](const std::string& name) -> std::optional<std::string> {
    auto it = variables.find(name);
    if (it == variables.end()) return std::nullopt;
    return it->second;
  };
}

wisko_base::Result<std::filesystem::path> home_folder(const EnvLookup& env) {
  if (auto home = env("HOME"); home && !home->empty() && home->front() == '/') {
    return std::filesystem::path(*home);
  }
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no fixed size to suggest.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A user without an entry gives 0 with `found` left null, so both are checked. The entry's
  // strings lie in `buffer`, so the path is copied out before returning.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return std::filesystem::path(found->pw_dir);
  }
  return wisko_base::fail("no home folder");
}

std::filesystem::path xdg_folder(const EnvLookup& env, const std::string& variable,
                                 const std::filesystem::path& home,
                                 const std::filesystem::path& fallback) {
  if (auto value = env(variable); value && !value->empty() && value->front() == '/') {
    return std::filesystem::path(*value);
  }
  return home / fallback;
}

}  // namespace wisko_desktop::platform
