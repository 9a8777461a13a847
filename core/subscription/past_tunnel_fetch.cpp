#include "core/subscription/past_tunnel_fetch.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <utility>
#include <variant>

#include "base/encoding/text.hpp"
#include "core/records/dns_entries.hpp"
#include "core/records/state_files.hpp"
#include "core/records/url_host.hpp"
#include "engine/app/net/outbound_interface.hpp"
#include "engine/services/http/response_parser.hpp"
#include "engine/dns/dns_message.hpp"
#include "engine/tls/verifier.hpp"
#include "platform/secure_random.hpp"

namespace vexo::core::subscription {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace dns = engine::dns;
using asio::ip::tcp;
using asio::ip::udp;
using Kind = SubscriptionFailureKind;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Interim answers (100 Continue and the like) passed over before the real one.
constexpr int kMaxInterim = 8;
// The body is read in pieces of this size.
constexpr std::size_t kBodyChunk = 64 * 1024;
constexpr std::uint16_t kDnsPort = 53;

// ---- URLs ----

struct ParsedUrl {
  std::string scheme;                    // lower case
  std::optional<records::UrlHost> host;  // http and https only; none when the URL has none
  std::optional<std::uint16_t> explicit_port;
  std::optional<std::uint16_t> default_port;  // http and https only
  std::string target;                         // path and query
};

bool web_scheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

std::optional<std::uint16_t> default_port_of(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return std::nullopt;
}

std::optional<ParsedUrl> parse_url(std::string_view text) {
  const std::string input = records::prepare_url_input(text);
  auto parsed = boost::urls::parse_uri(input);
  if (!parsed) return std::nullopt;
  ParsedUrl out;
  out.scheme = encoding::ascii_lower(std::string_view(parsed->scheme()));
  out.default_port = default_port_of(out.scheme);
  if (parsed->has_port() && !parsed->port().empty()) {
    const std::string_view digits(parsed->port());
    std::uint32_t value = 0;
    for (char c : digits) {
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      if (value > 65535) return std::nullopt;
    }
    out.explicit_port = static_cast<std::uint16_t>(value);
  }
  if (web_scheme(out.scheme) && parsed->has_authority() && !parsed->encoded_host().empty()) {
    auto host = records::parse_url_host(std::string_view(parsed->encoded_host()), true);
    if (!host) return std::nullopt;
    out.host = std::move(*host);
  }
  out.target = std::string(parsed->encoded_path());
  if (out.target.empty()) out.target = "/";
  if (parsed->has_query()) out.target += "?" + std::string(parsed->encoded_query());
  return out;
}

std::optional<std::uint16_t> port_of(const ParsedUrl& url) {
  return url.explicit_port ? url.explicit_port : url.default_port;
}

// Visible ASCII without blanks: what a request target and a Host value hold.
bool token_text(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte > 0x20 && byte < 0x7F;
  });
}

// Visible ASCII, blanks and tabs: what a header value holds.
bool header_text(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte < 0x7F);
  });
}

std::string scheme_of(std::string_view url) {
  const std::string input = records::prepare_url_input(url);
  auto parsed = boost::urls::parse_uri(input);
  if (!parsed) return {};
  return encoding::ascii_lower(std::string_view(parsed->scheme()));
}

PastTunnelFailure request_failure(std::string_view what) {
  return PastTunnelFailure::failed(fmt::format("request: {}", what));
}

// ---- Time limits ----

template <class T>
asio::awaitable<std::optional<T>> optional_of(asio::awaitable<T> work) {
  co_return co_await std::move(work);
}

// The work's result, or none when `limit` ran out first (the work is then
// cancelled and waited for).
template <class T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> work, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto raced = co_await (optional_of(std::move(work)) || timer.async_wait(kTuple));
  if (raced.index() == 0) co_return std::move(std::get<0>(raced));
  co_return std::nullopt;
}

// ---- Errors of the exchange ----

Kind exchange_kind(const boost::system::error_code& ec) {
  if (ec == asio::error::timed_out) return Kind::timeout;
  if (ec.category() == asio::error::get_ssl_category() || ec == ssl::error::stream_truncated) return Kind::tls;
  return os_error_kind(ec).value_or(Kind::other);
}

PastTunnelFailure exchange_failure(const boost::system::error_code& ec) {
  return PastTunnelFailure::failed(fmt::format("request: {}", ec.message()), exchange_kind(ec));
}

}  // namespace

// ---- The response ----

namespace {}  // namespace

struct PastTunnelResponse::State {
  virtual ~State() = default;
  // Reads more of the body into the parser's area.
  virtual asio::awaitable<boost::system::error_code> read_some() = 0;

  std::optional<engine::http::ResponseParser> parser;
};

namespace {

template <class Stream>
struct StreamResponse final : PastTunnelResponse::State {
  template <class... Args>
  explicit StreamResponse(Args&&... args) : stream(std::forward<Args>(args)...) {}

  asio::awaitable<boost::system::error_code> read_some() override {
    auto [ec, n] = co_await bhttp::async_read_some(stream, buffer, *parser, kTuple);
    (void)n;
    co_return ec;
  }

  Stream stream;
  beast::flat_buffer buffer;
};

// The request's bytes. Its values are visible ASCII and tabs (header_value,
// build_past_zavira_request), so nothing can end a line early.
std::string request_text(const PastZaviraRequest& request) {
  std::string out = fmt::format("GET {} HTTP/1.1\r\n", request.target);
  for (const auto& [name, value] : request.headers) out += fmt::format("{}: {}\r\n", name, value);
  out += "\r\n";
  return out;
}

// Writes the request and reads the head of the real answer.
template <class Stream>
asio::awaitable<std::expected<PastTunnelResponse, PastTunnelFailure>> send_and_read_head(
    std::unique_ptr<StreamResponse<Stream>> state, std::string request) {
  auto [wec, written] = co_await asio::async_write(state->stream, asio::buffer(request), kTuple);
  (void)written;
  if (wec) co_return std::unexpected(exchange_failure(wec));
  for (int interim = 0;; ++interim) {
    auto& parser = state->parser.emplace();
    parser.header_limit(static_cast<std::uint32_t>(kResponseHeadLimit));
    // The cap is the body reader's, which knows the status.
    parser.body_limit(boost::none);
    auto [ec, n] = co_await bhttp::async_read_header(state->stream, state->buffer, parser, kTuple);
    (void)n;
    if (ec) co_return std::unexpected(exchange_failure(ec));
    const unsigned status = parser.status();
    if (status >= 100 && status < 200 && status != 101 && interim < kMaxInterim) continue;
    co_return PastTunnelResponse(std::move(state));
  }
}

}  // namespace

PastTunnelResponse::PastTunnelResponse(std::unique_ptr<State> state) : state_(std::move(state)) {}
PastTunnelResponse::PastTunnelResponse(PastTunnelResponse&&) noexcept = default;
PastTunnelResponse& PastTunnelResponse::operator=(PastTunnelResponse&&) noexcept = default;
PastTunnelResponse::~PastTunnelResponse() = default;
unsigned PastTunnelResponse::status() const { return state_->parser->status(); }
const HeaderList& PastTunnelResponse::headers() const { return state_->parser->fields(); }

// ---- Inputs ----

LookupServers lookup_servers_from_dns_entries(std::span<const std::string> entries) {
  LookupServers out;
  out.json_servers.assign(kJsonDnsServers.begin(), kJsonDnsServers.end());
  out.plain_servers = records::dns_entries_to_socket_addresses(entries);
  if (out.plain_servers.empty()) {
    for (auto text : kPlainDnsServers) {
      out.plain_servers.push_back({records::IpBytes::v4_of(*records::parse_ipv4_dotted(text)), kDnsPort});
    }
  }
  return out;
}

std::expected<OutboundBinding, WgError> binding_from_default_interface() {
  const auto iface = engine::net::DEFAULT_OUTBOUND_INTERFACE.load();
  if (!iface) return std::unexpected(WgError::SubscriptionFetch("no outbound interface"));
  if (!iface->ipv4) return std::unexpected(WgError::SubscriptionFetch("the outbound interface has no IPv4 address"));
  return OutboundBinding{Ipv4Address(*iface->ipv4)};
}

std::string limit_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{}s", limit.count() / 1000);
  return fmt::format("{}ms", limit.count());
}

// ---- Failures ----

PastTunnelFailure PastTunnelFailure::failed(std::string text, SubscriptionFailureKind kind) {
  PastTunnelFailure out;
  out.text = std::move(text);
  out.kind = kind;
  return out;
}

PastTunnelFailure PastTunnelFailure::of_error(WgError error) {
  PastTunnelFailure out;
  out.error = std::move(error);
  return out;
}

SubscriptionFailure failure_from_past_zavira(PastTunnelFailure failure) {
  if (failure.error) return failure_from_error(std::move(*failure.error));
  return subscription_failure(WgError::SubscriptionFetch(std::move(failure.text)), failure.kind, failure.status);
}

PastTunnelFailure past_tunnel_connect_error(const std::error_code& cause) {
  return PastTunnelFailure::failed(fmt::format("connect: {}", cause.message()),
                                   os_error_kind(cause).value_or(Kind::other));
}

std::string past_tunnel_udp_error(const std::error_code& cause) { return fmt::format("udp: {}", cause.message()); }

// ---- The request and its redirects ----

std::expected<PastZaviraRequest, PastTunnelFailure> build_past_zavira_request(std::string_view url,
                                                                              const HeaderList& headers) {
  auto parsed = parse_url(url);
  if (!parsed || !parsed->host || !parsed->default_port) return std::unexpected(request_failure("not a valid URL"));
  std::string host = records::url_host_text(*parsed->host);
  if (parsed->explicit_port && *parsed->explicit_port != *parsed->default_port) {
    host += fmt::format(":{}", *parsed->explicit_port);
  }
  if (!token_text(parsed->target) || !token_text(host)) return std::unexpected(request_failure("not a valid URL"));
  // The list is subscription_request_headers', which checked the values;
  // the request is written as text, so a line break must never get in.
  for (const auto& [name, value] : headers) {
    if (!token_text(name) || name.find(':') != std::string::npos || !header_text(value)) {
      return std::unexpected(PastTunnelFailure::failed("client: not a valid header value"));
    }
  }
  PastZaviraRequest out;
  out.target = std::move(parsed->target);
  out.headers.reserve(headers.size() + 1);
  out.headers.emplace_back("Host", std::move(host));
  out.headers.insert(out.headers.end(), headers.begin(), headers.end());
  return out;
}

std::optional<std::string> redirect_target(std::string_view current_url, unsigned status, const HeaderList& headers) {
  if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308) return std::nullopt;
  const auto location = std::find_if(headers.begin(), headers.end(), [](const auto& header) {
    return encoding::ascii_iequals(header.first, "location");
  });
  if (location == headers.end()) return std::nullopt;
  const std::string& value = location->second;
  if (std::any_of(value.begin(), value.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    return std::nullopt;
  }
  const std::string base_text = records::prepare_url_input(current_url);
  const std::string reference_text = records::prepare_url_input(value);
  auto base = boost::urls::parse_uri(base_text);
  auto reference = boost::urls::parse_uri_reference(reference_text);
  if (!base || !reference) return std::nullopt;
  boost::urls::url resolved;
  if (!boost::urls::resolve(*base, *reference, resolved)) return std::nullopt;
  return std::string(resolved.buffer());
}

std::expected<void, PastTunnelFailure> redirect_allowed(std::string_view current_url, std::string_view target,
                                                        std::uint32_t count) {
  if (count >= kPastTunnelMaxRedirects) return std::unexpected(request_failure("too many redirects"));
  const std::string to = scheme_of(target);
  if (!web_scheme(to)) return std::unexpected(request_failure("a redirect to a scheme other than http or https"));
  if (scheme_of(current_url) == "https" && to == "http") {
    return std::unexpected(request_failure("a redirect from https to http is refused"));
  }
  return {};
}

// ---- Answers of the own lookup ----

std::vector<Ipv4Address> json_dns_addresses(std::string_view body) {
  std::vector<Ipv4Address> out;
  auto reply = records::read_doh_reply(body);
  if (!reply) return out;
  for (const auto& record : reply->answer) {
    if (record.type != dns::rtype::A) continue;
    if (auto address = records::parse_ipv4_dotted(record.data)) out.emplace_back(*address);
  }
  return out;
}

namespace {

std::uint16_t random_id() {
  std::uint8_t bytes[2] = {0, 0};
  platform::fill_secure_random(bytes);
  return static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
}

// The query for the A records of a host name; none for a text that is no
// host name. Its id is set per resolver.
std::optional<dns::Bytes> a_record_query(const std::string& host) {
  if (!engine::tls::is_dns_name(host)) return std::nullopt;
  auto name = dns::DnsName::parse(host);
  if (!name) return std::nullopt;
  dns::DnsMessage message;
  message.header.rd = true;
  message.questions.push_back(dns::DnsQuestion{std::move(*name), dns::rtype::A, dns::rclass::IN});
  auto wire = dns::encode_dns_message(message);
  if (!wire) return std::nullopt;
  return std::move(*wire);
}

// The server's URL with the query for the host's A records; none for a
// text that is no URL.
std::optional<std::string> json_query_url(std::string_view server, const std::string& host) {
  auto parsed = boost::urls::parse_uri(server);
  if (!parsed) return std::nullopt;
  boost::urls::url url(*parsed);
  url.params().append({"name", host});
  url.params().append({"type", "A"});
  return std::string(url.buffer());
}

HeaderList json_dns_headers() { return {{"Accept", "application/dns-json"}}; }

std::vector<Ipv4Address> message_addresses(const dns::DnsMessage& message) {
  std::vector<Ipv4Address> out;
  for (const auto& record : message.answers) {
    if (record.klass != dns::rclass::IN) continue;
    if (auto address = record.a()) out.push_back(*address);
  }
  return out;
}

}  // namespace

std::vector<Ipv4Address> dns_answer_addresses(std::span<const std::uint8_t> message) {
  auto decoded = dns::decode_dns_message(message);
  if (!decoded) return {};
  return message_addresses(*decoded);
}

// ---- Sockets ----

asio::awaitable<std::expected<tcp::socket, PastTunnelFailure>> connect_bound_tcp(OutboundBinding binding,
                                                                                 tcp::endpoint to) {
  tcp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  if (socket.open(tcp::v4(), ec); ec) co_return std::unexpected(past_tunnel_connect_error(ec));
  if (socket.bind(tcp::endpoint(binding.address, 0), ec); ec) co_return std::unexpected(past_tunnel_connect_error(ec));
  auto [connect_ec] = co_await socket.async_connect(to, kTuple);
  if (connect_ec) co_return std::unexpected(past_tunnel_connect_error(connect_ec));
  co_return std::move(socket);
}

asio::awaitable<std::expected<tcp::socket, PastTunnelFailure>> connect_with_limit(OutboundBinding binding,
                                                                                  tcp::endpoint to,
                                                                                  std::chrono::milliseconds limit) {
  auto connected = co_await within(connect_bound_tcp(binding, to), limit);
  if (!connected) {
    co_return std::unexpected(
        PastTunnelFailure::failed(fmt::format("connect: no answer within {}", limit_text(limit)), Kind::timeout));
  }
  co_return std::move(*connected);
}

std::expected<udp::socket, std::string> bound_udp_socket(const asio::any_io_executor& executor,
                                                         OutboundBinding binding) {
  udp::socket socket(executor);
  boost::system::error_code ec;
  if (socket.open(udp::v4(), ec); ec) return std::unexpected(past_tunnel_udp_error(ec));
  if (socket.bind(udp::endpoint(binding.address, 0), ec); ec) return std::unexpected(past_tunnel_udp_error(ec));
  return socket;
}

asio::awaitable<std::vector<Ipv4Address>> udp_dns_answer(udp::socket& socket, std::uint16_t id,
                                                         std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // Not a std::array: GCC 12 cannot keep one in a coroutine frame.
  std::vector<std::uint8_t> datagram(kUdpDnsBufferSize);
  for (;;) {
    auto raced = co_await (socket.async_receive(asio::buffer(datagram), kTuple) || timer.async_wait(kTuple));
    if (raced.index() != 0) co_return std::vector<Ipv4Address>{};
    auto [ec, size] = std::get<0>(raced);
    // An error (the resolver's port closed, say) ends the wait for this one.
    if (ec) co_return std::vector<Ipv4Address>{};
    auto message = dns::decode_dns_message(std::span<const std::uint8_t>(datagram.data(), size));
    if (!message || message->header.id != id || !message->header.qr) continue;
    co_return message_addresses(*message);
  }
}

// ---- Exchanges ----

asio::awaitable<std::expected<PastTunnelResponse, PastTunnelFailure>> exchange_request(tcp::socket socket,
                                                                                       std::string url,
                                                                                       PastZaviraRequest request,
                                                                                       SSL_CTX* tls) {
  auto parsed = parse_url(url);
  if (!parsed || !web_scheme(parsed->scheme)) co_return std::unexpected(request_failure("not a valid URL"));
  auto out = request_text(request);
  if (parsed->scheme == "http") {
    co_return co_await send_and_read_head(std::make_unique<StreamResponse<tcp::socket>>(std::move(socket)),
                                          std::move(out));
  }

  const auto tls_failure = [](std::string_view why) {
    return std::unexpected(PastTunnelFailure::failed(fmt::format("TLS: {}", why), Kind::tls));
  };
  if (!parsed->host || parsed->host->kind == records::UrlHostKind::Ipv6) co_return tls_failure("no IPv4 host");
  const bool by_address = parsed->host->kind == records::UrlHostKind::Ipv4;
  const std::string server_name = records::url_host_text(*parsed->host);
  if (!by_address && !engine::tls::is_dns_name(server_name)) co_return tls_failure("not a host name");
  if (tls == nullptr) co_return tls_failure("no client configuration");
  SSL* ssl_handle = SSL_new(tls);
  if (ssl_handle == nullptr) co_return tls_failure("the connection could not be set up");
  auto state = std::make_unique<StreamResponse<ssl::stream<tcp::socket>>>(std::move(socket), ssl_handle);
  SSL* native = state->stream.native_handle();
  // The name is checked by the context's verifier through the connection
  // check, and by OpenSSL's own check for a context without one.
  bool named = false;
  if (by_address) {
    named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), server_name.c_str()) == 1;
  } else {
    named = SSL_set_tlsext_host_name(native, server_name.c_str()) == 1 &&
            SSL_set1_host(native, server_name.c_str()) == 1;
  }
  if (!named) co_return tls_failure("not a host name");
  engine::tls::ConnectionCheck check(native, server_name);
  auto [ec] = co_await state->stream.async_handshake(ssl::stream_base::client, kTuple);
  check.unbind();
  if (ec) {
    const long verify_result = SSL_get_verify_result(native);
    if (engine::tls::failed_on_server_name(native)) co_return tls_failure("the certificate is not valid for this host");
    std::string why = check.failure().empty() ? ec.message() : check.failure();
    if (check.failure().empty() && verify_result != X509_V_OK) {
      why += fmt::format(": {}", X509_verify_cert_error_string(verify_result));
    }
    co_return tls_failure(why);
  }
  co_return co_await send_and_read_head(std::move(state), std::move(out));
}

asio::awaitable<std::expected<std::string, PastTunnelFailure>> read_limited_body(PastTunnelResponse& response,
                                                                                 std::uint64_t cap) {
  const auto too_large = [cap] {
    return std::unexpected(PastTunnelFailure::failed(fmt::format("body too large (more than {} bytes)", cap)));
  };
  auto& state = response.state();
  auto& parser = *state.parser;
  if (auto announced = parser.content_length(); announced && *announced > cap) co_return too_large();
  std::string body;
  std::vector<std::uint8_t> chunk(kBodyChunk);
  while (!parser.is_done()) {
    // Never more than one byte past the cap: enough to tell a longer body.
    const std::uint64_t room = cap - body.size();
    const std::size_t want = room >= chunk.size() ? chunk.size() : static_cast<std::size_t>(room) + 1;
    parser.set_area(std::span<std::uint8_t>(chunk.data(), want));
    auto ec = co_await state.read_some();
    const std::size_t got = want - parser.area_left();
    parser.set_area({});
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) co_return std::unexpected(PastTunnelFailure::failed(fmt::format("body: {}", ec.message())));
    if (got > room) co_return too_large();
    body.append(reinterpret_cast<const char*>(chunk.data()), got);
  }
  co_return body;
}

namespace {

asio::awaitable<std::optional<std::string>> ipv4_host_body(std::string url, HeaderList headers, OutboundBinding binding,
                                                           SSL_CTX* tls, tcp::endpoint to) {
  auto request = build_past_zavira_request(url, headers);
  if (!request) co_return std::nullopt;
  auto socket = co_await connect_bound_tcp(binding, to);
  if (!socket) co_return std::nullopt;
  auto response = co_await exchange_request(std::move(*socket), std::move(url), std::move(*request), tls);
  if (!response || response->status() < 200 || response->status() > 299) co_return std::nullopt;
  auto body = co_await read_limited_body(*response, kJsonDnsBodyCap);
  if (!body) co_return std::nullopt;
  co_return std::move(*body);
}

}  // namespace

asio::awaitable<std::optional<std::string>> fetch_ipv4_host(std::string url, HeaderList headers,
                                                            OutboundBinding binding, SSL_CTX* tls,
                                                            std::chrono::milliseconds limit) {
  auto parsed = parse_url(url);
  if (!parsed || !web_scheme(parsed->scheme) || !parsed->host || parsed->host->kind != records::UrlHostKind::Ipv4) {
    co_return std::nullopt;
  }
  const tcp::endpoint to(Ipv4Address(parsed->host->address->v4()), *port_of(*parsed));
  auto body = co_await within(ipv4_host_body(std::move(url), std::move(headers), binding, tls, to), limit);
  if (!body) co_return std::nullopt;
  co_return std::move(*body);
}

asio::awaitable<std::expected<std::vector<Ipv4Address>, PastTunnelFailure>> lookup_past_tunnel(
    std::string host, OutboundBinding binding, LookupServers servers, SSL_CTX* tls, PastTunnelLimits limits) {
  auto query = a_record_query(host);
  if (!query) co_return std::unexpected(PastTunnelFailure::failed("lookup: not a host name"));

  for (const auto& server : servers.json_servers) {
    auto url = json_query_url(server, host);
    if (!url) continue;
    auto body = co_await fetch_ipv4_host(std::move(*url), json_dns_headers(), binding, tls, limits.json_query);
    if (!body) continue;
    if (auto addresses = json_dns_addresses(*body); !addresses.empty()) co_return addresses;
  }

  const auto executor = co_await asio::this_coro::executor;
  for (const auto& server : servers.plain_servers) {
    if (server.ip.v6) continue;
    auto socket = bound_udp_socket(executor, binding);
    if (!socket) continue;
    boost::system::error_code ec;
    if (socket->connect(udp::endpoint(Ipv4Address(server.ip.v4()), server.port), ec); ec) continue;
    const std::uint16_t id = random_id();
    (*query)[0] = static_cast<std::uint8_t>(id >> 8);
    (*query)[1] = static_cast<std::uint8_t>(id & 0xFF);
    auto [send_ec, sent] = co_await socket->async_send(asio::buffer(*query), kTuple);
    (void)sent;
    if (send_ec) continue;
    if (auto addresses = co_await udp_dns_answer(*socket, id, limits.udp_answer); !addresses.empty()) {
      co_return addresses;
    }
  }
  co_return std::unexpected(PastTunnelFailure::failed("lookup past the tunnel: no address", Kind::dns));
}

// ---- The fetch ----

namespace {

// The addresses of the URL's host: the literal, or the own lookup's.
asio::awaitable<std::expected<std::vector<Ipv4Address>, PastTunnelFailure>> host_addresses(
    const ParsedUrl& url, const OutboundBinding& binding, const LookupServers& servers, SSL_CTX* tls,
    const PastTunnelLimits& limits) {
  if (!url.host) co_return std::unexpected(request_failure("the URL has no host"));
  switch (url.host->kind) {
    case records::UrlHostKind::Ipv4:
      co_return std::vector<Ipv4Address>{Ipv4Address(url.host->address->v4())};
    case records::UrlHostKind::Ipv6:
      co_return std::unexpected(request_failure("an IPv6 address is not reached past the tunnel"));
    case records::UrlHostKind::Domain:
      co_return co_await lookup_past_tunnel(url.host->name, binding, servers, tls, limits);
    case records::UrlHostKind::Opaque:
    case records::UrlHostKind::Empty:
      break;
  }
  co_return std::unexpected(request_failure("the URL has no host"));
}

}  // namespace

asio::awaitable<std::expected<SubscriptionHeaders, PastTunnelFailure>> fetch_past_zavira(
    std::string url, HeaderList headers, OutboundBinding binding, LookupServers servers, SSL_CTX* tls,
    PastTunnelLimits limits) {
  auto first = parse_url(url);
  if (!first) co_return std::unexpected(request_failure("not a valid URL"));
  if (!web_scheme(first->scheme)) co_return std::unexpected(request_failure("the URL is neither http nor https"));

  std::string current = std::move(url);
  for (std::uint32_t redirects = 0;;) {
    auto parsed = parse_url(current);
    if (!parsed) co_return std::unexpected(request_failure("not a valid URL"));
    const auto port = port_of(*parsed);
    if (!port) co_return std::unexpected(request_failure("the URL has no port"));
    auto addresses = co_await host_addresses(*parsed, binding, servers, tls, limits);
    if (!addresses) co_return std::unexpected(std::move(addresses.error()));
    auto request = build_past_zavira_request(current, headers);
    if (!request) co_return std::unexpected(std::move(request.error()));

    std::optional<tcp::socket> socket;
    PastTunnelFailure last_failure = request_failure("no address");
    for (const auto& address : *addresses) {
      auto connected = co_await connect_with_limit(binding, tcp::endpoint(address, *port), limits.connect);
      if (connected) {
        socket.emplace(std::move(*connected));
        break;
      }
      last_failure = std::move(connected.error());
    }
    if (!socket) co_return std::unexpected(std::move(last_failure));

    auto response = co_await exchange_request(std::move(*socket), current, std::move(*request), tls);
    if (!response) co_return std::unexpected(std::move(response.error()));

    if (auto target = redirect_target(current, response->status(), response->headers())) {
      if (auto allowed = redirect_allowed(current, *target, redirects); !allowed) {
        co_return std::unexpected(std::move(allowed.error()));
      }
      ++redirects;
      current = std::move(*target);
      continue;
    }
    const unsigned status = response->status();
    if (status < 200 || status > 299) {
      const auto code = static_cast<std::uint16_t>(status);
      co_return std::unexpected(PastTunnelFailure::of_error(WgError::SubscriptionHttpStatus(code)));
    }
    auto body = co_await read_limited_body(*response);
    if (!body) co_return std::unexpected(std::move(body.error()));
    auto read = read_subscription_headers(response->headers(), std::move(*body));
    if (!read) co_return std::unexpected(PastTunnelFailure::of_error(std::move(read.error())));
    co_return std::move(*read);
  }
}

asio::awaitable<std::expected<SubscriptionHeaders, PastTunnelFailure>> fetch_past_zavira_with_limit(
    std::string url, HeaderList headers, OutboundBinding binding, LookupServers servers, SSL_CTX* tls,
    std::chrono::milliseconds call_limit, PastTunnelLimits limits) {
  auto fetched = co_await within(
      fetch_past_zavira(std::move(url), std::move(headers), binding, std::move(servers), tls, limits), call_limit);
  if (!fetched) {
    co_return std::unexpected(PastTunnelFailure::failed(
        fmt::format("past the tunnel: no answer within {}", limit_text(call_limit)), Kind::timeout));
  }
  co_return std::move(*fetched);
}

}  // namespace vexo::core::subscription
