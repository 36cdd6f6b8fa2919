/*
 * Routes log lines from named loggers through one shared fan-out sink to the console and any added
 * sinks. A single registry, built on first use, holds the filter, the loggers made so far and the
 * console sink. Making a `Logger` reuses or creates the entry for its target and sets its level
 * from the current filter; `init` replaces the filter and sets the level of the existing entries
 * again. The registry's mutex guards these steps, so a logger made while `init` runs gets either
 * the old level and then the new one, or the new one at once.
 */
#include "wisko_base/log.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

namespace wisko_base::log {
namespace {

std::optional<Level> parse_level(std::string_view word) {
  // There is no level below debug here, so "trace" means debug. Words are matched in lower case
  // only.
  if (word == "debug" || word == "trace") return Level::debug;
  if (word == "info") return Level::info;
  if (word == "warn" || word == "warning") return Level::warn;
  if (word == "error") return Level::error;
  if (word == "off") return Level::off;
  return std::nullopt;
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::debug:
      return spdlog::level::debug;
    case Level::info:
      return spdlog::level::info;
    case Level::warn:
      return spdlog::level::warn;
    case Level::error:
      return spdlog::level::err;
    case Level::off:
      return spdlog::level::off;
  }
  return spdlog::level::off;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A module path: words of letters, digits and '_' joined by "::".
bool is_target(std::string_view s) {
  if (s.empty()) return false;
  while (true) {
    auto sep = s.find("::");
    // Without a separator `sep` is `npos` and the word is the whole rest. "a::" leaves an empty
    // rest, which the next turn refuses, and "a:b" fails on its single colon.
    auto word = s.substr(0, sep);
    if (word.empty()) return false;
    for (char c : word) {
      bool ok =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
      if (!ok) return false;
    }
    if (sep == std::string_view::npos) return true;
    s.remove_prefix(sep + 2);
  }
}

spdlog::sink_ptr console_sink(Destination destination) {
  spdlog::sink_ptr sink;
  if (destination == Destination::standard_output) {
    sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  } else {
    sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  }
  // The pattern writes a literal Z, so the time type must stay UTC; spdlog would use local time by
  // default.
  sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%eZ %l %n: %v",
                                                                  spdlog::pattern_time_type::utc));
  return sink;
}

// All loggers share one fan-out sink, so that sinks added later reach every target.
struct Registry {
  std::mutex mutex;
  // Dereferenced without a check, here and in `init`, so `kDefaultFilter` must always be a text
  // that parses.
  Filter filter = *Filter::parse(kDefaultFilter);
  std::shared_ptr<spdlog::sinks::dist_sink_mt> fanout;
  spdlog::sink_ptr console;
  // Entries are not removed, so a target's level still follows `init` after its last `Logger` is
  // gone.
  std::vector<std::shared_ptr<spdlog::logger>> loggers;

  Registry()
      : fanout(std::make_shared<spdlog::sinks::dist_sink_mt>()),
        console(console_sink(Destination::standard_output)) {
    fanout->add_sink(console);
  }
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter f;
  bool any = false;
  while (!text.empty()) {
    auto comma = text.find(',');
    auto item = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    // Empty items are skipped, so "info," is accepted, but "," alone leaves `any` false and gives
    // nothing.
    if (item.empty()) continue;
    any = true;
    auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      // Level words are tried before targets, so a bare "info" sets the default and cannot name a
      // module. With several bare levels the last one stands.
      if (auto level = parse_level(item)) {
        f.default_ = *level;
      } else if (is_target(item)) {
        // A bare target enables everything under it.
        f.rules_.emplace_back(std::string(item), Level::debug);
      } else {
        return std::nullopt;
      }
      continue;
    }
    auto target = trim(item.substr(0, eq));
    auto level = parse_level(trim(item.substr(eq + 1)));
    // One bad directive refuses the whole text. "a=b=c" splits at the first '=' and fails because
    // "b=c" is no level.
    if (!level || !is_target(target)) return std::nullopt;
    f.rules_.emplace_back(std::string(target), *level);
  }
  if (!any) return std::nullopt;
  return f;
}

Level Filter::level_for(std::string_view target) const {
  const std::pair<std::string, Level>* best = nullptr;
  for (const auto& rule : rules_) {
    // A plain text prefix, not cut at "::": the rule "wisko_desktop" is meant to reach
    // "wisko_desktop_lib::x", and "wisko_core" would also match "wisko_core2". With `>=` the later
    // of two equal rules wins, so "a=info,a=debug" gives debug.
    if (target.starts_with(rule.first) && (!best || rule.first.size() >= best->first.size())) {
      best = &rule;
    }
  }
  return best ? best->second : default_;
}

void init(std::string_view filter) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto parsed = Filter::parse(filter);
  r.filter = parsed ? std::move(*parsed) : *Filter::parse(kDefaultFilter);
  for (auto& l : r.loggers) l->set_level(to_spdlog(r.filter.level_for(l->name())));
}

void init_from_env() {
  const char* env = std::getenv("WISKO_LOG");
  init(env && *env ? std::string_view(env) : kDefaultFilter);
}

void set_destination(Destination destination) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto next = console_sink(destination);
  // `console` remembers which sink is ours, so that sinks added through `add_sink` stay in place
  // when the destination changes.
  r.fanout->remove_sink(r.console);
  r.fanout->add_sink(next);
  r.console = std::move(next);
}

// No registry lock is needed: the `fanout` pointer is not changed after construction, and the sink
// has a mutex of its own.
void add_sink(spdlog::sink_ptr sink) { registry().fanout->add_sink(std::move(sink)); }
void remove_sink(const spdlog::sink_ptr& sink) { registry().fanout->remove_sink(sink); }

Logger::Logger(std::string target) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // Search and insertion happen under one lock, so two threads naming the same target end up
  // sharing one logger.
  auto found = std::find_if(r.loggers.begin(), r.loggers.end(),
                            [&](const auto& l) { return l->name() == target; });
  if (found != r.loggers.end()) {
    impl_ = *found;
    return;
  }
  impl_ = std::make_shared<spdlog::logger>(target, r.fanout);
  // A new spdlog logger starts at info, so without this line the filter would not hold for it
  // until the next `init`.
  impl_->set_level(to_spdlog(r.filter.level_for(target)));
  r.loggers.push_back(impl_);
}

bool Logger::enabled(Level level) const { return impl_->should_log(to_spdlog(level)); }

}  // namespace wisko_base::log
