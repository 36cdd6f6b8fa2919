// Local discovery over the system's Avahi daemon (libavahi-client on its own poll thread).
//
// Threads: every Avahi object below is touched only on Avahi's poll thread (its callbacks) or
// with the poll lock held; the cache of found peers has its own mutex, so `addresses_of` and
// `wait_for` never wait on Avahi. What a LAN peer announces is not trusted: a connection checks
// the peer's key against the id it dialled, so a false entry can only cost a failed dial.

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <list>
#include <map>
#include <mutex>
#include <tuple>

#include "wisko_base/log.hpp"
#include "wisko_p2p/discovery.hpp"

namespace wisko_p2p {
namespace {

namespace asio = boost::asio;

const wisko_base::log::Logger& logger() {
  static const wisko_base::log::Logger log("wisko_p2p::discovery");
  return log;
}

// The TXT key that carries the endpoint id as 64 hex digits.
constexpr const char* kIdKey = "id";

struct PollFree {
  void operator()(AvahiThreadedPoll* p) const { avahi_threaded_poll_free(p); }
};
struct ClientFree {
  void operator()(AvahiClient* c) const { avahi_client_free(c); }
};
struct GroupFree {
  void operator()(AvahiEntryGroup* g) const { avahi_entry_group_free(g); }
};
struct BrowserFree {
  void operator()(AvahiServiceBrowser* b) const { avahi_service_browser_free(b); }
};
struct ResolverFree {
  void operator()(AvahiServiceResolver* r) const { avahi_service_resolver_free(r); }
};
using PollPtr = std::unique_ptr<AvahiThreadedPoll, PollFree>;
using ClientPtr = std::unique_ptr<AvahiClient, ClientFree>;
using GroupPtr = std::unique_ptr<AvahiEntryGroup, GroupFree>;
using BrowserPtr = std::unique_ptr<AvahiServiceBrowser, BrowserFree>;
using ResolverPtr = std::unique_ptr<AvahiServiceResolver, ResolverFree>;

// The id in its 52-character base32 form: a DNS label holds at most 63 bytes, too few for hex.
std::string base32_lower(const EndpointId::Bytes& bytes) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::uint8_t b : bytes) {
    buffer = buffer << 8 | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kAlphabet[(buffer >> bits) & 31]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(buffer << (5 - bits)) & 31]);
  return out;
}

// The endpoint id from a TXT record, if it carries a valid one.
std::optional<EndpointId> id_from_txt(AvahiStringList* txt) {
  AvahiStringList* item = avahi_string_list_find(txt, kIdKey);
  if (!item) return std::nullopt;
  char* key = nullptr;
  char* value = nullptr;
  std::size_t size = 0;
  if (avahi_string_list_get_pair(item, &key, &value, &size) < 0) return std::nullopt;
  std::optional<EndpointId> id;
  if (value && size == 2 * EndpointId::kSize) {
    if (auto parsed = EndpointId::parse(std::string_view(value, size))) id = *parsed;
  }
  avahi_free(key);
  avahi_free(value);
  return id;
}

std::optional<SocketAddr> socket_addr_of(const AvahiAddress* a, AvahiIfIndex iface,
                                         std::uint16_t port) {
  if (!a || port == 0) return std::nullopt;
  if (a->proto == AVAHI_PROTO_INET) {
    // Avahi keeps the IPv4 address in network order, as in_addr does.
    const auto* p = reinterpret_cast<const std::uint8_t*>(&a->data.ipv4.address);
    return SocketAddr(
        asio::ip::address_v4(asio::ip::address_v4::bytes_type{p[0], p[1], p[2], p[3]}), port);
  }
  if (a->proto == AVAHI_PROTO_INET6) {
    asio::ip::address_v6::bytes_type bytes;
    std::copy(std::begin(a->data.ipv6.address), std::end(a->data.ipv6.address), bytes.begin());
    asio::ip::address_v6 v6(bytes);
    // A link-local address is only usable with the interface it was found on.
    if (v6.is_link_local()) {
      if (iface < 0) return std::nullopt;
      v6.scope_id(static_cast<asio::ip::scope_id_type>(iface));
    }
    return SocketAddr(v6, port);
  }
  return std::nullopt;
}

// One service as the browser reports it: per interface and per mDNS transport.
struct ServiceKey {
  AvahiIfIndex iface;
  AvahiProtocol protocol;
  std::string name;
  std::string domain;
  auto operator<=>(const ServiceKey&) const = default;
};

// What was found, shared with waits still running when the discovery object goes away.
struct Cache {
  struct Waiter {
    std::uint64_t seq;
    EndpointId id;
    wisko_base::Notify found;
  };
  std::mutex mutex;
  std::map<ServiceKey, std::pair<EndpointId, SocketAddr>> found;
  std::list<Waiter> waiters;
  std::uint64_t next_seq = 0;

  std::vector<SocketAddr> addresses_of_locked(const EndpointId& id) const {
    std::vector<SocketAddr> out;
    for (const auto& [key, entry] : found) {
      if (entry.first == id && std::find(out.begin(), out.end(), entry.second) == out.end()) {
        out.push_back(entry.second);
      }
    }
    // IPv4 first: it needs no scope and is what most LANs route.
    std::stable_partition(out.begin(), out.end(),
                          [](const SocketAddr& a) { return a.address().is_v4(); });
    return out;
  }

  void put(const ServiceKey& key, const EndpointId& id, const SocketAddr& addr) {
    std::lock_guard lock(mutex);
    found.insert_or_assign(key, std::pair{id, addr});
    for (auto& w : waiters) {
      if (w.id == id) w.found.notify_one();
    }
  }
  void erase(const ServiceKey& key) {
    std::lock_guard lock(mutex);
    found.erase(key);
  }
  void clear() {
    std::lock_guard lock(mutex);
    found.clear();
  }
  void wake_all() {
    std::lock_guard lock(mutex);
    for (auto& w : waiters) w.found.notify_one();
  }
};

class AvahiDiscovery final : public LocalDiscovery {
 public:
  AvahiDiscovery(std::string type, EndpointId id, std::uint16_t port)
      : type_(std::move(type)),
        id_(id),
        txt_(std::string(kIdKey) + "=" + id.to_hex()),
        instance_(base32_lower(id.bytes())),
        port_(port),
        cache_(std::make_shared<Cache>()) {}

  ~AvahiDiscovery() override {
    if (poll_) avahi_threaded_poll_stop(poll_.get());
    // With the poll thread gone, Avahi objects may be freed here; children before the client.
    drop_session();
    client_.reset();
    poll_.reset();
    cache_->wake_all();
  }

  // Connects to the daemon; the error text says why not.
  wisko_base::Status start() {
    poll_.reset(avahi_threaded_poll_new());
    if (!poll_) return wisko_base::fail("cannot create the Avahi poll thread");
    int error = 0;
    // The callback runs from inside avahi_client_new already, before client_ is set.
    client_.reset(avahi_client_new(avahi_threaded_poll_get(poll_.get()), AvahiClientFlags(0),
                                   &AvahiDiscovery::on_client, this, &error));
    if (!client_) return wisko_base::fail(avahi_strerror(error));
    if (avahi_threaded_poll_start(poll_.get()) < 0) {
      drop_session();
      client_.reset();
      return wisko_base::fail("cannot start the Avahi poll thread");
    }
    return {};
  }

  std::vector<SocketAddr> addresses_of(const EndpointId& id) const override {
    std::lock_guard lock(cache_->mutex);
    return cache_->addresses_of_locked(id);
  }

  wisko_base::Task<std::vector<SocketAddr>> wait_for(const EndpointId& id,
                                                     std::chrono::milliseconds timeout) override {
    // Copies: the caller's reference and this object may not outlive the wait.
    const EndpointId want = id;
    auto cache = cache_;
    std::uint64_t seq;
    wisko_base::Notify found;
    {
      std::lock_guard lock(cache->mutex);
      auto known = cache->addresses_of_locked(want);
      if (!known.empty()) co_return known;
      seq = cache->next_seq++;
      cache->waiters.push_back({seq, want, found});
    }
    // Withdrawn however the wait ends, also by an exception from an already cancelled coroutine.
    auto withdraw = wisko_base::on_exit([&cache, seq] {
      std::lock_guard lock(cache->mutex);
      cache->waiters.remove_if([seq](const Cache::Waiter& w) { return w.seq == seq; });
    });
    // Neither side throws, so a cancelled wait ends here and returns what is known.
    co_await wisko_base::with_timeout(found.wait(), timeout);
    std::lock_guard lock(cache->mutex);
    co_return cache->addresses_of_locked(want);
  }

  void republish(std::uint16_t port) override {
    avahi_threaded_poll_lock(poll_.get());
    port_ = port;
    if (client_ && avahi_client_get_state(client_.get()) == AVAHI_CLIENT_S_RUNNING) {
      publish(client_.get());
    }
    avahi_threaded_poll_unlock(poll_.get());
  }

 private:
  // --- Avahi's poll thread (or the poll lock held) from here on ---

  static void on_client(AvahiClient* c, AvahiClientState state, void* self) {
    static_cast<AvahiDiscovery*>(self)->client_changed(c, state);
  }
  static void on_group(AvahiEntryGroup* g, AvahiEntryGroupState state, void* self) {
    static_cast<AvahiDiscovery*>(self)->group_changed(g, state);
  }
  static void on_browse(AvahiServiceBrowser* b, AvahiIfIndex iface, AvahiProtocol protocol,
                        AvahiBrowserEvent event, const char* name, const char* type,
                        const char* domain, AvahiLookupResultFlags flags, void* self) {
    static_cast<AvahiDiscovery*>(self)->browsed(b, iface, protocol, event, name, type, domain,
                                                flags);
  }
  static void on_resolve(AvahiServiceResolver* r, AvahiIfIndex iface, AvahiProtocol,
                         AvahiResolverEvent event, const char*, const char*, const char*,
                         const char* host, const AvahiAddress* a, std::uint16_t port,
                         AvahiStringList* txt, AvahiLookupResultFlags, void* self) {
    static_cast<AvahiDiscovery*>(self)->resolved(r, iface, event, host, a, port, txt);
  }

  void client_changed(AvahiClient* c, AvahiClientState state) {
    switch (state) {
      case AVAHI_CLIENT_S_RUNNING:
        publish(c);
        if (!browser_) browse(c);
        break;
      case AVAHI_CLIENT_S_COLLISION:
      case AVAHI_CLIENT_S_REGISTERING:
        // The host name is being (re)negotiated: withdraw until the daemon runs again.
        if (group_) avahi_entry_group_reset(group_.get());
        break;
      case AVAHI_CLIENT_FAILURE:
        if (c != client_.get()) break;  // inside avahi_client_new: it reports the error itself
        if (avahi_client_errno(c) == AVAHI_ERR_DISCONNECTED) {
          logger().info("avahi-daemon went away; waiting for it to come back");
          reconnect();
        } else {
          logger().warn("local discovery stopped: {}", avahi_strerror(avahi_client_errno(c)));
          drop_session();
        }
        break;
      case AVAHI_CLIENT_CONNECTING:
        break;
    }
  }

  // After the daemon restarted: a new client that waits for it instead of failing.
  void reconnect() {
    drop_session();
    client_.reset();
    int error = 0;
    client_.reset(avahi_client_new(avahi_threaded_poll_get(poll_.get()), AVAHI_CLIENT_NO_FAIL,
                                   &AvahiDiscovery::on_client, this, &error));
    if (!client_) logger().warn("local discovery stopped: {}", avahi_strerror(error));
  }

  // Frees what belongs to the current client and forgets what it found.
  void drop_session() {
    resolvers_.clear();
    browser_.reset();
    group_.reset();
    cache_->clear();
  }

  void publish(AvahiClient* c) {
    if (!group_) {
      group_.reset(avahi_entry_group_new(c, &AvahiDiscovery::on_group, this));
      if (!group_) {
        logger().warn("cannot publish on the local network: {}",
                      avahi_strerror(avahi_client_errno(c)));
        return;
      }
    } else {
      avahi_entry_group_reset(group_.get());
    }
    if (port_ == 0) return;  // nothing to announce until the endpoint has a port
    int rc = avahi_entry_group_add_service(group_.get(), AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                           AvahiPublishFlags(0), instance_.c_str(), type_.c_str(),
                                           nullptr, nullptr, port_, txt_.c_str(), nullptr);
    if (rc == AVAHI_ERR_COLLISION) {
      rename_after_collision(c);
      return;
    }
    if (rc < 0 || (rc = avahi_entry_group_commit(group_.get())) < 0) {
      logger().warn("cannot publish on the local network: {}", avahi_strerror(rc));
    }
  }

  void rename_after_collision(AvahiClient* c) {
    char* next = avahi_alternative_service_name(instance_.c_str());
    if (!next) return;
    logger().info("service name {} is taken; publishing as {}", instance_, next);
    instance_ = next;
    avahi_free(next);
    publish(c);
  }

  void group_changed(AvahiEntryGroup* g, AvahiEntryGroupState state) {
    switch (state) {
      case AVAHI_ENTRY_GROUP_ESTABLISHED:
        logger().debug("published {} {} on port {}", type_, instance_, port_);
        break;
      case AVAHI_ENTRY_GROUP_COLLISION:
        rename_after_collision(avahi_entry_group_get_client(g));
        break;
      case AVAHI_ENTRY_GROUP_FAILURE:
        logger().warn("publishing on the local network failed: {}",
                      avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(g))));
        break;
      default:
        break;
    }
  }

  void browse(AvahiClient* c) {
    browser_.reset(avahi_service_browser_new(c, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type_.c_str(),
                                             nullptr, AvahiLookupFlags(0),
                                             &AvahiDiscovery::on_browse, this));
    if (!browser_) {
      logger().warn("cannot browse the local network: {}", avahi_strerror(avahi_client_errno(c)));
    }
  }

  void browsed(AvahiServiceBrowser* b, AvahiIfIndex iface, AvahiProtocol protocol,
               AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
               AvahiLookupResultFlags flags) {
    if (event == AVAHI_BROWSER_FAILURE) {
      logger().warn("browsing the local network failed: {}",
                    avahi_strerror(avahi_client_errno(avahi_service_browser_get_client(b))));
      return;
    }
    if (event != AVAHI_BROWSER_NEW && event != AVAHI_BROWSER_REMOVE) return;
    if (!name || !type || !domain) return;
    ServiceKey key{iface, protocol, name, domain};
    if (event == AVAHI_BROWSER_REMOVE) {
      resolvers_.erase(key);
      cache_->erase(key);
      return;
    }
    if (flags & AVAHI_LOOKUP_RESULT_OUR_OWN) return;
    // Kept open, the resolver reports again whenever the service's port or TXT change.
    ResolverPtr r(avahi_service_resolver_new(avahi_service_browser_get_client(b), iface, protocol,
                                             name, type, domain, protocol, AvahiLookupFlags(0),
                                             &AvahiDiscovery::on_resolve, this));
    if (!r) {
      logger().debug("cannot resolve {}: {}", name,
                     avahi_strerror(avahi_client_errno(avahi_service_browser_get_client(b))));
      return;
    }
    resolvers_.insert_or_assign(std::move(key), std::move(r));
  }

  void resolved(AvahiServiceResolver* r, AvahiIfIndex iface, AvahiResolverEvent event,
                const char* host, const AvahiAddress* a, std::uint16_t port, AvahiStringList* txt) {
    auto it = std::find_if(resolvers_.begin(), resolvers_.end(),
                           [r](const auto& e) { return e.second.get() == r; });
    if (it == resolvers_.end()) return;
    const ServiceKey key = it->first;
    if (event != AVAHI_RESOLVER_FOUND) {
      logger().debug("resolving {} failed", key.name);
      cache_->erase(key);
      resolvers_.erase(it);  // finished: freeing it here is allowed
      return;
    }
    auto id = id_from_txt(txt);
    auto addr = socket_addr_of(a, iface, port);
    if (!id || !addr) {
      logger().debug("ignoring service {} on {}: no endpoint id or address", key.name,
                     host ? host : "?");
      cache_->erase(key);
      return;
    }
    if (*id == id_) return;
    logger().debug("found {} at {}", id->short_hex(), socket_addr_text(*addr));
    cache_->put(key, *id, *addr);
  }

  const std::string type_;
  const EndpointId id_;
  const std::string txt_;
  std::string instance_;
  std::uint16_t port_;
  std::shared_ptr<Cache> cache_;

  PollPtr poll_;
  ClientPtr client_;
  GroupPtr group_;
  BrowserPtr browser_;
  std::map<ServiceKey, ResolverPtr> resolvers_;
};

}  // namespace

std::unique_ptr<LocalDiscovery> start_local_discovery(boost::asio::any_io_executor,
                                                      std::string service, EndpointId id,
                                                      std::uint16_t port) {
  std::string type = "_" + service + "._udp";
  if (!avahi_is_valid_service_type_strict(type.c_str())) {
    logger().warn("local discovery is off: {} is not a valid service type", type);
    return nullptr;
  }
  auto discovery = std::make_unique<AvahiDiscovery>(std::move(type), id, port);
  if (auto started = discovery->start(); !started) {
    logger().warn("local discovery is off: cannot reach avahi-daemon ({})",
                  started.error().message());
    return nullptr;
  }
  return discovery;
}

}  // namespace wisko_p2p
