#pragma once
// The endpoint address record: how to reach an endpoint. Its JSON form is what a node publishes
// to the directory, what device records carry and what address-change events report:
//   {"id":"<64 hex>","addrs":[{"Relay":"https://r.example/"},{"Ip":"192.0.2.7:49152"},
//                             {"Ip":"[2001:db8::1]:49152"},{"Custom":{"id":7,"data":[1,2]}}]}
// Plain values; any thread.

#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "wisko_base/json.hpp"
#include "wisko_p2p/ids.hpp"

namespace wisko_p2p {

// A relay server's URL in its normal form: lowercase scheme and host, optional port, and a path
// that is at least "/".
class RelayUrl {
 public:
  static Result<RelayUrl> parse(std::string_view text);
  const std::string& text() const { return text_; }
  const std::string& scheme() const { return scheme_; }
  const std::string& host() const { return host_; }
  // The port given in the URL, or 0 when none was.
  std::uint16_t port() const { return port_; }
  auto operator<=>(const RelayUrl& o) const { return text_ <=> o.text_; }
  bool operator==(const RelayUrl& o) const { return text_ == o.text_; }

 private:
  std::string text_, scheme_, host_;
  std::uint16_t port_ = 0;
};

using SocketAddr = boost::asio::ip::udp::endpoint;

// "192.0.2.7:49152" or "[2001:db8::1]:49152".
Result<SocketAddr> parse_socket_addr(std::string_view text);
std::string socket_addr_text(const SocketAddr& addr);

// A transport this system does not create but keeps unchanged when it comes back.
struct CustomAddr {
  std::uint64_t id = 0;
  std::vector<std::uint8_t> data;
  bool operator==(const CustomAddr&) const = default;
};

using TransportAddr = std::variant<RelayUrl, SocketAddr, CustomAddr>;

struct EndpointAddr {
  EndpointId id;
  // In the endpoint's own order; no entry occurs twice (`add` keeps it so).
  std::vector<TransportAddr> addrs;

  void add(TransportAddr addr);
  std::vector<SocketAddr> ip_addrs() const;
  std::vector<RelayUrl> relay_urls() const;
  // The same id and the same set of addresses, whatever their order.
  bool same_as(const EndpointAddr& other) const;

  wisko_base::json::Json to_json() const;
  static Result<EndpointAddr> from_json(const wisko_base::json::Json& value);
  bool operator==(const EndpointAddr&) const = default;
};

}  // namespace wisko_p2p
