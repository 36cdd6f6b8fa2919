#pragma once
// For the engine's tests: puts a node in place where the start would, and reaches the concerns
// that another group's operations fill (waiting offers, handed-over files, the outbox, the
// update state) through their own classes. The state sits in the engine's private header.

#include <memory>
#include <mutex>

#include "../src/engine_private.hpp"
#include "wisko_core/node.hpp"
#include "wisko_desktop/engine/engine.hpp"

namespace wisko_desktop::engine {

struct EngineTestAccess {
  static void set_node(Engine& e, std::shared_ptr<wisko_core::Node> node) {
    std::lock_guard lock(e.state_->started.mutex);
    e.state_->started.node = std::move(node);
  }
  static ApprovalQueue& approvals(Engine& e) { return e.state_->approvals; }
  static Outbox& outbox(Engine& e) { return e.state_->outbox; }
  static UpdateState& update(Engine& e) { return e.state_->update; }
};

}  // namespace wisko_desktop::engine
