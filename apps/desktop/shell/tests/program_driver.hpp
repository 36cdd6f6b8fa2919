#pragma once
// The real program under test: its process with its output, its folders and environment, and its
// test hook. Shared by the program tests (shell_program_test.cpp, shell_program_desktop_test.cpp).
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "process/hook_request.hpp"
#include "process/piped_child.hpp"
#include "wisko_base/json.hpp"

namespace wisko_desktop::shell::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using wisko_base::json::Json;

// The program's process. Waiting for its output keeps GLib's default main context going, so
// that D-Bus objects of the test's own answer the program meanwhile.
class Child : public wisko_test::PipedChild {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env)
      : PipedChild(argv, env) {
    EXPECT_TRUE(started()) << argv.front();
    while_waiting([] {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
    });
  }
  void send(const std::string& line) { ASSERT_TRUE(PipedChild::send(line)) << line; }
};

inline void make_program_folders(const fs::path& root) {
  for (const char* d : {"home", "config", "data", "cache", "run"}) fs::create_directories(root / d);
  fs::permissions(root / "run", fs::perms::owner_all);
}

// The program's environment: its folders under `root`, the directory at `api_base`.
inline std::vector<std::string> program_env(const fs::path& root, const std::string& api_base) {
  return {
      "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
      "HOME=" + (root / "home").string(),
      "XDG_CONFIG_HOME=" + (root / "config").string(),
      "XDG_DATA_HOME=" + (root / "data").string(),
      "XDG_CACHE_HOME=" + (root / "cache").string(),
      "XDG_RUNTIME_DIR=" + (root / "run").string(),
      "WISKO_API_BASE=" + api_base,
      "WISKO_LOG=wisko_desktop=debug,warn",
      "WEBKIT_DISABLE_COMPOSITING_MODE=1",
  };
}

// The test hook of a running program: one command at a time, its answer.
class Driver {
 public:
  explicit Driver(Child& child) : child_(child) {}

  // One hook command and its answer.
  Json hook(const std::string& command, std::chrono::milliseconds limit = 20s) {
    return wisko_test::hook_request(child_, next_id_, command, limit);
  }
  Json window(const std::string& label) {
    for (const auto& w : hook("windows")) {
      if (w["label"] == label) return w;
    }
    return nullptr;
  }
  // Waits until `check` holds for the window's facts.
  Json window_until(const std::string& label, const std::function<bool(const Json&)>& check,
                    std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    Json w;
    do {
      w = window(label);
      if (!w.is_null() && check(w)) return w;
      std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return w;
  }
  // Runs an async function body in the window's page; its value.
  Json eval(const std::string& label, const std::string& body) {
    auto r = hook("eval " + label + " " + body);
    EXPECT_FALSE(r.contains("error")) << r.dump();
    return r.contains("value") ? r["value"] : Json(nullptr);
  }
  // Calls a command from the window's page: {"ok": value} or {"err": text}.
  Json invoke(const std::string& label, const std::string& cmd, const std::string& args) {
    return eval(label, "return await window.__wiskoNative.invoke('" + cmd + "', " + args +
                           ").then(v => ({ok: v ?? null}), e => ({err: e.message}));");
  }
  bool wait_page_ready(const std::string& label) {
    for (int i = 0; i < 100; ++i) {
      auto v = eval(label,
                    "return document.body && document.body.dataset.native === '1' && "
                    "typeof window.__wiskoNative.emit === 'function';");
      if (v == Json(true)) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  bool wait_text(const std::string& label, const std::string& text) {
    for (int i = 0; i < 100; ++i) {
      auto v = eval(label, "return document.body.innerText;");
      if (v.is_string() && v.get<std::string>().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

 private:
  Child& child_;
  int next_id_ = 0;
};

}  // namespace wisko_desktop::shell::testing
