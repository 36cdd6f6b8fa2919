#pragma once
// The self-update's state: whether a check runs, what the last one found or why it failed, the
// downloaded package waiting for the restart, and whether checks are off for this run. One check
// at a time; once off, no check starts again. Any thread; its mutex is taken after the settings
// and cache locks. Implemented in engine_update.cpp.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "wisko_desktop/engine/engine.hpp"

namespace wisko_desktop::engine {

class UpdateState {
 public:
  // What `begin` found: a check of its own to run, one running already (with what is ready
  // now), or checks off (with the lasting error's text).
  struct Started {};
  struct Running {
    std::optional<std::string> ready;
  };
  struct Off {
    std::string error;
  };
  std::variant<Started, Running, Off> begin();
  // The check ended: its error, if any, and whether that error is lasting.
  void finish(std::optional<std::string> error, bool off);
  // Checks are off from the start on, as after a check that found it; false when checks are off
  // already or one runs.
  bool turn_off(std::string error);

  // Whether that version is downloaded and waits for the restart.
  bool is_ready(const std::string& version) const;
  void set_downloaded(UpdateInfo::Downloaded downloaded);
  // The downloaded package, taken out for the install; `put_back` returns it after a failed one
  // (unless another was downloaded meanwhile).
  std::optional<UpdateInfo::Downloaded> take_downloaded();
  void put_back(UpdateInfo::Downloaded downloaded);

  UpdateInfo info() const;
  // Tests: the state the windows are shown.
  void set(std::optional<std::string> ready, bool checking, std::optional<std::string> error);

 private:
  mutable std::mutex mutex_;
  UpdateInfo info_;
};

}  // namespace wisko_desktop::engine
