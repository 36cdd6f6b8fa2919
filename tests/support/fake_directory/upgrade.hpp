#pragma once
// Extension point of the fake directory for the presence link: an `UpgradeRoute` takes over a
// connection whose request asks to upgrade "/api/ws" (the request is already recorded). It owns
// the stream from then on, accepts or refuses the handshake itself (websocket::stream's
// async_accept(request)), and runs on the fake's own thread until it returns.
// Beast types: include this only from the fake's sources and route implementations.

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "fake_directory/fake_directory.hpp"
#include "wisko_base/async.hpp"

namespace wisko_test {

using PlainStream = boost::beast::tcp_stream;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;

class UpgradeRoute {
 public:
  virtual ~UpgradeRoute() = default;
  virtual wisko_base::Task<void> serve(PlainStream stream, HttpRequest request) = 0;
  virtual wisko_base::Task<void> serve(TlsStream stream, HttpRequest request) = 0;
};

}  // namespace wisko_test
