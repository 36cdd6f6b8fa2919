// stand-ins until state and start land: the least each does, so that the offer, approval, target
// and report code links and its tests run.

#include "wisko_desktop/engine.hpp"

namespace wisko_desktop {

std::string human(std::uint64_t bytes) { return std::to_string(bytes) + " B"; }

void Engine::notify(std::string title, std::string body) {
  Notification n;
  n.title = std::move(title);
  n.body = std::move(body);
  (void)shell().notify(n);
}

void Engine::notify_transfer(std::string_view transfer_id, std::string_view peer, std::string title,
                             std::string body, bool actionable) {
  Notification n;
  n.title = std::move(title);
  n.body = std::move(body);
  if (actionable) {
    n.action_type = "wisko.incoming";
    n.extra = Json{{"id", std::string(transfer_id)}, {"peer", std::string(peer)}};
  }
  (void)shell().notify(n);
}

void Engine::emit_state() const {
  Json approvals = Json::array();
  for (const auto& a : approval_infos()) approvals.push_back(a.id);
  (void)shell().emit("wisko://state", Json{{"approvals", approvals}});
}

std::pair<std::string, std::string> Engine::peer_names(std::string_view peer) const {
  return read_cache([&](const Cache& c) -> std::pair<std::string, std::string> {
    auto it = c.peers.find(std::string(peer));
    if (it == c.peers.end()) return {std::string(peer.substr(0, 8)) + "…", ""};
    return {it->second.user_name, it->second.device_name};
  });
}

wisko_base::Task<Result<std::string>> Engine::send_files(std::vector<std::string> paths,
                                                         std::string device_id) {
  auto node = this->node();
  if (!node) co_return wisko_base::fail("engine not ready");
  auto addr = addr_for(device_id);
  auto to = WISKO_CO_TRY(std::move(addr));
  std::vector<std::filesystem::path> files(paths.begin(), paths.end());
  auto sent = co_await node->send(std::move(files), std::move(to));
  auto id = WISKO_CO_TRY(std::move(sent));
  co_return wisko_core::hex16(id);
}

}  // namespace wisko_desktop
