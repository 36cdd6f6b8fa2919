#pragma once
// The one logging facade. Targets are module paths ("wisko_core::directory"); the desktop
// application's are "wisko_desktop_lib::<part>". Levels error, warn, info, debug. The filter
// ("wisko_core=info,wisko_desktop=info,warn": the longest matching target prefix wins, a bare
// level is the default) comes from WISKO_LOG, else the default below; a text that does not parse
// as a filter gives the default too. Lines go to standard output, one per event with its time,
// level, target and message.
// Thread-safe: any thread may log or make a Logger.

#include <spdlog/spdlog.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wisko_base::log {

enum class Level { debug, info, warn, error, off };

inline constexpr std::string_view kDefaultFilter = "wisko_core=info,wisko_desktop=info,warn";

class Filter {
 public:
  // Directives separated by commas: "<target>=<level>", "<level>" (the default) or "<target>"
  // (everything under it), a target being a module path ("wisko_core::directory"). Nothing when
  // any directive is anything else, or there is none.
  static std::optional<Filter> parse(std::string_view text);
  Level level_for(std::string_view target) const;

 private:
  std::vector<std::pair<std::string, Level>> rules_;
  Level default_ = Level::error;
};

// Reads WISKO_LOG (else the default filter) and applies it to every target; safe to call again.
void init_from_env();
// Applies `filter` (the default filter when it does not parse) to every target, now and later.
void init(std::string_view filter);
// Where log lines go: standard output unless a program whose standard output carries data of its
// own sends them to standard error.
enum class Destination { standard_output, standard_error };
void set_destination(Destination destination);
// Extra destination for every target (tests read what is logged).
void add_sink(spdlog::sink_ptr sink);
void remove_sink(const spdlog::sink_ptr& sink);

class Logger {
 public:
  explicit Logger(std::string target);

  template <class... Args>
  void debug(fmt::format_string<Args...> f, Args&&... args) const {
    impl_->debug(f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void info(fmt::format_string<Args...> f, Args&&... args) const {
    impl_->info(f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void warn(fmt::format_string<Args...> f, Args&&... args) const {
    impl_->warn(f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void error(fmt::format_string<Args...> f, Args&&... args) const {
    impl_->error(f, std::forward<Args>(args)...);
  }
  bool enabled(Level level) const;
  const std::string& target() const { return impl_->name(); }

 private:
  std::shared_ptr<spdlog::logger> impl_;
};

}  // namespace wisko_base::log
