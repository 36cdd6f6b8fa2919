// The sending side's look-ups (a device's address, a share target's device), the share
// hand-over and the outbox of folders that go once their transfer ends (outbox.hpp, whose class
// is implemented here too).

#include <system_error>

#include "engine_private.hpp"
#include "wisko_core/util.hpp"

namespace wisko_desktop::engine {

namespace fs = std::filesystem;

namespace {

// The first device of that id carrying an address of its own; an address that names another
// endpoint would send the files elsewhere, so it counts as none.
const wisko_p2p::EndpointAddr* address_in(const std::vector<wisko_core::directory::DeviceInfo>& ds,
                                          const std::string& id,
                                          const wisko_p2p::EndpointId& endpoint) {
  for (const auto& d : ds) {
    if (d.id != id) continue;
    if (d.addr && d.addr->id == endpoint) return &*d.addr;
    return nullptr;
  }
  return nullptr;
}

void add_relays(wisko_p2p::EndpointAddr& addr, const std::vector<std::string>& relays) {
  for (const auto& text : relays) {
    if (auto relay = wisko_p2p::RelayUrl::parse(text)) addr.add(std::move(*relay));
  }
}

}  // namespace

void remove_folders(const std::vector<fs::path>& folders) {
  for (const auto& folder : folders) {
    std::error_code ec;
    fs::remove_all(folder, ec);  // what cannot go stays; nothing depends on it
  }
}

void Outbox::hand_over(SharePending item) {
  std::lock_guard lock(mutex_);
  pending_.push_back(std::move(item));
}

std::vector<SharePending> Outbox::take_handed_over() {
  std::lock_guard lock(mutex_);
  return std::exchange(pending_, {});
}

void Outbox::discard() {
  std::vector<fs::path> folders;
  for (auto& item : take_handed_over()) folders.push_back(std::move(item.folder));
  remove_folders(folders);
}

std::optional<SharePendingUi> Outbox::shown(std::size_t max_names) const {
  std::lock_guard lock(mutex_);
  if (pending_.empty()) return std::nullopt;
  SharePendingUi share;
  for (const auto& item : pending_) {
    for (const auto& file : item.files) {
      ++share.count;
      if (share.names.size() == max_names) continue;
      auto name = file.filename();
      if (name.empty()) continue;
      share.names.push_back(wisko_core::utf8_lossy(name.string()));
    }
  }
  return share;
}

std::size_t Outbox::handed_over() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

void Outbox::keep(const std::string& transfer_id, const std::vector<fs::path>& folders) {
  std::lock_guard lock(mutex_);
  auto& kept = folders_[transfer_id];
  kept.insert(kept.end(), folders.begin(), folders.end());
}

void Outbox::clear(std::string_view transfer_id) {
  std::vector<fs::path> folders;
  {
    std::lock_guard lock(mutex_);
    auto it = folders_.find(transfer_id);
    if (it == folders_.end()) return;
    folders = std::move(it->second);
    folders_.erase(it);
  }
  remove_folders(folders);
}

std::vector<fs::path> Outbox::kept(std::string_view transfer_id) const {
  std::lock_guard lock(mutex_);
  auto it = folders_.find(transfer_id);
  return it == folders_.end() ? std::vector<fs::path>{} : it->second;
}

Result<wisko_p2p::EndpointAddr> Engine::addr_for(std::string_view device_id) const {
  auto endpoint = wisko_p2p::EndpointId::parse(device_id);
  if (!endpoint) return wisko_base::fail("bad device id");
  const std::string id = endpoint->to_hex();

  auto addr = read_cache([&](const Cache& c) {
    if (c.me) {
      if (auto* a = address_in(c.me->devices, id, *endpoint)) return *a;
    }
    for (const auto& contact : c.contacts) {
      if (std::any_of(contact.devices.begin(), contact.devices.end(),
                      [&](const auto& d) { return d.id == id; })) {
        if (auto* a = address_in(contact.devices, id, *endpoint)) return *a;
        break;
      }
    }
    return wisko_p2p::EndpointAddr{*endpoint, {}};
  });
  // The settings lock only after the cache lock is released: the state takes them the other
  // way round.
  add_relays(addr, read_settings([](const Settings& s) { return s.relays; }));
  return addr;
}

wisko_base::Task<std::optional<wisko_p2p::EndpointAddr>> Engine::directory_addr_for(
    const wisko_p2p::EndpointId& device) {
  auto resolved = co_await state_->client->resolve_device(device.to_hex());
  if (!resolved || !resolved->device.addr || resolved->device.addr->id != device) {
    co_return std::nullopt;
  }
  wisko_p2p::EndpointAddr addr = *resolved->device.addr;
  add_relays(addr, read_settings([](const Settings& s) { return s.relays; }));
  co_return addr;
}

std::optional<std::string> Engine::device_for_target(std::string_view target) const {
  auto colon = target.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view prefix = target.substr(0, colon);
  std::string rest(target.substr(colon + 1));
  if (prefix == "device") return rest;
  if (prefix != "user") return std::nullopt;
  return read_cache([&](const Cache& c) -> std::optional<std::string> {
    for (const auto& contact : c.contacts) {
      if (contact.user.id != rest) continue;
      if (contact.devices.empty()) return std::nullopt;
      for (const auto& d : contact.devices) {
        if (d.online) return d.id;
      }
      return contact.devices.front().id;
    }
    return std::nullopt;
  });
}

wisko_base::Task<Status> Engine::share_send(std::string target) {
  auto device = device_for_target(target);
  if (!device) co_return wisko_base::fail("that recipient has no device to send to");

  std::vector<SharePending> items = state_->outbox.take_handed_over();
  std::vector<std::string> paths;
  std::vector<fs::path> folders;
  for (auto& item : items) {
    for (auto& f : item.files) paths.push_back(f.string());
    folders.push_back(std::move(item.folder));
  }

  auto sent = co_await send_files(std::move(paths), *device);
  if (sent) {
    // The node reads the files while the transfer runs: their folders go when it ends.
    state_->outbox.keep(*sent, folders);
    // A transfer that ended before they were kept found nothing to clear at its end.
    auto snapshot = transfer(*sent);
    if (!snapshot || snapshot->status.is_terminal()) clear_outbox(*sent);
  } else {
    remove_folders(folders);
  }
  emit_state();
  if (!sent) co_return tl::unexpected(std::move(sent).error());

  if (auto window = target_for_peer(*device)) {
    (void)shell().open_drop_window(window->first, window->second, false);
  }
  co_return Status{};
}

void Engine::share_discard() {
  state_->outbox.discard();
  emit_state();
}

void Engine::clear_outbox(std::string_view transfer_id) { state_->outbox.clear(transfer_id); }

}  // namespace wisko_desktop::engine
