#pragma once
// The fake directory as a service for one machine: one account ("you") that keeps what happens
// to it, for running the application by hand (the program wisko-fake-directory) and for
// end-to-end tests with several application instances.
//
// - Sign-in: a device-code start stays "pending" until someone opens its verification address
//   (served by the fake itself: a GET approves the code and answers a small page); a browser
//   sign-in's address answers a page with the "wisko://auth" link that completes it. Each device
//   that signs in joins the account (its endpoint id is its device id) and gets a token of its
//   own; signing in again replaces the device's token.
// - /api/me lists the devices with their names, addresses and online state as they are;
//   POST /api/devices/addr stores the device's address record, and /api/devices/<id>/resolve
//   answers from the account; renames and removals change it.
// - "/api/ws" takes each signed-in device's link (bearer token checked, 401 otherwise), pings it,
//   and tells the account's other devices "presence" when a device comes or goes and
//   "devices_changed" when the devices or their addresses change; a knock reaches the device
//   knocked on. The account has no contacts, so nobody else is told anything.
//
// State lives in memory only. Runs on the fake directory's thread; the methods here may be
// called from any thread.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "fake_directory/fake_directory.hpp"

namespace wisko_test {

struct AccountKeepingOptions {
  Json user = {{"id", "u-you"}, {"email", "you@localhost"}, {"name", "You"}, {"is_admin", false}};
  // Told each sign-in's address and each completed sign-in, one line at a time.
  std::function<void(const std::string&)> log;
  std::chrono::milliseconds ping_interval{20'000};
  std::chrono::seconds sign_in_expiry{600};
};

class AccountKeeping {
 public:
  // Makes `directory` answer from this account: every route no script covers, and "/api/ws".
  static std::shared_ptr<AccountKeeping> attach(FakeDirectory& directory,
                                                AccountKeepingOptions options = {});

  // The account's devices as /api/me lists them.
  Json devices() const;
  // Presence links up now.
  std::size_t live_links() const;

  struct Impl;

 private:
  explicit AccountKeeping(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace wisko_test
