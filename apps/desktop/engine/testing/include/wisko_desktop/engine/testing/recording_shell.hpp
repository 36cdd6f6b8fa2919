#pragma once
// A shell for engine tests: records every call the engine makes on its port and answers from
// what the test set. Thread-safe: the engine may call from any task while the test reads.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "wisko_desktop/engine/shell_port.hpp"

namespace wisko_desktop::engine::testing {

struct EmittedEvent {
  std::string event;
  Json payload;
};

struct OpenedDropWindow {
  std::string key;
  std::string title;
  bool focus = false;
  bool operator==(const OpenedDropWindow&) const = default;
};

// An updater whose answers the test sets; counts what it was asked.
class FakeUpdater : public Updater {
 public:
  wisko_base::Task<Result<std::optional<UpdateOffer>>> check() override;
  wisko_base::Task<Result<std::vector<std::uint8_t>>> download(UpdateOffer offer) override;
  Status install(const UpdateOffer& offer, const std::vector<std::uint8_t>& package) override;
  Status available() const override;

  void set_available(Status answer);
  void set_check(Result<std::optional<UpdateOffer>> answer);
  void set_download(Result<std::vector<std::uint8_t>> answer);
  void set_install(Status answer);
  int checks() const;
  int downloads() const;
  // The packages handed to `install`, in order.
  std::vector<std::vector<std::uint8_t>> installed() const;

 private:
  mutable std::mutex mutex_;
  Result<std::optional<UpdateOffer>> check_ = std::optional<UpdateOffer>();
  Result<std::vector<std::uint8_t>> download_ = std::vector<std::uint8_t>();
  Status install_;
  Status available_;
  int checks_ = 0;
  int downloads_ = 0;
  std::vector<std::vector<std::uint8_t>> installed_;
};

class RecordingStatusEntry : public StatusEntry {
 public:
  Status set_text(std::string text) override;
  std::vector<std::string> texts() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> texts_;
};

class RecordingShell : public ShellPort {
 public:
  // `data_dir` is what `app_data_dir` answers; nothing makes it fail.
  explicit RecordingShell(std::filesystem::path data_dir);

  Result<std::filesystem::path> app_data_dir() override;
  Status emit(std::string_view event, const Json& payload) override;
  Status open_drop_window(std::string_view key, std::string_view title, bool focus) override;
  void toggle_popover() override;
  bool popover_visible() override;
  Status notify(const Notification& notification) override;
  Status set_tray(const TrayLook& look) override;
  bool tray_shown() override;
  Result<std::shared_ptr<Updater>> updater() override;
  void restart() override;

  // What the test sets. Failing calls are still recorded.
  void fail_app_data_dir(std::string text);
  void fail_emit(bool fail);
  void fail_open_drop_window(bool fail);
  void fail_notify(bool fail);
  void set_tray_missing(bool missing);
  // What `tray_shown` answers; true unless set.
  void set_tray_shown(bool shown);
  void set_popover_visible(bool visible);
  void fail_updater(std::string text);
  std::shared_ptr<FakeUpdater> fake_updater() const { return updater_; }

  // What the engine did, in call order.
  std::vector<EmittedEvent> emitted() const;
  // The payloads of one event name, in order.
  std::vector<Json> emitted(std::string_view event) const;
  std::vector<OpenedDropWindow> drop_windows() const;
  std::vector<Notification> notifications() const;
  std::vector<TrayLook> tray_looks() const;
  int popover_toggles() const;
  int restarts() const;
  void clear();
  // Forgets only what was emitted so far: the state the start's keychain read sends, for tests
  // that count what follows it.
  void clear_emitted();

 private:
  mutable std::mutex mutex_;
  std::filesystem::path data_dir_;
  std::optional<std::string> data_dir_error_;
  std::optional<std::string> updater_error_;
  bool fail_emit_ = false;
  bool fail_open_ = false;
  bool fail_notify_ = false;
  bool tray_missing_ = false;
  bool tray_shown_ = true;
  bool popover_visible_ = false;
  std::shared_ptr<FakeUpdater> updater_ = std::make_shared<FakeUpdater>();

  std::vector<EmittedEvent> emitted_;
  std::vector<OpenedDropWindow> drop_windows_;
  std::vector<Notification> notifications_;
  std::vector<TrayLook> tray_looks_;
  int toggles_ = 0;
  int restarts_ = 0;
};

}  // namespace wisko_desktop::engine::testing
