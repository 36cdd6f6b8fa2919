// The update check: asks the shell's updater for a newer version, downloads it (the updater
// checks its signature) and keeps it until the restart that installs it, telling the windows
// when a check starts and ends. An updater that refuses for good (a build without a signing key,
// a program that a package manager installed) is a state, told once: later checks end at once.

#include <utility>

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

void Engine::note_updates_off() {
  auto obtained = shell().updater();
  if (!obtained) return;  // the first check says why
  Status usable = (*obtained)->available();
  if (usable || usable.error().kind() != wisko_base::Error::Kind::Permanent) return;
  {
    std::lock_guard lock(state_->update.mutex);
    if (state_->update.info.off || state_->update.info.checking) return;
    state_->update.info.off = true;
    state_->update.info.error = usable.error().message();
  }
  logger().info("no update checks in this run: {}", usable.error().message());
}

UpdateInfo Engine::update_info() const {
  std::lock_guard lock(state_->update.mutex);
  return state_->update.info;
}

wisko_base::Task<Result<std::optional<std::string>>> Engine::check_updates(bool quiet) {
  {
    std::lock_guard lock(state_->update.mutex);
    if (state_->update.info.checking) {
      // Another check runs: what is ready now, and nothing else.
      std::optional<std::string> ready = state_->update.info.ready;
      co_return ready;
    }
    if (state_->update.info.off)
      co_return fail(wisko_base::Error::Kind::Permanent, state_->update.info.error.value_or(""));
    state_->update.info.checking = true;
    state_->update.info.error.reset();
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
    bool have_it = false;
    {
      // Downloaded already and not installed: no second download.
      std::lock_guard lock(state_->update.mutex);
      have_it = state_->update.info.ready == version;
    }
    if (have_it) {
      outcome = version;
      break;
    }
    auto downloading = updater->download(**offer);
    auto package = co_await std::move(downloading);
    if (!package) {
      outcome = fail(std::move(package.error()));
      break;
    }
    {
      std::lock_guard lock(state_->update.mutex);
      state_->update.info.downloaded =
          UpdateInfo::Downloaded{std::move(**offer), std::move(*package)};
      state_->update.info.ready = version;
    }
    outcome = version;
  } while (false);

  const bool off = !outcome && outcome.error().kind() == wisko_base::Error::Kind::Permanent;
  {
    std::lock_guard lock(state_->update.mutex);
    state_->update.info.checking = false;
    if (!outcome) state_->update.info.error = outcome.error().message();
    state_->update.info.off = off;
  }
  if (off) {
    logger().info("no update checks in this run: {}", outcome.error().message());
  } else if (!outcome) {
    logger().warn("update check failed: {}", outcome.error().message());
  } else {
    logger().info("update check: {}", outcome->value_or("up to date"));
  }
  emit_state();
  if (outcome && *outcome && !quiet) {
    notify("Update ready", "Wisko " + **outcome + " is downloaded. Click the " +
                               std::string(kTrayPlace) + " icon, then Restart to update.");
  }
  co_return outcome;
}

}  // namespace wisko_desktop::engine
