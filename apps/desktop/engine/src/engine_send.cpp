// Sending to a device, and the knocks that tell a device files are waiting for it.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "engine_private.hpp"
#include "wisko_core/util.hpp"
#include "wisko_desktop/engine/paths.hpp"

namespace wisko_desktop::engine {

namespace fs = std::filesystem;
using wisko_base::fail;
using wisko_core::TransferStatus;
using namespace std::chrono_literals;

namespace {

constexpr std::uint32_t kKnockPasses = 40;
constexpr auto kFirstKnockPause = 10s;
constexpr auto kKnockPause = 45s;

// Asks the directory to knock on the receiving device at once, after 10 s and then every 45 s,
// at most 40 times, until the transfer ends; a pass is skipped while data is moving. The knock
// names what the transfer carries: its root name and total size from the manifest, as the
// node's snapshot gives them. Answers and failures are dropped.
wisko_base::Task<void> knock_task(std::shared_ptr<Engine> engine, std::string transfer_id,
                                  std::string device_id) {
  auto id = wisko_core::parse_hex16(transfer_id);
  std::uint64_t last_bytes_done = 0;
  for (std::uint32_t pass = 0; pass < kKnockPasses; ++pass) {
    if (pass == 1) {
      co_await engine->clock().sleep_for(kFirstKnockPause);
    } else if (pass > 1) {
      co_await engine->clock().sleep_for(kKnockPause);
    }
    // The node is not held across the knock's wait: this task may outlive everything else.
    auto found = engine->transfer(transfer_id);
    if (!found || found->status.is_terminal()) co_return;

    auto kind = found->status.kind();
    bool moved = found->bytes_done != last_bytes_done;
    last_bytes_done = found->bytes_done;
    bool busy = kind == TransferStatus::Kind::Preparing || kind == TransferStatus::Kind::Active;
    if (pass != 0 && busy && moved) continue;

    bool reaching =
        kind == TransferStatus::Kind::Connecting || kind == TransferStatus::Kind::WaitingForPeer;
    std::uint32_t attempt = pass < 4 && reaching ? pass : 0;
    (void)co_await engine->client()->knock(device_id, found->root_name, found->total_bytes, id,
                                           attempt);
  }
}

}  // namespace

wisko_base::Task<Result<std::string>> Engine::send_files(std::vector<std::string> paths,
                                                         std::string device_id) {
  auto node = this->node();
  if (!node) co_return fail("engine not ready");
  auto addr = addr_for(device_id);
  if (!addr) co_return fail(std::move(addr.error()));

  std::vector<fs::path> normalized;
  normalized.reserve(paths.size());
  for (const auto& text : paths) {
    auto path = normalize_path(text);
    // A text that names no file the way it reads is not sent under another name.
    if (!path) co_return fail(text + " not found");
    normalized.push_back(std::move(*path));
  }
  for (const auto& path : normalized) {
    std::error_code ec;
    auto st = fs::status(path, ec);
    if (ec || !fs::exists(st)) co_return fail(path.string() + " not found");
  }

  auto sent = co_await node->send(std::move(normalized), std::move(*addr));
  if (!sent) co_return fail(std::move(sent.error()));
  std::string id = wisko_core::hex16(*sent);

  bool signed_in = read_settings([](const Settings& s) { return s.token.has_value(); });
  if (signed_in) {
    boost::asio::co_spawn(state_->parts.executor, knock_task(shared_from_this(), id, device_id),
                          boost::asio::detached);
  }

  emit_state();
  co_return id;
}

Result<bool> Engine::cancel_transfer(std::string_view id) const {
  auto parsed = wisko_core::parse_hex16(id);
  if (!parsed) return fail("bad id");
  // Before the node has started no transfer can be known.
  auto n = node();
  if (!n) return false;
  return n->cancel(*parsed);
}

void Engine::clear_finished() {
  if (auto n = node()) n->forget_finished();
  emit_state();
}

}  // namespace wisko_desktop::engine
