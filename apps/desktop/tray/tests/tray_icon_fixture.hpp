#pragma once
// The part every tray icon test shares: an icon whose callbacks count what it was asked to do,
// and a scratch folder for its images named after the test.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "wisko_desktop/tray/tray_icon.hpp"

namespace wisko_desktop::tray {

class TrayIconTest : public ::testing::Test {
 protected:
  void make_icon_folder(const std::string& prefix) {
    icons_ = std::filesystem::temp_directory_path() /
             (prefix + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
  }

  void create_icon() {
    Callbacks callbacks{
        .activate = [this](Point p) { activations_.push_back(p); },
        .open = [this] { ++opens_; },
        .quit = [this] { ++quits_; },
        .drag_entered = [this] { ++drags_; },
        .shown_changed = [this](bool shown) { shown_changes_.push_back(shown); },
    };
    auto icon = create_tray_icon(std::move(callbacks), {.icon_folder = icons_});
    ASSERT_TRUE(icon) << icon.error().chain();
    icon_ = std::move(*icon);
  }

  void remove_icon_folder() {
    std::error_code ec;
    std::filesystem::remove_all(icons_, ec);
  }

  std::filesystem::path icons_;
  std::unique_ptr<TrayIcon> icon_;
  std::vector<Point> activations_;
  int opens_ = 0;
  int quits_ = 0;
  int drags_ = 0;
  std::vector<bool> shown_changes_;
};

}  // namespace wisko_desktop::tray
