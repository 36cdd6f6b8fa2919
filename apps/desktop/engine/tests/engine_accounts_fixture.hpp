#pragma once
// An engine against the fake directory (HTTP and its WebSocket) with its event loop running on a
// thread of its own, so that the presence link and its consumer live while the test waits.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "engine_fixture.hpp"
#include "fake_directory/fake_directory.hpp"
#include "fake_directory/fake_presence.hpp"
#include "fake_directory/run_task.hpp"
#include "secret_service_session.hpp"

namespace wisko_desktop::engine::testing {

using wisko_test::FakeDirectory;
using wisko_test::FakePresence;
using wisko_test::RecordedRequest;
using wisko_test::Reply;

// A 64-character endpoint id text made of one repeated digit.
inline std::string device_hex(char c) { return std::string(64, c); }

inline Json device_json(const std::string& id, const std::string& name) {
  return {{"id", id},        {"name", name},    {"platform", "linux"},
          {"online", false}, {"addr", nullptr}, {"last_seen", nullptr}};
}

inline Json user_json(const std::string& id, const std::string& name) {
  return {{"id", id}, {"email", id + "@example.com"}, {"name", name}, {"is_admin", false}};
}

inline Json contact_json(const std::string& user_id, const std::string& name,
                         const std::string& status, Json devices) {
  return {{"user", user_json(user_id, name)},
          {"status", status},
          {"note", nullptr},
          {"devices", std::move(devices)}};
}

class AccountsFixture : public EngineFixture {
 protected:
  static constexpr const char* kToken = "tok-fake-0001";

  AccountsFixture() : guard_(boost::asio::make_work_guard(io_)) {
    dir_ = FakeDirectory::start();
    ws_ = FakePresence::attach(*dir_);
    runner_ = std::thread([this] { io_.run(); });
  }

  ~AccountsFixture() override {
    // A cancelled link still has to wind down (its queue ends with it): the loop runs until it
    // has, and is stopped only when something would keep it waiting longer.
    if (engine_) engine_->paused();
    guard_.reset();
    eventually([&] { return io_.stopped(); }, std::chrono::seconds(5));
    io_.stop();
    runner_.join();
  }

  // How long a link replaced on a network change may take before the windows show it offline.
  static constexpr std::chrono::milliseconds kRelinkGrace{800};

  // The engine on the fake directory; with `real_keyring`, the token lives in the test's own
  // Secret Service.
  std::shared_ptr<Engine> start_engine(bool real_keyring = false, bool clear_keyring = true) {
    auto p = parts(dir_->base_url());
    p.relink_grace = kRelinkGrace;
    if (real_keyring) {
      auto session = platform::testing::SecretServiceSession::shared();
      EXPECT_TRUE(session) << (session ? "" : session.error().chain());
      if (!session) return nullptr;
      keyring_ = *session;
      auto store = platform::make_secret_service_store();
      if (clear_keyring) {
        EXPECT_TRUE(store->remove());
      }
      p.secrets = std::move(store);
    }
    auto made = Engine::create(std::move(p));
    EXPECT_TRUE(made) << (made ? "" : made.error().chain());
    if (!made) return nullptr;
    engine_ = made->engine;
    engine_->wait_for_saves();  // the start's keychain read
    shell_->clear_emitted();
    return engine_;
  }

  // An engine that is already signed in: its token in the secret store, a session at the fake.
  std::shared_ptr<Engine> signed_in_engine() {
    secrets_->set_token(platform::SecretToken(kToken));
    dir_->edit([](wisko_test::FakeAccount& a) { a.session_token = kToken; });
    return start_engine();
  }

  template <class T>
  T run(wisko_base::Task<T> task) {
    auto done = boost::asio::co_spawn(io_, wisko_test::detail::as_optional(std::move(task)),
                                      boost::asio::use_future);
    EXPECT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return std::move(*done.get());
  }
  void run(wisko_base::Task<void> task) {
    auto done = boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
    EXPECT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    done.get();
  }
  // Starts a task without waiting for it.
  std::future<void> spawn(wisko_base::Task<void> task) {
    return boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
  }

  static bool eventually(const std::function<bool()>& ready,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // The recorded HTTP requests, the presence link's upgrades left out.
  std::vector<RecordedRequest> http_requests() const {
    std::vector<RecordedRequest> out;
    for (auto& r : dir_->requests()) {
      if (r.target.rfind("/api/ws", 0) != 0) out.push_back(std::move(r));
    }
    return out;
  }
  // Their targets (of one method, when given), in order.
  std::vector<std::string> targets(std::string_view method = {}) const {
    std::vector<std::string> out;
    for (const auto& r : http_requests()) {
      if (method.empty() || r.method == method) out.push_back(r.target);
    }
    return out;
  }
  // "METHOD target" of each, in order.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (const auto& r : http_requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
  std::optional<RecordedRequest> last_request(std::string_view method,
                                              std::string_view target) const {
    std::optional<RecordedRequest> found;
    for (const auto& r : dir_->requests()) {
      if (r.method == method && r.target == target) found = r;
    }
    return found;
  }

  bool online() const {
    return engine_->read_cache([](const Cache& c) { return c.directory_online; });
  }
  std::vector<std::string> notices() const {
    std::vector<std::string> out;
    for (const auto& p : shell_->emitted("wisko://notice")) out.push_back(p.get<std::string>());
    return out;
  }
  std::optional<Json> last_state() const {
    auto states = shell_->emitted("wisko://state");
    if (states.empty()) return std::nullopt;
    return states.back();
  }

  std::unique_ptr<FakeDirectory> dir_;
  std::shared_ptr<FakePresence> ws_;
  std::shared_ptr<Engine> engine_;
  platform::testing::SecretServiceSession* keyring_ = nullptr;

 private:
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread runner_;
};

}  // namespace wisko_desktop::engine::testing
