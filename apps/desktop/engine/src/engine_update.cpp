// The update check: asks the shell's updater for a newer version, downloads it (the updater
// checks its signature) and keeps it until the restart that installs it, telling the windows
// when a check starts and ends. An updater that refuses for good (a build without a signing key,
// a program that a package manager installed) is a state, told once: later checks end at once.
// The state itself, with its lock, is `UpdateState` (update_state.hpp), implemented here too.

#include <utility>
#include <variant>

#include "engine_private.hpp"
#include "wisko_base/log.hpp"
#include "wisko_desktop/engine/tray_texts.hpp"

namespace wisko_desktop::engine {

namespace {

using wisko_base::fail;

const wisko_base::log::Logger& logger() {
  static const wisko_base::log::Logger log("wisko_desktop_lib::update");
  return log;
}

}  // namespace

std::variant<UpdateState::Started, UpdateState::Running, UpdateState::Off> UpdateState::begin() {
  std::lock_guard lock(mutex_);
  if (info_.checking) return Running{info_.ready};
  if (info_.off) return Off{info_.error.value_or("")};
  info_.checking = true;
  info_.error.reset();
  return Started{};
}

void UpdateState::finish(std::optional<std::string> error, bool off) {
  std::lock_guard lock(mutex_);
  info_.checking = false;
  if (error) info_.error = std::move(error);
  info_.off = off;
}

bool UpdateState::turn_off(std::string error) {
  std::lock_guard lock(mutex_);
  if (info_.off || info_.checking) return false;
  info_.off = true;
  info_.error = std::move(error);
  return true;
}

bool UpdateState::is_ready(const std::string& version) const {
  std::lock_guard lock(mutex_);
  return info_.ready == version;
}

void UpdateState::set_downloaded(UpdateInfo::Downloaded downloaded) {
  std::lock_guard lock(mutex_);
  info_.ready = downloaded.offer.version;
  info_.downloaded = std::move(downloaded);
}

std::optional<UpdateInfo::Downloaded> UpdateState::take_downloaded() {
  std::lock_guard lock(mutex_);
  return std::exchange(info_.downloaded, std::nullopt);
}

void UpdateState::put_back(UpdateInfo::Downloaded downloaded) {
  std::lock_guard lock(mutex_);
  if (!info_.downloaded) info_.downloaded = std::move(downloaded);
}

UpdateInfo UpdateState::info() const {
  std::lock_guard lock(mutex_);
  return info_;
}

void UpdateState::set(std::optional<std::string> ready, bool checking,
                      std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  info_.ready = std::move(ready);
  info_.checking = checking;
  info_.error = std::move(error);
}

void Engine::note_updates_off() {
  auto obtained = shell().updater();
  if (!obtained) return;  // the first check says why
  Status usable = (*obtained)->available();
  if (usable || usable.error().kind() != wisko_base::Error::Kind::Permanent) return;
  if (!state_->update.turn_off(usable.error().message())) return;
  logger().info("no update checks in this run: {}", usable.error().message());
}

UpdateInfo Engine::update_info() const { return state_->update.info(); }

wisko_base::Task<Result<std::optional<std::string>>> Engine::check_updates(bool quiet) {
  auto begun = state_->update.begin();
  // Another check runs: what is ready now, and nothing else.
  if (auto* running = std::get_if<UpdateState::Running>(&begun)) {
    std::optional<std::string> ready = running->ready;
    co_return ready;
  }
  if (auto* off = std::get_if<UpdateState::Off>(&begun)) {
    co_return fail(wisko_base::Error::Kind::Permanent, off->error);
  }
  emit_state();

  Result<std::optional<std::string>> outcome = std::optional<std::string>();
  do {
    auto obtained = shell().updater();
    if (!obtained) {
      outcome = fail(std::move(obtained.error()));
      break;
    }
    std::shared_ptr<Updater> updater = std::move(*obtained);
    auto checking = updater->check();
    auto offer = co_await std::move(checking);
    if (!offer) {
      outcome = fail(std::move(offer.error()));
      break;
    }
    if (!*offer) break;  // up to date
    std::string version = (*offer)->version;
    // Downloaded already and not installed: no second download.
    if (state_->update.is_ready(version)) {
      outcome = version;
      break;
    }
    auto downloading = updater->download(**offer);
    auto package = co_await std::move(downloading);
    if (!package) {
      outcome = fail(std::move(package.error()));
      break;
    }
    state_->update.set_downloaded(UpdateInfo::Downloaded{std::move(**offer), std::move(*package)});
    outcome = version;
  } while (false);

  const bool off = !outcome && outcome.error().kind() == wisko_base::Error::Kind::Permanent;
  state_->update.finish(outcome ? std::nullopt : std::optional(outcome.error().message()), off);
  if (off) {
    logger().info("no update checks in this run: {}", outcome.error().message());
  } else if (!outcome) {
    logger().warn("update check failed: {}", outcome.error().message());
  } else {
    logger().info("update check: {}", outcome->value_or("up to date"));
  }
  emit_state();
  if (outcome && *outcome && !quiet) {
    std::string way = shell().tray_shown() ? "Click the " + std::string(kTrayPlace) + " icon"
                                           : std::string(kTraylessWay);
    notify("Update ready",
           "Wisko " + **outcome + " is downloaded. " + way + ", then Restart to update.");
  }
  co_return outcome;
}

}  // namespace wisko_desktop::engine
