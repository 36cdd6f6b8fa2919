/*
 * Plays the engine's shell, updater and status entry in tests without touching the desktop. A test
 * first sets the answers, then lets the engine call in, and afterwards reads back what was
 * recorded. Each object guards its answers and records with its own mutex, and the readers return
 * copies, so a test can go through a list while the engine adds to it. The shell hands out one
 * shared FakeUpdater, which has its own lock and its own counts.
 */
#include "wisko_desktop/engine/testing/recording_shell.hpp"

#include <utility>

namespace wisko_desktop::engine::testing {

using wisko_base::fail;

// The answer is copied, not moved out, so it repeats on each check until the test sets another.
// Nothing is awaited while the lock is held, so the coroutine does not suspend with it.
wisko_base::Task<Result<std::optional<UpdateOffer>>> FakeUpdater::check() {
  std::lock_guard lock(mutex_);
  ++checks_;
  co_return check_;
}

// The offer is ignored: the set answer is given whichever update is asked for.
wisko_base::Task<Result<std::vector<std::uint8_t>>> FakeUpdater::download(UpdateOffer) {
  std::lock_guard lock(mutex_);
  ++downloads_;
  co_return download_;
}

// The package is recorded before the answer is given, so a failing install shows up in installed()
// too.
Status FakeUpdater::install(const UpdateOffer&, const std::vector<std::uint8_t>& package) {
  std::lock_guard lock(mutex_);
  installed_.push_back(package);
  return install_;
}

// Asking this is not counted, unlike check and download.
Status FakeUpdater::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

void FakeUpdater::set_available(Status answer) {
  std::lock_guard lock(mutex_);
  available_ = std::move(answer);
}

void FakeUpdater::set_check(Result<std::optional<UpdateOffer>> answer) {
  std::lock_guard lock(mutex_);
  check_ = std::move(answer);
}

void FakeUpdater::set_download(Result<std::vector<std::uint8_t>> answer) {
  std::lock_guard lock(mutex_);
  download_ = std::move(answer);
}

void FakeUpdater::set_install(Status answer) {
  std::lock_guard lock(mutex_);
  install_ = std::move(answer);
}

int FakeUpdater::checks() const {
  std::lock_guard lock(mutex_);
  return checks_;
}

int FakeUpdater::downloads() const {
  std::lock_guard lock(mutex_);
  return downloads_;
}

std::vector<std::vector<std::uint8_t>> FakeUpdater::installed() const {
  std::lock_guard lock(mutex_);
  return installed_;
}

Status RecordingStatusEntry::set_text(std::string text) {
  std::lock_guard lock(mutex_);
  texts_.push_back(std::move(text));
  return {};
}

std::vector<std::string> RecordingStatusEntry::texts() const {
  std::lock_guard lock(mutex_);
  return texts_;
}

RecordingShell::RecordingShell(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

// The presence of an error decides, not its text, so an empty text fails as well. Once set, the
// error stays for the life of the shell.
Result<std::filesystem::path> RecordingShell::app_data_dir() {
  std::lock_guard lock(mutex_);
  if (data_dir_error_) return fail(*data_dir_error_);
  return data_dir_;
}

// The event name is copied into a string, because the view may not outlive the call. Recording
// comes before the failure, so a test can see what the engine tried to send.
Status RecordingShell::emit(std::string_view event, const Json& payload) {
  std::lock_guard lock(mutex_);
  emitted_.push_back({std::string(event), payload});
  if (fail_emit_) return fail("emit failed");
  return {};
}

Status RecordingShell::open_drop_window(std::string_view key, std::string_view title, bool focus) {
  std::lock_guard lock(mutex_);
  drop_windows_.push_back({std::string(key), std::string(title), focus});
  if (fail_open_) return fail("window could not be created");
  return {};
}

// Flips the visible state as well as counting: from hidden, two toggles give a count of 2 and a
// hidden popover again.
void RecordingShell::toggle_popover() {
  std::lock_guard lock(mutex_);
  ++toggles_;
  popover_visible_ = !popover_visible_;
}

bool RecordingShell::popover_visible() {
  std::lock_guard lock(mutex_);
  return popover_visible_;
}

Status RecordingShell::notify(const Notification& notification) {
  std::lock_guard lock(mutex_);
  notifications_.push_back(notification);
  if (fail_notify_) return fail("notification could not be shown");
  return {};
}

// A missing tray is answered before recording, so tray_looks() holds only the looks that were
// accepted.
Status RecordingShell::set_tray(const TrayLook& look) {
  std::lock_guard lock(mutex_);
  if (tray_missing_) return fail("no tray icon");
  tray_looks_.push_back(look);
  return {};
}

// This answer is set on its own; set_tray_missing does not change it.
bool RecordingShell::tray_shown() {
  std::lock_guard lock(mutex_);
  return tray_shown_;
}

// Every call gives the same updater that fake_updater() returns, so answers set there reach the
// engine even after it has fetched its updater.
Result<std::shared_ptr<Updater>> RecordingShell::updater() {
  std::lock_guard lock(mutex_);
  if (updater_error_) return fail(*updater_error_);
  return std::static_pointer_cast<Updater>(updater_);
}

void RecordingShell::restart() {
  std::lock_guard lock(mutex_);
  ++restarts_;
}

void RecordingShell::fail_app_data_dir(std::string text) {
  std::lock_guard lock(mutex_);
  data_dir_error_ = std::move(text);
}

void RecordingShell::fail_emit(bool f) {
  std::lock_guard lock(mutex_);
  fail_emit_ = f;
}

void RecordingShell::fail_open_drop_window(bool f) {
  std::lock_guard lock(mutex_);
  fail_open_ = f;
}

void RecordingShell::fail_notify(bool f) {
  std::lock_guard lock(mutex_);
  fail_notify_ = f;
}

void RecordingShell::set_tray_missing(bool missing) {
  std::lock_guard lock(mutex_);
  tray_missing_ = missing;
}

void RecordingShell::set_tray_shown(bool shown) {
  std::lock_guard lock(mutex_);
  tray_shown_ = shown;
}

// Sets the state directly and does not count as a toggle.
void RecordingShell::set_popover_visible(bool visible) {
  std::lock_guard lock(mutex_);
  popover_visible_ = visible;
}

void RecordingShell::fail_updater(std::string text) {
  std::lock_guard lock(mutex_);
  updater_error_ = std::move(text);
}

std::vector<EmittedEvent> RecordingShell::emitted() const {
  std::lock_guard lock(mutex_);
  return emitted_;
}

// A name that was never emitted gives an empty list.
std::vector<Json> RecordingShell::emitted(std::string_view event) const {
  std::lock_guard lock(mutex_);
  std::vector<Json> out;
  for (const auto& e : emitted_) {
    if (e.event == event) out.push_back(e.payload);
  }
  return out;
}

std::vector<OpenedDropWindow> RecordingShell::drop_windows() const {
  std::lock_guard lock(mutex_);
  return drop_windows_;
}

std::vector<Notification> RecordingShell::notifications() const {
  std::lock_guard lock(mutex_);
  return notifications_;
}

std::vector<TrayLook> RecordingShell::tray_looks() const {
  std::lock_guard lock(mutex_);
  return tray_looks_;
}

int RecordingShell::popover_toggles() const {
  std::lock_guard lock(mutex_);
  return toggles_;
}

int RecordingShell::restarts() const {
  std::lock_guard lock(mutex_);
  return restarts_;
}

void RecordingShell::clear_emitted() {
  std::lock_guard lock(mutex_);
  emitted_.clear();
}

// Clears the records and counts only. The set answers and failures stay, as do the popover's
// visible state and what the fake updater has counted.
void RecordingShell::clear() {
  std::lock_guard lock(mutex_);
  emitted_.clear();
  drop_windows_.clear();
  notifications_.clear();
  tray_looks_.clear();
  toggles_ = 0;
  restarts_ = 0;
}

}  // namespace wisko_desktop::engine::testing
