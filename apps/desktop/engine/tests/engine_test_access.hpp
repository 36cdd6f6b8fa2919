#pragma once
// For the engine's tests: puts in place what another group's operations would (the node, waiting
// offers, handed-over files, the outbox, the update state) and reads the stores nothing else
// shows. The state sits in the engine's private header.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "../src/engine_private.hpp"
#include "wisko_core/node.hpp"
#include "wisko_desktop/engine/engine.hpp"

namespace wisko_desktop::engine {

struct EngineTestAccess {
  static void set_node(Engine& e, std::shared_ptr<wisko_core::Node> node) {
    std::lock_guard lock(e.state_->started.mutex);
    e.state_->started.node = std::move(node);
  }
  // The receiver stands for the waiting receive session.
  static wisko_base::OneShotReceiver<wisko_core::Verdict> add_approval(Engine& e, UiApproval info) {
    auto [tx, rx] = wisko_base::oneshot<wisko_core::Verdict>();
    std::lock_guard lock(e.state_->approvals.mutex);
    e.state_->approvals.waiting.push_back(
        Approval{std::move(info), wisko_base::CancellationToken(), std::move(tx)});
    return std::move(rx);
  }
  static void clear_approvals(Engine& e) {
    std::lock_guard lock(e.state_->approvals.mutex);
    e.state_->approvals.waiting.clear();
  }
  static void set_share_pending(Engine& e, std::vector<SharePending> items) {
    std::lock_guard lock(e.state_->share.mutex);
    e.state_->share.pending = std::move(items);
  }
  static void set_update(Engine& e, std::optional<std::string> ready, bool checking,
                         std::optional<std::string> error) {
    std::lock_guard lock(e.state_->update.mutex);
    e.state_->update.info.ready = std::move(ready);
    e.state_->update.info.checking = checking;
    e.state_->update.info.error = std::move(error);
  }
  static void set_downloaded(Engine& e, std::string version, std::vector<std::uint8_t> package) {
    std::lock_guard lock(e.state_->update.mutex);
    e.state_->update.info.ready = version;
    e.state_->update.info.downloaded =
        UpdateInfo::Downloaded{UpdateOffer{std::move(version), Json::object()}, std::move(package)};
  }
  static bool has_download(Engine& e) {
    std::lock_guard lock(e.state_->update.mutex);
    return e.state_->update.info.downloaded.has_value();
  }
  static void add_share(Engine& e, SharePending item) {
    std::lock_guard lock(e.state_->share.mutex);
    e.state_->share.pending.push_back(std::move(item));
  }
  static std::size_t shares(Engine& e) {
    std::lock_guard lock(e.state_->share.mutex);
    return e.state_->share.pending.size();
  }
  static void add_outbox(Engine& e, std::string id, std::filesystem::path folder) {
    std::lock_guard lock(e.state_->outbox.mutex);
    e.state_->outbox.folders[id].push_back(std::move(folder));
  }
  static std::vector<std::filesystem::path> outbox(Engine& e, const std::string& id) {
    std::lock_guard lock(e.state_->outbox.mutex);
    auto it = e.state_->outbox.folders.find(id);
    return it == e.state_->outbox.folders.end() ? std::vector<std::filesystem::path>{} : it->second;
  }
};

}  // namespace wisko_desktop::engine
