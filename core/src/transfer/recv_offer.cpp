// The offer phase's first step: the first frame read and decoded within the budget for offers
// nobody has authorized yet, and the offer checked (version, manifest, transfer id, what became of
// the transfer before) before the authorizer sees it.

#include <algorithm>
#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "recv_internal.hpp"
#include "transfer/recv.hpp"

namespace wisko_core::transfer {

namespace {

using namespace boost::asio::experimental::awaitable_operators;

// The body of the first frame on the control stream, not yet decoded: it arrives at its
// sender's pace, and only its decoding waits for a turn. The texts are those of `read_frame`.
Task<Result<std::vector<std::uint8_t>>> read_first_body(RecvStream& recv) {
  std::array<std::uint8_t, 4> prefix{};
  Status got = co_await wisko_core::detail::read_exact(recv, prefix);
  if (!got) co_return tl::unexpected(std::move(got).error().context("reading frame length"));
  Result<std::uint32_t> len = parse_frame_length(prefix);
  if (!len) co_return tl::unexpected(std::move(len).error());
  auto body = co_await wisko_core::detail::read_body(recv, *len);
  if (!body) co_return tl::unexpected(std::move(body).error().context("reading frame body"));
  co_return std::move(*body);
}

// A sender that lost our final acknowledgement offers a completed transfer again: confirm that
// everything is here instead of receiving it a second time.
Task<Status> confirm_completed(Connection& connection, SendStream& send, RecvStream& recv,
                               const Manifest& manifest, std::chrono::milliseconds linger) {
  std::vector<ResumeEntry> all;
  for (std::uint32_t i = 0; i < manifest.files.size(); ++i)
    all.push_back({i, manifest.files[i].size, true});
  auto accepted = co_await reply(send, acceptance(std::move(all), false));
  WISKO_CO_TRY(std::move(accepted));
  auto message = co_await read_frame<ControlMsg>(recv);
  if (!message || !std::holds_alternative<ControlMsg::Done>(message->value)) co_return Status{};
  auto acked = co_await reply(send, done_ack(true));
  WISKO_CO_TRY(std::move(acked));
  co_await (connection.closed() || sleep_for(linger));
  co_return Status{};
}

}  // namespace

Status validate_manifest(const Manifest& manifest) {
  if (manifest.files.empty() && manifest.dirs.empty()) return wisko_base::fail("empty transfer");
  auto unsafe = [](const std::string& path) {
    return !is_safe_relative(path) || is_reserved_name(top_level_name(path));
  };
  for (const auto& f : manifest.files)
    if (unsafe(f.path)) return wisko_base::fail("unsafe path in manifest: " + f.path);
  for (const auto& d : manifest.dirs)
    if (unsafe(d)) return wisko_base::fail("unsafe path in manifest: " + d);

  // One path, one item: two files at one path, or a file where a folder is, would share a file.
  // Sorted with '/' below every other byte, a path's own entries come first and right after them
  // whatever lies under it: one sorted list of views finds both without a set of every folder
  // (a hostile offer may list millions of entries).
  struct Item {
    std::string_view path;
    std::uint32_t file;  // index in `files`, or kDir
  };
  constexpr std::uint32_t kDir = UINT32_MAX;
  std::vector<Item> items;
  items.reserve(manifest.files.size() + manifest.dirs.size());
  for (std::uint32_t i = 0; i < manifest.files.size(); ++i)
    items.push_back({manifest.files[i].path, i});
  for (const auto& d : manifest.dirs) items.push_back({d, kDir});
  auto rank = [](char c) { return c == '/' ? 0 : static_cast<unsigned char>(c) + 1; };
  std::sort(items.begin(), items.end(), [&](const Item& a, const Item& b) {
    const auto n = std::min(a.path.size(), b.path.size());
    for (std::size_t k = 0; k < n; ++k)
      if (a.path[k] != b.path[k]) return rank(a.path[k]) < rank(b.path[k]);
    if (a.path.size() != b.path.size()) return a.path.size() < b.path.size();
    return a.file < b.file;  // files in manifest order, folders after them
  });
  // The file reported is the one the manifest reaches first: the second of two at one path, or
  // a file where a folder is.
  std::uint32_t first_clash = kDir;
  for (std::size_t i = 0; i < items.size();) {
    std::size_t end = i + 1;
    while (end < items.size() && items[end].path == items[i].path) ++end;
    if (items[i].file != kDir) {
      const bool under = end < items.size() && items[end].path.size() > items[i].path.size() &&
                         items[end].path[items[i].path.size()] == '/' &&
                         items[end].path.starts_with(items[i].path);
      const bool folder = items[end - 1].file == kDir || under;
      if (folder)
        first_clash = std::min(first_clash, items[i].file);
      else if (end - i > 1)
        first_clash = std::min(first_clash, items[i + 1].file);
    }
    i = end;
  }
  if (first_clash != kDir)
    return wisko_base::fail("duplicate path in manifest: " + manifest.files[first_clash].path);

  std::uint64_t sum = 0;
  for (const auto& f : manifest.files)
    if (__builtin_add_overflow(sum, f.size, &sum)) return wisko_base::fail("invalid manifest");
  if (sum != manifest.total_bytes) return wisko_base::fail("invalid manifest");
  return {};
}

std::size_t max_offer_held(std::size_t encoded) { return 4 * encoded + (64u << 20); }

Task<std::optional<WiskoProtocol::OfferTurn>> WiskoProtocol::offer_turn(Connection& connection,
                                                                        std::size_t bytes) {
  bool taken = false;
  // Called under `offers_mutex_`; takes the bytes when they fit.
  auto fits = [this, bytes, &taken] {
    if (offer_bytes_ != 0 && offer_bytes_ + bytes > options_.max_offer_bytes) return false;
    offer_bytes_ += bytes;
    taken = true;
    return true;
  };
  auto waited = co_await (offer_waiters_.wait_until(offers_mutex_, fits) || connection.closed());
  if (!taken) co_return std::nullopt;
  std::optional<OfferTurn> turn(std::in_place, *this, bytes);
  // Closed while it was being taken: given back at once.
  if (waited.index() != 0) co_return std::nullopt;
  co_return turn;
}

Task<Result<std::optional<WiskoProtocol::Offered>>> WiskoProtocol::read_offer(
    Connection& connection, BiStream& control) {
  // Nothing more to do once the offer is answered here.
  auto answered = [](Status wrote) -> Result<std::optional<Offered>> {
    WISKO_TRY(std::move(wrote));
    return std::nullopt;
  };
  const EndpointId peer = connection.remote_id();
  auto& send = control.send;
  auto read = co_await read_first_body(control.recv);
  auto body = WISKO_CO_TRY(std::move(read));
  // Decoded offers from senders nobody has authorized yet share one budget of memory.
  auto taken = co_await offer_turn(connection, body.size());
  if (!taken) co_return std::nullopt;
  OfferTurn turn = std::move(*taken);
  auto decoded = wisko_base::with_context(
      decode_message<ControlMsg>(body, max_offer_held(body.size())), "decoding frame");
  std::vector<std::uint8_t>().swap(body);  // the decoded form is what stays
  ControlMsg first = WISKO_CO_TRY(std::move(decoded));
  auto* offered = std::get_if<ControlMsg::Offer>(&first.value);
  if (!offered) co_return wisko_base::fail("protocol error: Done before Offer");
  ControlMsg::Offer offer = std::move(*offered);
  const Manifest& manifest = offer.manifest;
  const TransferId& id = offer.id;

  const std::uint16_t highest = std::min(options_.highest_version, kProtocolVersion);
  if (offer.version == 0 || (highest < kProtocolVersion && offer.version > highest)) {
    co_return answered(
        co_await reply(send, reject(RejectReason::unsupported_version(offer.version))));
  }
  if (auto valid = validate_manifest(manifest); !valid)
    co_return answered(co_await reply(send, reject(RejectReason::other(valid.error().message()))));
  // The id binds the transfer to its sender and its manifest: nobody else reaches its entry,
  // sidecar or files.
  if (derive_transfer_id(peer, self_, manifest) != id) {
    co_return answered(co_await reply(
        send, reject(RejectReason::other("transfer id does not match its manifest"))));
  }
  switch (shared_->received.outcome(id, peer, options_.completed_grace)
              .value_or(RecvLedger::Outcome(-1))) {
    case RecvLedger::Outcome::Cancelled:
      co_return answered(co_await reply(send, reject(RejectReason::other("cancelled"))));
    case RecvLedger::Outcome::Declined:
      co_return answered(co_await reply(send, reject(RejectReason::declined())));
    case RecvLedger::Outcome::Expired:
      co_return answered(co_await reply(send, reject(*refusal_for(Verdict::Expire))));
    case RecvLedger::Outcome::Completed:
      // This sender was authorized before; the confirmation waits on it, not on the budget.
      turn.release();
      co_return answered(co_await confirm_completed(connection, send, control.recv, manifest,
                                                    options_.done_linger));
  }

  const std::uint16_t version = std::min(offer.version, kProtocolVersion);
  OfferSummary summary{.root_name = manifest.root_name,
                       .note = offer.note,
                       .peer = peer,
                       .id = id,
                       .total_bytes = manifest.total_bytes,
                       .total_files = static_cast<std::uint32_t>(manifest.files.size())};
  Offered checked{.offer = std::move(offer),
                  .version = version,
                  .summary = std::move(summary),
                  .turn = std::move(turn)};
  co_return std::move(checked);
}

}  // namespace wisko_core::transfer
