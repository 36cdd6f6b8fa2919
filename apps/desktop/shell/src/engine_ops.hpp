#pragma once
// The spellings gtk/ still calls: the setup hook's engine operations are public now, in
// wisko_desktop/shell/engine_ops.hpp, and the ones that cannot fail answer nothing. This header
// goes once gtk/ calls those directly.

#include <memory>
#include <string>

#include "wisko_base/async.hpp"
#include "wisko_core/events.hpp"
#include "wisko_core/util.hpp"
#include "wisko_desktop/engine.hpp"
#include "wisko_desktop/shell/commands.hpp"
#include "wisko_desktop/shell/engine_ops.hpp"
#include "wisko_desktop/shell/windows.hpp"
#include "wisko_desktop/shell_port.hpp"

namespace wisko_desktop::commands::ops {

using wisko_base::Status;
using wisko_base::Task;

inline Task<Status> start(std::shared_ptr<Engine> engine) {
  return shell::start_engine(std::move(engine));
}
inline Task<Status> check_updates(std::shared_ptr<Engine> engine) {
  auto op = shell::check_updates(std::move(engine));
  co_await std::move(op);
  co_return Status{};
}
inline Task<Status> refresh_account(std::shared_ptr<Engine> engine) {
  auto op = shell::refresh_account(std::move(engine));
  co_await std::move(op);
  co_return Status{};
}
inline Task<Status> handle_deep_link(std::shared_ptr<Engine> engine, std::string url) {
  auto op = shell::handle_deep_link(std::move(engine), std::move(url));
  co_await std::move(op);
  co_return Status{};
}
inline Status set_status_item(Engine& engine, std::shared_ptr<StatusEntry> item) {
  engine.set_status_item(std::move(item));
  return {};
}
using shell::open_for_click;
inline Status publish_state(Engine& engine) {
  engine.emit_state();
  return {};
}

}  // namespace wisko_desktop::commands::ops
