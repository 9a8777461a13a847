#include "core/clash_adapter/delay_probe.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <array>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "core/clash_adapter/check_endpoints.hpp"
#include "core/clash_adapter/controller_client.hpp"
#include "core/clash_adapter/ephemeral_engine.hpp"
#include "core/clash_adapter/run_types.hpp"
#include "base/encoding/hex.hpp"
#include "base/encoding/host_port.hpp"
#include "base/encoding/text.hpp"
#include "core/http/tls_settings.hpp"
#include "base/log/log.hpp"
#include "core/records/url_host.hpp"
#include "core/records/wg_error.hpp"
#include "engine/services/http/http_client.hpp"
#include "engine/proxy/direct/builtin.hpp"
#include "engine/stream/task_timeout.hpp"

namespace vexo::core::clash_adapter {

namespace asio = boost::asio;
namespace dl = engine::http;
using engine::session::IoError;
using engine::session::IoResult;
using engine::stream::ProxyStreamPtr;

namespace {

constexpr log::Logger kConnTestLog{"vexo_wg_core::clash_adapter::conn_test"};
constexpr std::size_t kMaxCauses = 8;
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kMaxConnectHead = 8 * 1024;
constexpr std::string_view kNoAnswerHead = "no answer head within the measuring window";

// The mixed port spoken as an HTTP proxy: a CONNECT to the destination,
// whatever its scheme, then the stream is the destination's.
class MixedPortConnect final : public engine::stream::OutboundHandler {
 public:
  explicit MixedPortConnect(std::uint16_t port) : port_(port) {}

  std::string_view handler_name() const override { return "mixed-port"; }
  engine::stream::OutboundType outbound_type() const override { return engine::stream::OutboundType::Direct; }
  asio::awaitable<bool> support_udp() const override { co_return false; }
  asio::awaitable<engine::stream::ConnectorSupport> support_connector() const override {
    co_return engine::stream::ConnectorSupport::None;
  }
  asio::awaitable<IoResult<engine::stream::ProxyDatagramPtr>> connect_datagram(
      const engine::session::Session&, const engine::stream::ResolverPtr&) const override {
    co_return std::unexpected(IoError(engine::session::IoErrorKind::Unsupported, "udp not supported"));
  }

  asio::awaitable<IoResult<ProxyStreamPtr>> connect_stream(const engine::session::Session& session,
                                                           const engine::stream::ResolverPtr& resolver) const override {
    engine::session::Session to_proxy = session;
    to_proxy.destination = engine::session::SocksAddr(asio::ip::address_v4::loopback(), port_);
    auto stream = co_await engine::proxy::direct::process_direct()->connect_stream(to_proxy, resolver);
    if (!stream) co_return std::unexpected(std::move(stream.error()));
    const std::string authority = encoding::join_host_port(engine::session::socks_addr_host(session.destination),
                                                           session.destination.port());
    const std::string head = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n\r\n", authority);
    auto written = co_await (*stream)->write(
        std::span(reinterpret_cast<const std::uint8_t*>(head.data()), head.size()));
    if (!written) co_return std::unexpected(std::move(written.error()));
    auto flushed = co_await (*stream)->flush();
    if (!flushed) co_return std::unexpected(std::move(flushed.error()));
    // Byte by byte: nothing of the tunnelled stream may be taken with the head.
    std::string answer;
    std::array<std::uint8_t, 1> byte{};
    while (!answer.ends_with("\r\n\r\n")) {
      if (answer.size() >= kMaxConnectHead) co_return std::unexpected(IoError::other("proxy answer head too long"));
      auto n = co_await (*stream)->read_some(byte);
      if (!n) co_return std::unexpected(std::move(n.error()));
      if (*n == 0) co_return std::unexpected(IoError(engine::session::IoErrorKind::UnexpectedEof, "proxy closed"));
      answer.push_back(static_cast<char>(byte[0]));
    }
    const std::string_view status_line = std::string_view(answer).substr(0, answer.find("\r\n"));
    const auto space = status_line.find(' ');
    if (!status_line.starts_with("HTTP/1.") || space == std::string_view::npos ||
        status_line.substr(space + 1, 1) != "2") {
      co_return std::unexpected(IoError::other(fmt::format("proxy refused: {}", status_line)));
    }
    co_return std::move(*stream);
  }

 private:
  std::uint16_t port_;
};

// The reading of the body, in a task of its own so that a read given up at
// the time limit cannot outlive what it reads into.
struct BodyReading {
  dl::HttpResponse response;
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(kChunk);
};

}  // namespace

std::string delay_query_path(std::string_view name, std::string_view url, std::uint32_t time_limit_ms,
                             std::uint8_t samples) {
  std::string out = fmt::format("/proxies/{}/delay?url={}&timeout={}", encoding::percent_encode(name),
                                encoding::percent_encode(url), time_limit_ms);
  if (samples >= 2) out += fmt::format("&samples={}", samples);
  return out;
}

asio::awaitable<DelayOutcome> probe_delay(std::string pipe_name, std::string secret, std::string name, std::string url,
                                          std::uint32_t time_limit_ms, std::uint8_t samples) {
  IpcRequest request = get_request(delay_query_path(name, url, time_limit_ms, samples));
  auto exchange = ipc_request(std::move(pipe_name), std::move(secret), std::move(request));
  auto answer = co_await std::move(exchange);
  if (!answer) co_return std::unexpected("ipc transport: " + answer.error().text);
  if (answer->status < 200 || answer->status > 299) {
    co_return std::unexpected(
        fmt::format("clash delay ({}): {}", answer->status, encoding::trim_white_space(answer->body)));
  }
  auto delay = records::read_delay_response(answer->body);
  if (!delay) co_return std::unexpected("parse delay response: " + delay.error());
  co_return delay->delay;
}

asio::awaitable<DelayOutcome> test_proxy_delay(std::string pipe_name, std::string secret, std::string proxy) {
  const std::string url = delay_test_url();
  auto probe = probe_delay(std::move(pipe_name), std::move(secret), proxy, url, kProbeTimeLimitMs, 1);
  auto outcome = co_await std::move(probe);
  co_return outcome;
}

asio::awaitable<DelayOutcome> test_member_delay(std::string pipe_name, std::string secret, std::string member) {
  const std::string url = delay_test_url();
  auto probe = probe_delay(std::move(pipe_name), std::move(secret), std::move(member), url, kProbeTimeLimitMs, 2);
  auto outcome = co_await std::move(probe);
  co_return outcome;
}

namespace {

asio::awaitable<std::expected<std::uint32_t, records::WgError>> reprobe_once(auto_group::ProbeRequest request) {
  auto probe = probe_delay(std::move(request.pipe), std::move(request.secret), std::move(request.group),
                           std::move(request.url), request.timeout_ms, 1);
  auto outcome = co_await std::move(probe);
  if (!outcome) co_return std::unexpected(records::WgError::Clash(std::move(outcome.error())));
  co_return *outcome;
}

}  // namespace

auto_group::ProbeDelay reprobe_delay_probe() { return &reprobe_once; }

std::string error_chain_text(std::string_view text, std::span<const std::string> causes) {
  std::string out(text);
  for (std::size_t i = 0; i < causes.size(); ++i) {
    if (i == kMaxCauses) {
      out += " -> ...";
      break;
    }
    out += " -> ";
    out += causes[i];
  }
  return out;
}

double throughput_mbps(std::uint64_t bytes, std::uint64_t elapsed_secs, std::uint32_t elapsed_nanos) {
  const double seconds = static_cast<double>(elapsed_secs) + static_cast<double>(elapsed_nanos) / 1e9;
  if (seconds <= 0) return 0.0;
  return static_cast<double>(bytes) * 8.0 / seconds / 1'000'000.0;
}

std::expected<ProxySetting, std::string> mixed_port_proxy(std::uint16_t port,
                                                          std::optional<ProxyCredentials> credentials) {
  ProxySetting out;
  out.port = port;
  out.url = fmt::format("{}://127.0.0.1:{}", credentials ? "socks5h" : "http", port);
  out.credentials = std::move(credentials);
  if (!records::url_host(out.url)) return std::unexpected("invalid proxy URL " + out.url);
  return out;
}

asio::awaitable<std::expected<double, std::string>> download_through_mixed_port(std::optional<std::uint16_t> mixed_port,
                                                                                std::string url,
                                                                                DownloadLegLimits limits) {
  if (!mixed_port) co_return std::unexpected("no mixed-port (local proxy not listening)");
  // The core's own TLS settings, made for this request alone; their text
  // says which part failed ("tls init: ...", "tls verifier: ...").
  auto tls = core::http::tls_client_settings();
  if (!tls) co_return std::unexpected(std::move(tls.error()));
  auto setting = mixed_port_proxy(*mixed_port);
  if (!setting) co_return std::unexpected("proxy: " + setting.error());
  dl::DownloadClientOptions options;
  options.tls_context = std::move(tls->context);
  options.tls_verifier = std::move(tls->verifier);
  auto client = dl::create_download_client(nullptr, nullptr, std::move(options));
  if (!client) co_return std::unexpected("client: " + client.error().message());

  dl::HttpRequest request;
  request.uri = std::move(url);
  request.headers = {{"User-Agent", std::string(dl::kUserAgent)}, {"Connection", "close"}};
  engine::session::Session session;
  session.network = engine::session::Network::Tcp;
  // A proxy or a server that never answers must not hold the leg: sending
  // the request and receiving the head (connect and TLS included) end
  // within the reading's window.
  const dl::ThroughOptions through;
  std::function<asio::awaitable<IoResult<dl::HttpResponse>>()> send =
      [client = std::move(*client), port = setting->port, session = std::move(session), request = std::move(request),
       through]() mutable {
        return dl::http_request_through(*client, std::make_shared<MixedPortConnect>(port), std::move(session),
                                        std::move(request), through);
      };
  auto bounded_exchange = engine::stream::with_timeout(std::move(send), limits.reading);
  auto exchanged = co_await std::move(bounded_exchange);
  IoResult<dl::HttpResponse> response = exchanged
                                            ? std::move(*exchanged)
                                            : IoResult<dl::HttpResponse>(std::unexpected(IoError(
                                                  engine::session::IoErrorKind::TimedOut, std::string(kNoAnswerHead))));
  if (!response) co_return std::unexpected("download request: " + error_chain_text(response.error().message(), {}));
  if (response->status() < 200 || response->status() > 299) {
    co_return std::unexpected(fmt::format("download target returned HTTP {}", response->status()));
  }

  auto reading = std::make_shared<BodyReading>(BodyReading{std::move(*response)});
  const auto started = std::chrono::steady_clock::now();
  std::uint64_t bytes = 0;
  for (;;) {
    const auto elapsed = std::chrono::steady_clock::now() - started;
    if (elapsed >= limits.reading || bytes >= limits.max_bytes) break;
    std::function<asio::awaitable<IoResult<std::size_t>>()> read = [reading]() {
      return reading->response.read_some(reading->buffer);
    };
    auto bounded = engine::stream::with_timeout(std::move(read), limits.reading - elapsed);
    auto chunk = co_await std::move(bounded);
    if (!chunk) break;  // the time limit
    if (!*chunk) co_return std::unexpected("download stream: " + error_chain_text(chunk->error().message(), {}));
    if (**chunk == 0) break;  // the end of the body
    bytes += **chunk;
  }
  const auto elapsed = std::chrono::steady_clock::now() - started;
  if (bytes == 0) co_return std::unexpected("download produced no bytes");
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs);
  co_return throughput_mbps(bytes, static_cast<std::uint64_t>(secs.count()), static_cast<std::uint32_t>(nanos.count()));
}

asio::awaitable<ConnectionTestOutcome> test_connection(std::string pipe_name, std::string secret,
                                                       std::optional<std::uint16_t> mixed_port,
                                                       DownloadLegLimits limits) {
  const CheckEndpoints endpoints = check_endpoints();
  auto probe = probe_delay(std::move(pipe_name), std::move(secret), std::string(kTunnelOutbound),
                           endpoints.second_connectivity_url, kProbeTimeLimitMs, 1);
  ConnectionTestOutcome out;
  out.reach = co_await std::move(probe);
  if (!out.reach) kConnTestLog.warn("connection test: google reachability leg failed", {{"error", out.reach.error()}});
  auto download = download_through_mixed_port(mixed_port, endpoints.large_file_url, limits);
  out.download = co_await std::move(download);
  // Without a mixed port there is nothing to report beyond the answer itself.
  if (!out.download && mixed_port) {
    kConnTestLog.warn("connection test: download leg failed",
                      {{"error", records::WgError::Clash(out.download.error()).display()}});
  }
  co_return out;
}

}  // namespace vexo::core::clash_adapter
