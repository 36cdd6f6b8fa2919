// The HTTP side of the directory client: Boost.Beast over plain TCP (loopback only) or OpenSSL.
// Kept in this one file, as Beast is slow to compile.

#include "wisko_core/directory/client.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <mutex>
#include <variant>

#include "presence_transport.hpp"
#include "wisko_base/log.hpp"
#include "wisko_base/tls.hpp"
#include "wisko_base/url.hpp"
#include "wisko_core/util.hpp"

namespace wisko_core::directory {

// The Mozilla root certificates, generated from ca-certificates at build time.
std::string_view mozilla_roots_pem();

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using wisko_base::Error;
using wisko_base::fail;
using namespace asio::experimental::awaitable_operators;

const wisko_base::log::Logger kLog("wisko_core::directory");

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// The service's answers are small records; anything larger is refused, not buffered.
constexpr std::uint64_t kMaxBody = 4 * 1024 * 1024;
constexpr std::uint32_t kMaxHeader = 64 * 1024;
constexpr wisko_base::json::Limits kJsonLimits{kMaxBody, 128};
constexpr std::size_t kMaxIdle = 8;
constexpr auto kIdleLife = std::chrono::seconds(60);

using Clock = std::chrono::steady_clock;

// The parts of the base URL a request needs.
struct Origin {
  bool tls = false;
  std::string host;  // without brackets for IPv6
  std::string port;
  std::string host_header;
  std::string prefix;  // the base URL's own path, kept in front of every request path
  std::optional<asio::ip::address> ip;
};

constexpr std::array<std::string_view, 2> kSchemes = {"http", "https"};

// A base URL is read leniently (the name is left to the resolver and the certificate check), but
// port 0 is refused and plain http must stay on the machine.
Result<Origin> parse_origin(std::string_view text) {
  wisko_base::UrlRules rules = wisko_base::UrlRules::lenient();
  rules.schemes = kSchemes;
  auto url = WISKO_TRY(wisko_base::Url::parse(text, rules));
  if (url.port() == std::uint16_t{0}) return fail("bad port in URL");
  Origin o;
  o.tls = url.scheme() == "https";
  o.host = url.host();
  o.port = url.port_text().empty() ? (o.tls ? "443" : "80") : url.port_text();
  o.host_header = url.authority();
  o.prefix = url.rest();
  o.ip = url.ip();
  // A token must never travel in clear over a network.
  if (!o.tls && !url.is_loopback()) return fail("plain http is allowed only for a loopback host");
  return o;
}

// Adds every certificate of `pem` to the context's store; counts what was added.
Result<std::size_t> add_roots(ssl::context& ctx, std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return fail("out of memory");
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.native_handle());
  std::size_t added = 0;
  while (true) {
    std::unique_ptr<X509, decltype(&X509_free)> cert(
        PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
    if (!cert) break;
    if (X509_STORE_add_cert(store, cert.get()) != 1) {
      return fail("adding a root certificate: " + wisko_base::tls::take_errors());
    }
    ++added;
  }
  ERR_clear_error();  // the end of the text reads as a "no start line" error
  return added;
}

std::string describe(const error_code& ec) {
  if (ec == beast::error::timeout || ec == asio::error::timed_out) return "timed out";
  return ec.message();
}

template <class Stream>
beast::tcp_stream& tcp_layer(Stream& s) {
  return beast::get_lowest_layer(s);
}

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

template <class Stream>
struct Connection {
  template <class... Args>
  explicit Connection(Args&&... args) : stream(std::forward<Args>(args)...) {}
  Stream stream;
  beast::flat_buffer buffer;
  Clock::time_point idle_since;
};

struct Answer {
  unsigned status = 0;
  std::string body;        // empty when the body could not be read
  bool too_large = false;  // the body was over the limit and is not read
  std::string body_error;  // why the body could not be read, when it could not
};

}  // namespace

struct DirectoryClient::Impl {
  Impl(asio::any_io_executor ex, Result<Origin> origin, ClientOptions opts)
      : executor(std::move(ex)),
        strand(asio::make_strand(executor)),
        origin(std::move(origin)),
        options(std::move(opts)),
        tls(ssl::context::tls_client) {}

  asio::any_io_executor executor;
  // Where every exchange and its streams run: a stream's time-out closes it from a handler of
  // its own, which must never run beside the exchange that owns the stream.
  asio::any_io_executor strand;
  Result<Origin> origin;
  ClientOptions options;
  ssl::context tls;

  std::mutex pool_mutex;
  std::vector<std::unique_ptr<Connection<PlainStream>>> plain_idle;
  std::vector<std::unique_ptr<Connection<TlsStream>>> tls_idle;

  template <class Stream>
  auto& idle() {
    if constexpr (std::is_same_v<Stream, PlainStream>) {
      return plain_idle;
    } else {
      return tls_idle;
    }
  }

  template <class Stream>
  std::unique_ptr<Connection<Stream>> take_idle() {
    std::lock_guard lock(pool_mutex);
    auto& pool = idle<Stream>();
    auto now = Clock::now();
    while (!pool.empty()) {
      auto conn = std::move(pool.back());
      pool.pop_back();
      if (now - conn->idle_since < kIdleLife) return conn;
    }
    return nullptr;
  }

  template <class Stream>
  void give_back(std::unique_ptr<Connection<Stream>> conn) {
    conn->idle_since = Clock::now();
    std::lock_guard lock(pool_mutex);
    auto& pool = idle<Stream>();
    if (pool.size() < kMaxIdle) pool.push_back(std::move(conn));
  }

  Result<void> set_up_tls() {
    error_code ec;
    tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                        ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                    ec);
    if (ec) return fail("TLS options: " + ec.message());
    tls.set_verify_mode(ssl::verify_peer, ec);
    if (ec) return fail("TLS verify mode: " + ec.message());
    // Only the built-in list (and a test's extra roots): never the system's default paths.
    auto builtin = WISKO_TRY(add_roots(tls, mozilla_roots_pem()));
    if (builtin == 0) return fail("no built-in root certificates");
    if (!options.extra_roots_pem.empty()) {
      auto extra = WISKO_TRY(add_roots(tls, options.extra_roots_pem));
      if (extra == 0) return fail("no certificate in the extra roots");
    }
    return {};
  }

  // Resolution is raced against the deadline: the resolver has no time-out of its own.
  Task<Result<std::vector<tcp::endpoint>>> resolve(const Origin& o, Clock::time_point deadline) {
    std::uint16_t port = static_cast<std::uint16_t>(std::stoul(o.port));
    std::vector<tcp::endpoint> endpoints;
    if (o.ip) {
      endpoints.emplace_back(*o.ip, port);
      co_return endpoints;
    }
    tcp::resolver resolver(executor);
    asio::steady_timer timer(executor, deadline);
    auto outcome =
        co_await (resolver.async_resolve(o.host, o.port, kAwait) || timer.async_wait(kAwait));
    if (outcome.index() == 1) co_return fail("resolving " + o.host + ": timed out");
    auto [ec, results] = std::get<0>(std::move(outcome));
    if (ec) co_return fail("resolving " + o.host + ": " + ec.message());
    for (const auto& r : results) {
      // Plain http goes to loopback addresses only, whatever the name resolves to.
      if (!o.tls && !r.endpoint().address().is_loopback()) continue;
      endpoints.push_back(r.endpoint());
    }
    if (endpoints.empty()) co_return fail("resolving " + o.host + ": no usable address");
    co_return endpoints;
  }

  template <class Stream>
  Task<Result<std::unique_ptr<Connection<Stream>>>> connect(const Origin& o,
                                                            Clock::time_point deadline,
                                                            asio::any_io_executor stream_executor) {
    auto resolved = co_await resolve(o, deadline);
    if (!resolved) co_return fail(std::move(resolved.error()));
    auto endpoints = std::move(*resolved);
    beast::tcp_stream tcp_stream(std::move(stream_executor));
    tcp_stream.expires_at(deadline);
    auto [ec, ep] = co_await tcp_stream.async_connect(endpoints, kAwait);
    if (ec) co_return fail("connecting: " + describe(ec));
    (void)ep;
    error_code ignored;
    tcp_stream.socket().set_option(tcp::no_delay(true), ignored);
    if constexpr (std::is_same_v<Stream, PlainStream>) {
      co_return std::make_unique<Connection<PlainStream>>(std::move(tcp_stream));
    } else {
      auto conn = std::make_unique<Connection<TlsStream>>(std::move(tcp_stream), tls);
      SSL* handle = conn->stream.native_handle();
      if (!wisko_base::tls::expect_peer_name(handle, o.host, {.no_partial_wildcards = true}))
        co_return fail("TLS set-up: " + wisko_base::tls::take_errors());
      tcp_layer(conn->stream).expires_at(deadline);
      auto [hec] = co_await conn->stream.async_handshake(ssl::stream_base::client, kAwait);
      if (hec) {
        std::string why = describe(hec);
        long verify = SSL_get_verify_result(handle);
        if (verify != X509_V_OK)
          why += " (" + std::string(X509_verify_cert_error_string(verify)) + ")";
        ERR_clear_error();
        co_return fail("TLS handshake: " + why);
      }
      co_return conn;
    }
  }

  // Sends `req` and reads the answer. A pooled connection the server has closed meanwhile is
  // noticed before any answer arrives; the request then goes once more over a new connection.
  // A caller racing the call against something else (`||`) cancels it from its own strand; the
  // cancel reaches the exchange on this client's strand through `run_on`, never through a
  // pointer into the caller's cancellation slot, which is gone if the exchange ended meanwhile.
  template <class Stream>
  Task<Result<Answer>> send(const Origin& o, const http::request<http::string_body>& req,
                            std::uint64_t max_body = kMaxBody) {
    auto exchanging = exchange<Stream>(o, req, max_body);
    co_return co_await wisko_base::run_on(strand, std::move(exchanging));
  }

  template <class Stream>
  Task<Result<Answer>> exchange(const Origin& o, const http::request<http::string_body>& req,
                                std::uint64_t max_body) {
    auto deadline = Clock::now() + options.timeout;
    for (int attempt = 0;; ++attempt) {
      auto conn = attempt == 0 ? take_idle<Stream>() : nullptr;
      bool reused = conn != nullptr;
      if (!conn) {
        auto fresh = co_await connect<Stream>(o, deadline, strand);
        if (!fresh) co_return fail(std::move(fresh.error()));
        conn = std::move(*fresh);
      }
      tcp_layer(conn->stream).expires_at(deadline);
      auto [wec, written] = co_await http::async_write(conn->stream, req, kAwait);
      (void)written;
      if (wec) {
        if (reused) continue;
        co_return fail("sending request: " + describe(wec));
      }
      http::response_parser<http::string_body> parser;
      parser.body_limit(max_body);
      parser.header_limit(kMaxHeader);
      auto [hec, header_bytes] =
          co_await http::async_read_header(conn->stream, conn->buffer, parser, kAwait);
      if (hec && parser.is_header_done()) {
        // The status arrived but the announced body is refused (too large): an empty body.
        Answer refused;
        refused.status = parser.get().result_int();
        refused.too_large = hec == http::error::body_limit;
        refused.body_error = describe(hec);
        co_return refused;
      }
      if (hec) {
        bool closed_while_idle = hec == http::error::end_of_stream || hec == asio::error::eof ||
                                 hec == asio::error::connection_reset;
        if (reused && closed_while_idle && header_bytes == 0) continue;
        co_return fail("reading response: " + describe(hec));
      }
      Answer answer;
      answer.status = parser.get().result_int();
      auto [bec, body_bytes] =
          co_await http::async_read(conn->stream, conn->buffer, parser, kAwait);
      (void)body_bytes;
      if (bec) {
        kLog.debug("reading response body of {}: {}", std::string(req.target()), describe(bec));
        answer.too_large = bec == http::error::body_limit;
        answer.body_error = describe(bec);
        co_return answer;  // the status stands; the body counts as empty
      }
      answer.body = std::move(parser.get().body());
      if (parser.get().keep_alive() && !parser.need_eof()) {
        tcp_layer(conn->stream).expires_never();
        give_back(std::move(conn));
      }
      co_return answer;
    }
  }
};

Result<std::shared_ptr<DirectoryClient>> DirectoryClient::create(asio::any_io_executor executor,
                                                                 std::string_view base_url,
                                                                 std::optional<SecretToken> token,
                                                                 ClientOptions options) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  auto impl =
      std::make_unique<Impl>(std::move(executor), parse_origin(base_url), std::move(options));
  if (auto ready = impl->set_up_tls(); !ready) {
    return fail(std::move(ready.error()).context("building the HTTP client"));
  }
  return std::shared_ptr<DirectoryClient>(
      new DirectoryClient(std::string(base_url), std::move(token), std::move(impl)));
}

DirectoryClient::DirectoryClient(std::string base_url, std::optional<SecretToken> token,
                                 std::unique_ptr<Impl> impl)
    : base_url_(std::move(base_url)), token_(std::move(token)), impl_(std::move(impl)) {}

DirectoryClient::~DirectoryClient() = default;

std::optional<SecretToken> DirectoryClient::token() const {
  std::shared_lock lock(token_mutex_);
  return token_;
}

void DirectoryClient::set_token(std::optional<SecretToken> token) {
  std::unique_lock lock(token_mutex_);
  std::swap(token_, token);
}

Task<Result<Json>> DirectoryClient::call_json(Method method, std::string path, const Json* body) {
  auto self = shared_from_this();  // the pool and the TLS context outlive every call
  const std::string calling = "calling " + path;
  if (!impl_->origin) co_return fail(Error(impl_->origin.error()).context(calling));
  const Origin& origin = *impl_->origin;

  http::verb verb = method == Method::Get    ? http::verb::get
                    : method == Method::Post ? http::verb::post
                                             : http::verb::delete_;
  http::request<http::string_body> req{verb, origin.prefix + path, 11};
  req.set(http::field::host, origin.host_header);
  if (auto token = this->token()) {
    if (!valid_header_value(token->reveal())) {
      co_return fail(Error("the token is not a valid header value").context(calling));
    }
    req.set(http::field::authorization, "Bearer " + token->reveal());
  }
  if (body) {
    req.set(http::field::content_type, "application/json");
    req.body() = wisko_base::json::dump(*body);
  }
  req.prepare_payload();

  Result<Answer> answer = fail("no answer");
  if (origin.tls) {
    answer = co_await impl_->send<TlsStream>(origin, req);
  } else {
    answer = co_await impl_->send<PlainStream>(origin, req);
  }
  if (!answer) {
    kLog.debug("{}: {}", calling, answer.error().chain());
    co_return fail(std::move(answer.error()).context(calling));
  }
  std::string text = wisko_core::utf8_lossy(answer->body);
  if (answer->status >= 200 && answer->status <= 299) {
    auto value = wisko_base::json::parse(text, kJsonLimits);
    if (!value) co_return fail(std::move(value.error()).context("decoding response of " + path));
    co_return std::move(*value);
  }
  std::string message = text;
  if (auto parsed = wisko_base::json::parse(text, kJsonLimits)) {
    if (auto api = ApiError::from_json(*parsed)) message = std::move(api->error);
  }
  co_return fail(std::to_string(answer->status) + " " + path + ": " + message);
}

Task<Result<std::string>> DirectoryClient::fetch(asio::any_io_executor executor, std::string url,
                                                 std::uint64_t max_body, ClientOptions options) {
  const std::string calling = "calling " + url;
  auto origin = parse_origin(url);
  if (!origin) co_return fail(std::move(origin.error()).context(calling));
  // A request target carries no fragment.
  std::string target = origin->prefix.substr(0, origin->prefix.find('#'));
  if (target.empty()) target = "/";
  if (target.front() != '/') target.insert(target.begin(), '/');

  // A client of its own: nothing is pooled across fetches, and no token can reach this host.
  Impl impl(std::move(executor), origin, std::move(options));
  if (auto ready = impl.set_up_tls(); !ready) {
    co_return fail(std::move(ready.error()).context(calling));
  }
  http::request<http::string_body> req{http::verb::get, target, 11};
  req.set(http::field::host, origin->host_header);
  req.prepare_payload();

  Result<Answer> answer = fail("no answer");
  if (origin->tls) {
    answer = co_await impl.send<TlsStream>(*origin, req, max_body);
  } else {
    answer = co_await impl.send<PlainStream>(*origin, req, max_body);
  }
  if (!answer) {
    kLog.debug("{}: {}", calling, answer.error().chain());
    co_return fail(std::move(answer.error()).context(calling));
  }
  if (answer->status < 200 || answer->status > 299) {
    co_return fail(std::to_string(answer->status) + " " + url);
  }
  if (answer->too_large) {
    co_return fail(url + " is larger than " + std::to_string(max_body) + " bytes");
  }
  if (!answer->body_error.empty()) {
    co_return fail(Error("reading response: " + answer->body_error).context(calling));
  }
  co_return std::move(answer->body);
}

bool valid_header_value(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

Task<Result<UpgradeTransport>> connect_upgrade_transport(const DirectoryClient& client,
                                                         Clock::time_point deadline) {
  auto& impl = *client.impl_;
  if (!impl.origin) co_return fail(impl.origin.error());
  const Origin& o = *impl.origin;
  UpgradeTransport transport{PlainStream(impl.executor), o.host_header, o.prefix};
  if (o.tls) {
    auto conn = co_await impl.connect<TlsStream>(o, deadline, impl.executor);
    if (!conn) co_return fail(std::move(conn.error()));
    transport.stream.emplace<TlsStream>(std::move((*conn)->stream));
  } else {
    auto conn = co_await impl.connect<PlainStream>(o, deadline, impl.executor);
    if (!conn) co_return fail(std::move(conn.error()));
    transport.stream.emplace<PlainStream>(std::move((*conn)->stream));
  }
  co_return transport;
}

}  // namespace wisko_core::directory
