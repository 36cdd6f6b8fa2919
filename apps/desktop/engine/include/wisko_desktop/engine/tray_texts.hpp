#pragma once
// The tray icon's texts and the short size text they use. Pure; any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "wisko_core/events.hpp"

namespace wisko_desktop::engine {

// Where the icon lives on this platform, as the user's texts name it ("Wisko is in your system
// tray"). Every text that names the place takes it from here.
inline constexpr std::string_view kTrayPlace = "system tray";
// The first start's notice where no tray shows the icon and Wisko is a window instead.
inline constexpr std::string_view kTraylessNoticeTitle = "Wisko is running";
inline constexpr std::string_view kTraylessNoticeBody =
    "Open Wisko from your applications menu to send files. It keeps receiving in the background.";
// How a notice points at the window where no tray shows the icon to click.
inline constexpr std::string_view kTraylessWay = "Open Wisko from your applications menu";

// A byte count as a short text: "0 B", "1023 B", "2 KB", "1.5 MB", "100 MB", "2048 TB". Units of
// 1024; KB whole; MB, GB and TB with one decimal below 100 (".0" dropped), whole from 100.
std::string human(std::uint64_t bytes);

// The icon ("idle", "up", "down" or "both") and the one-line summary for a set of transfers:
// "Wisko · idle", "Wisko · ↑ 2 MB/s  ↓ 300 KB/s" or "Wisko · 2 transfers". Only the live ones
// (preparing, connecting, waiting for their peer, active) count.
struct TrayText {
  std::string icon;
  std::string text;
  bool operator==(const TrayText&) const = default;
};
TrayText tray_text(const std::vector<wisko_core::TransferSnapshot>& transfers);

}  // namespace wisko_desktop::engine
