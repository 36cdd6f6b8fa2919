// The state the user sees: built afresh from the engine's fields for every emission.

#include <filesystem>
#include <set>
#include <string>
#include <system_error>

#include "engine_private.hpp"
#include "wisko_core/directory/records.hpp"
#include "wisko_core/util.hpp"
#include "wisko_desktop/engine/ui_state.hpp"

namespace wisko_desktop::engine {

namespace fs = std::filesystem;

namespace {

// Receipts past this many are never shown; each shown one costs a look at the disk.
constexpr std::size_t kMaxShownReceipts = 30;
constexpr std::size_t kMaxShareNames = 6;

UiDevice ui_device(const wisko_core::directory::DeviceInfo& d, std::string_view current_id) {
  return UiDevice{d.id, d.name, d.platform, d.online, d.id == current_id, d.last_seen};
}

// Follows symbolic links; an error while looking counts as missing.
bool path_exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::status(path, ec));
}

}  // namespace

std::pair<std::string, std::string> Engine::peer_names(std::string_view peer) const {
  return read_cache([&](const Cache& c) -> std::pair<std::string, std::string> {
    auto it = c.peers.find(std::string(peer));
    if (it == c.peers.end()) return {std::string(peer.substr(0, 8)) + "…", ""};
    return {it->second.own ? "You" : it->second.user_name, it->second.device_name};
  });
}

std::string Engine::peer_display(std::string_view peer) const {
  auto [name, device] = peer_names(peer);
  // On the text: a contact who calls themselves "You" is named by the device too.
  if (name == "You") return device.empty() ? "your device" : device;
  return name;
}

std::vector<UiTransfer> Engine::ui_transfers() const {
  auto node_ptr = node();
  if (!node_ptr) return {};
  const std::set<std::string> waiting = state_->approvals.ids();
  std::vector<UiTransfer> out;
  for (auto& snapshot : node_ptr->transfers()) {
    // An offer that waits for the user shows under the approvals only, even while its data
    // already flows into the holding folder.
    if (waiting.contains(snapshot.id)) continue;
    auto [name, device] = peer_names(snapshot.peer);
    out.push_back(UiTransfer{std::move(snapshot), std::move(name), std::move(device)});
  }
  return out;
}

UiState Engine::ui_state() const {
  UiState state;
  // Numbered before anything is read: a state numbered later then holds every change made
  // before it, and every change is followed by a state of its own.
  state.revision = ++state_->state_revision;
  // Before any lock below: it takes the cache lock itself, once per transfer.
  state.transfers = ui_transfers();
  // Both take the settings lock of their own, so they come before it too.
  state.device_name = device_name();
  if (auto dir = download_dir()) state.download_dir = wisko_core::utf8_lossy(dir->string());

  state.version = std::string(kEngineVersion);
  state.platform = std::string(wisko_core::directory::kPlatform);
  state.node_ready = node() != nullptr;
  state.endpoint_id = endpoint_id();
  // Before the locks too: the shell may wait a moment for the start to find the tray out.
  state.tray_shown = shell().tray_shown();

  read_settings([&](const Settings& s) {
    read_cache([&](const Cache& c) {
      std::string current_id = s.current_device_id().value_or(state.endpoint_id);
      if (c.me) {
        for (const auto& d : c.me->devices) state.own_devices.push_back(ui_device(d, current_id));
      }
      {
        UpdateInfo update = state_->update.info();
        state.update_ready = std::move(update.ready);
        state.update_checking = update.checking;
        state.update_error = std::move(update.error);
        state.update_off = update.off;
      }

      state.logged_in = s.token.has_value();
      state.keychain_locked = !s.token && s.token_unknown && s.token_locked;
      if (!s.token && s.token_unknown) {
        state.keychain = s.token_reading ? "reading" : s.token_locked ? "locked" : "unreadable";
      }
      state.user = s.user;
      state.device_id = s.device_id;
      state.api_base = s.api_base;
      state.autostart = s.autostart;
      state.notifications = s.notifications;
      state.notif_incoming = s.notif_incoming;
      state.notif_results = s.notif_results;
      state.notif_requests = s.notif_requests;
      state.notif_prompted = s.notif_prompted;

      struct ListOf {
        std::string_view status;
        std::vector<UiContact>* list;
      };
      for (auto [status, list] :
           {ListOf{"accepted", &state.contacts}, ListOf{"pending_in", &state.requests_in},
            ListOf{"pending_out", &state.requests_out}, ListOf{"blocked", &state.blocked}}) {
        for (const auto& contact : c.contacts) {
          if (contact.status != status) continue;
          UiContact ui{contact.user, contact.status, contact.note, {}, std::nullopt, false, false};
          for (const auto& d : contact.devices) {
            ui.devices.push_back(ui_device(d, current_id));
            ui.online = ui.online || d.online;
          }
          if (auto f = s.contact_folders.find(contact.user.id); f != s.contact_folders.end()) {
            ui.folder = f->second;
          }
          ui.auto_accept = s.auto_accept.contains(contact.user.id);
          list->push_back(std::move(ui));
        }
      }

      if (c.me) {
        state.limits = c.me->limits;
        state.usage = c.me->usage;
      }
      state.relay_blocked = c.relay_blocked;
      state.directory_online = c.directory_online;
      state.relays = s.relays;

      {
        std::lock_guard lock(state_->receipts.mutex);
        std::size_t looked = 0;
        for (const auto& r : state_->receipts.items) {
          if (looked++ == kMaxShownReceipts) break;
          if (path_exists(r.path)) state.received.push_back(r);
        }
      }
      state.share_pending = state_->outbox.shown(kMaxShareNames);
      state.approvals = state_->approvals.infos();
    });
  });
  return state;
}

void Engine::emit_state() const { (void)shell().emit("wisko://state", ui_state().to_json()); }

void Engine::emit_transfers() const {
  (void)shell().emit("wisko://transfers", transfers_to_json(ui_transfers()));
}

}  // namespace wisko_desktop::engine
