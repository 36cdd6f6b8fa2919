// Address records and their parts as the directory, a peer or the settings give them: the first
// byte picks the record JSON, a relay URL, a socket address or an endpoint id. Each reads back the
// same from its own written form.

#include "wisko_p2p/addr.hpp"

#include "fuzz_support.hpp"
#include "wisko_base/json.hpp"
#include "wisko_p2p/ids.hpp"

using namespace wisko_p2p;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  wisko_fuzz::Input in(data, size);
  std::uint8_t kind = in.byte();
  auto text = in.rest_text();
  switch (kind % 4) {
    case 0: {
      auto value = wisko_base::json::parse(text);
      if (!value) break;
      auto addr = EndpointAddr::from_json(*value);
      if (!addr) break;
      auto again = EndpointAddr::from_json(addr->to_json());
      WISKO_FUZZ_CHECK(again && *again == *addr && again->same_as(*addr));
      (void)addr->ip_addrs();
      (void)addr->relay_urls();
      break;
    }
    case 1: {
      auto url = RelayUrl::parse(text);
      if (!url) break;
      auto again = RelayUrl::parse(url->text());
      WISKO_FUZZ_CHECK(again && again->text() == url->text() && again->port() == url->port() &&
                       again->host() == url->host() && again->scheme() == url->scheme());
      break;
    }
    case 2: {
      auto addr = parse_socket_addr(text);
      if (!addr) break;
      auto again = parse_socket_addr(socket_addr_text(*addr));
      WISKO_FUZZ_CHECK(again && *again == *addr);
      break;
    }
    default: {
      auto id = EndpointId::parse(text);
      if (!id) break;
      auto again = EndpointId::parse(id->to_hex());
      WISKO_FUZZ_CHECK(again && *again == *id);
      WISKO_FUZZ_CHECK(EndpointId::from_bytes(id->bytes()).has_value());
      break;
    }
  }
  return 0;
}
