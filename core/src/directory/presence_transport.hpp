#pragma once
// Inside wisko_directory only (Beast types): the connection the presence link upgrades to a
// WebSocket. It is made by the HTTP client's own code, so that the link has the same base-URL
// rules (plain TCP only to loopback), the same trust (the built-in roots) and the same host name
// checks as every directory call.

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <chrono>
#include <string>
#include <string_view>
#include <variant>

#include "wisko_base/async.hpp"
#include "wisko_base/error.hpp"

namespace wisko_core::directory {

class DirectoryClient;

struct UpgradeTransport {
  // Connected; for TLS the handshake is done and the peer verified.
  std::variant<boost::beast::tcp_stream, boost::beast::ssl_stream<boost::beast::tcp_stream>> stream;
  std::string host_header;    // the base URL's authority, for the Host header
  std::string target_prefix;  // the base URL's own path, to stand before the request path
};

// Whether `v` may stand in a header value: no control character but TAB (a token with a line
// break would add headers of its own).
bool valid_header_value(std::string_view v);

// Resolves, connects and (for https) completes TLS to the client's base URL by `deadline`.
wisko_base::Task<wisko_base::Result<UpgradeTransport>> connect_upgrade_transport(
    const DirectoryClient& client, std::chrono::steady_clock::time_point deadline);

}  // namespace wisko_core::directory
