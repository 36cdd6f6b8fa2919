// The tray icon: its image and tooltip and the status entry of its menu, recomputed from the
// node's transfers; the size text they use; and the restart that installs a downloaded update.

#include <cmath>
#include <cstdio>
#include <string>
#include <utility>

#include "engine_private.hpp"
#include "wisko_desktop/engine/tray_texts.hpp"

namespace wisko_desktop::engine {

namespace {

using wisko_core::TransferStatus;

bool is_live(const TransferStatus& status) {
  switch (status.kind()) {
    case TransferStatus::Kind::Preparing:
    case TransferStatus::Kind::Connecting:
    case TransferStatus::Kind::WaitingForPeer:
    case TransferStatus::Kind::Active:
      return true;
    default:
      return false;
  }
}

// The same icon and text are applied at most once a second: progress comes every 300 ms.
constexpr auto kTrayRepeat = std::chrono::seconds(1);

}  // namespace

std::string human(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  double value = static_cast<double>(bytes) / 1024.0;
  if (value < 1024.0) return std::to_string(static_cast<std::uint64_t>(std::round(value))) + " KB";
  const char* unit = "MB";
  value /= 1024.0;
  if (value >= 1024.0) {
    unit = "GB";
    value /= 1024.0;
    if (value >= 1024.0) {
      unit = "TB";
      value /= 1024.0;
    }
  }
  if (value >= 100.0) {
    char whole[64];
    std::snprintf(whole, sizeof whole, "%.0f %s", std::round(value), unit);
    return whole;
  }
  // printf rounds the exact binary value to the nearest tenth, an exact tie to the even digit.
  char number[64];
  std::snprintf(number, sizeof number, "%.1f", value);
  std::string out = number;
  // A whole value loses its ".0".
  if (out.ends_with(".0")) out.resize(out.size() - 2);
  return out + " " + unit;
}

TrayText tray_text(const std::vector<wisko_core::TransferSnapshot>& transfers) {
  bool sends = false, receives = false;
  std::uint64_t up = 0, down = 0, live = 0;
  for (const auto& s : transfers) {
    if (!is_live(s.status)) continue;
    ++live;
    if (s.direction == wisko_core::Direction::Send) {
      sends = true;
      up += s.speed_bps;
    } else {
      receives = true;
      down += s.speed_bps;
    }
  }
  if (live == 0) return {"idle", "Wisko · idle"};
  std::string icon = sends && receives ? "both" : sends ? "up" : "down";
  std::string parts;
  if (up != 0) parts = "↑ " + human(up) + "/s";
  if (down != 0) parts += (parts.empty() ? "" : "  ") + ("↓ " + human(down) + "/s");
  if (parts.empty()) parts = std::to_string(live) + " transfer" + (live == 1 ? "" : "s");
  return {std::move(icon), "Wisko · " + parts};
}

void Engine::update_tray() {
  std::vector<wisko_core::TransferSnapshot> transfers;
  if (auto n = node()) transfers = n->transfers();
  auto [icon, text] = tray_text(transfers);
  std::string key = icon + "|" + text;

  bool set_image = false;
  {
    std::lock_guard lock(state_->tray.mutex);
    auto now = clock().now();
    if (state_->tray.last.first == key && now - state_->tray.last.second < kTrayRepeat) return;
    set_image = !state_->tray.last.first.starts_with(icon);
    // Stored before the shell is touched: a failing icon is not retried within the second.
    state_->tray.last = {key, now};
  }

  TrayLook look;
  look.tooltip = text;
  if (set_image) look.icon = icon;
  (void)shell().set_tray(look);

  std::lock_guard lock(state_->status_item.mutex);
  if (state_->status_item.item) (void)state_->status_item.item->set_text(text);
}

void Engine::set_status_item(std::shared_ptr<StatusEntry> item) {
  std::shared_ptr<StatusEntry> previous;
  {
    std::lock_guard lock(state_->status_item.mutex);
    previous = std::exchange(state_->status_item.item, std::move(item));
  }
  // Released outside the lock: the shell's handle may do work of its own as it goes.
}

Status Engine::restart_to_update() {
  auto downloaded = state_->update.take_downloaded();
  if (!downloaded) return wisko_base::fail("no update has been downloaded yet");

  // A failed install keeps the download, so that the restart the windows still offer can be
  // tried again rather than claim that nothing was downloaded.
  auto put_back = [&] { state_->update.put_back(std::move(*downloaded)); };
  auto updater = shell().updater();
  if (!updater) {
    put_back();
    return wisko_base::fail(updater.error().message());
  }
  auto installed = (*updater)->install(downloaded->offer, downloaded->package);
  if (!installed) {
    put_back();
    return wisko_base::fail(installed.error().message());
  }
  downloaded.reset();
  shell().restart();
  return {};
}

}  // namespace wisko_desktop::engine
