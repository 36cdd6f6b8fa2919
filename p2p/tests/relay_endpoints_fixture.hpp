#pragma once
// Endpoints of a test's own beside the relay fixture's server, on its io_context: each closed
// before the relay and the threads go, and awaited from the test's thread with a limit.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "relay_fixture.hpp"
#include "wisko_base/async.hpp"
#include "wisko_p2p/endpoint.hpp"

namespace wisko_test::relay_fixture {

class RelayEndpointsFixture : public RelayFixture {
 protected:
  ~RelayEndpointsFixture() override {
    for (auto& e : endpoints_) e->close();
  }

  template <class T>
  T await(wisko_base::Task<T> task, std::chrono::seconds limit = 30s) {
    auto f = asio::co_spawn(io_, std::move(task), asio::use_future);
    if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("timed out");
    return f.get();
  }

  // An endpoint on loopback with `relays`, serving `wisko/1` with `handler` where one is given.
  std::shared_ptr<Endpoint> endpoint(RelayChoice relays,
                                     std::shared_ptr<ProtocolHandler> handler = nullptr) {
    EndpointConfig c;
    c.relays = std::move(relays);
    auto ep = Endpoint::bind(io_.get_executor(), std::move(c));
    if (!ep) throw std::runtime_error(ep.error().chain());
    if (handler) (*ep)->set_handler("wisko/1", std::move(handler));
    endpoints_.push_back(*ep);
    return *ep;
  }

  std::vector<std::shared_ptr<Endpoint>> endpoints_;
};

}  // namespace wisko_test::relay_fixture
