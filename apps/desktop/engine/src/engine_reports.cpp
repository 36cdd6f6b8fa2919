// Finished transfers, reported to the directory once each.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "engine_private.hpp"
#include "wisko_base/log.hpp"

namespace wisko_desktop::engine {

namespace {

// The event pump waits for a report before it goes on; a slow directory may not hold back the
// node's events for longer than this, or transfers stall behind a full queue.
constexpr auto kReportWait = std::chrono::seconds(3);

const wisko_base::log::Logger& logger() {
  static const wisko_base::log::Logger log("wisko_desktop_lib::engine");
  return log;
}

std::string report_status(const wisko_core::TransferStatus& status) {
  switch (status.kind()) {
    case wisko_core::TransferStatus::Kind::Completed:
      return "completed";
    case wisko_core::TransferStatus::Kind::Cancelled:
      return "cancelled";
    default:
      return "failed";
  }
}

// Posts the report and then says so on `done`, however long the directory takes.
wisko_base::Task<void> post_report(std::shared_ptr<DirectoryClient> client,
                                   wisko_core::directory::TransferReport report,
                                   wisko_base::CancellationToken done) {
  auto sent = co_await client->report_transfer(std::move(report));
  if (!sent) logger().debug("report: {}", sent.error().message());
  done.cancel();
}

}  // namespace

wisko_base::Task<void> Engine::report(wisko_core::TransferSnapshot snapshot) {
  bool signed_in = read_settings([](const Settings& s) { return s.token.has_value(); });
  if (!signed_in) co_return;

  // The transfer id alone repeats when the same files go to the same device again; the start
  // tells the runs apart.
  std::string key =
      snapshot.id + ":" + std::to_string(snapshot.started_at) + ":" + snapshot.status.debug_text();
  {
    std::lock_guard lock(state_->reports.mutex);
    if (!state_->reports.reported.insert(std::move(key)).second) co_return;
  }

  auto id = wisko_core::parse_hex16(snapshot.id);
  auto peer = wisko_p2p::EndpointId::parse(snapshot.peer);
  if (!id || !peer) {
    logger().debug("report: transfer {} has no valid id or peer", snapshot.id);
    co_return;
  }
  auto since_epoch = state_->parts.clock->wall_now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();

  wisko_core::directory::TransferReport body;
  body.transfer_id = *id;
  body.direction = std::string(wisko_core::to_string(snapshot.direction));
  body.peer_device = *peer;
  body.bytes = snapshot.bytes_done;
  body.relayed_bytes = snapshot.relayed_bytes;
  body.files = snapshot.files_done;
  body.status = report_status(snapshot.status);
  body.started_at = snapshot.started_at;
  body.finished_at = seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
  body.root_name = snapshot.root_name;

  wisko_base::CancellationToken done;
  boost::asio::co_spawn(state_->parts.executor, post_report(state_->client, std::move(body), done),
                        boost::asio::detached);
  (void)co_await wisko_base::with_timeout(done.wait(), kReportWait);
}

}  // namespace wisko_desktop::engine
