// Contact and device commands: each changes the account at the directory, which is the authority
// on the result, and then reads back the part of the account it changed.

#include "engine_private.hpp"
#include "wisko_desktop/platform/text.hpp"

namespace wisko_desktop::engine {

using wisko_base::fail;

// The directory client refuses an action other than the four known ones, and a user id that
// could change the request's path, before any request is made.
wisko_base::Task<Status> Engine::contact_action(std::string user_id, std::string action) {
  auto done = co_await state_->client->contact_action(std::move(user_id), std::move(action));
  if (!done) co_return fail(std::move(done.error()));
  co_await refresh_contacts();
  co_return Status{};
}

wisko_base::Task<Status> Engine::contact_request(std::string email,
                                                 std::optional<std::string> note) {
  auto done = co_await state_->client->request_contact(std::move(email), std::move(note));
  if (!done) co_return fail(std::move(done.error()));
  co_await refresh_contacts();
  co_return Status{};
}

// Only an endpoint id text (64 lowercase hexadecimal characters) goes into the path; the client
// refuses anything else before a request is made.
wisko_base::Task<Status> Engine::remove_device(std::string device_id) {
  auto done = co_await state_->client->remove_device(std::move(device_id));
  if (!done) co_return fail(std::move(done.error()));
  co_await refresh_me();
  co_return Status{};
}

wisko_base::Task<Status> Engine::set_device_name(std::string name) {
  std::string trimmed(platform::trim_whitespace(name));
  if (trimmed.empty()) co_return fail("name required");
  write_settings([&](Settings& s) { s.device_name = trimmed; });
  save_settings();
  bool signed_in = read_settings([](const Settings& s) { return s.token.has_value(); });
  if (signed_in) {
    auto done = co_await state_->client->rename_device(trimmed);
    if (!done) co_return fail(std::move(done.error()));
    co_await refresh_me();
  }
  emit_state();
  co_return Status{};
}

}  // namespace wisko_desktop::engine
