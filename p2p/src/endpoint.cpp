// Placeholder implementation so callers can build against the interface.
#include "wisko_p2p/endpoint.hpp"

namespace wisko_p2p {

namespace detail {
struct EndpointCore {};
struct ConnCore {};
struct StreamCore {};
struct ConnHandle {};
struct WatchState {};
}  // namespace detail

std::string CloseInfo::text() const { return "closed locally"; }

SendStream::SendStream(SendStream&&) noexcept = default;
SendStream& SendStream::operator=(SendStream&&) noexcept = default;
SendStream::~SendStream() = default;
Task<Status> SendStream::write_all(std::span<const std::uint8_t>) { co_return wisko::fail("not implemented"); }
Task<Status> SendStream::finish() { co_return wisko::fail("not implemented"); }
void SendStream::reset(std::uint64_t) {}
std::int64_t SendStream::id() const { return -1; }

RecvStream::RecvStream(RecvStream&&) noexcept = default;
RecvStream& RecvStream::operator=(RecvStream&&) noexcept = default;
RecvStream::~RecvStream() = default;
Task<Result<std::size_t>> RecvStream::read(std::span<std::uint8_t>) { co_return wisko::fail("not implemented"); }
Task<Status> RecvStream::read_exact(std::span<std::uint8_t>) { co_return wisko::fail("not implemented"); }
void RecvStream::stop(std::uint64_t) {}
std::int64_t RecvStream::id() const { return -1; }

EndpointId Connection::remote_id() const { return {}; }
std::string Connection::alpn() const { return {}; }
Task<Result<BiStream>> Connection::open_bi() { co_return wisko::fail("not implemented"); }
Task<Result<BiStream>> Connection::accept_bi() { co_return wisko::fail("not implemented"); }
Task<void> Connection::close(std::uint64_t, std::string) { co_return; }
Task<CloseInfo> Connection::closed() const { co_return CloseInfo{}; }
std::optional<CloseInfo> Connection::close_info() const { return std::nullopt; }
std::vector<PathInfo> Connection::paths() const { return {}; }
ConnectionStats Connection::stats() const { return {}; }

AddrWatcher::AddrWatcher(std::shared_ptr<detail::WatchState> s) : state_(std::move(s)) {}
EndpointAddr AddrWatcher::get() const { return {}; }
Task<std::optional<EndpointAddr>> AddrWatcher::next() { co_return std::nullopt; }

Result<std::shared_ptr<Endpoint>> Endpoint::bind(boost::asio::any_io_executor, EndpointConfig) {
  return wisko::fail("not implemented");
}
Endpoint::Endpoint(std::shared_ptr<detail::EndpointCore> core) : core_(std::move(core)) {}
Endpoint::~Endpoint() = default;
EndpointId Endpoint::id() const { return {}; }
EndpointAddr Endpoint::addr() const { return {}; }
AddrWatcher Endpoint::watch_addr() const { return AddrWatcher(nullptr); }
Task<void> Endpoint::network_change() { co_return; }
const RelayChoice& Endpoint::relays() const { static const RelayChoice r; return r; }
std::uint16_t Endpoint::port() const { return 0; }
void Endpoint::set_handler(std::string, std::shared_ptr<ProtocolHandler>) {}
Task<Result<Connection>> Endpoint::connect(EndpointAddr, std::string) { co_return wisko::fail("not implemented"); }
void Endpoint::close() {}

}  // namespace wisko_p2p
