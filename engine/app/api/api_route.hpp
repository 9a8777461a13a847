#pragma once
// What the control API's server and its route handlers share: the request
// and answer types, the path parameters of a matched route, the WebSocket
// sink a streaming route writes to, the engine state every handler reads,
// and the route table entry. The server (api_server) owns the transport,
// the bearer check, tracing and limits; handlers/ hold one file per route
// family, each giving its routes as data.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/app/dispatcher/dispatcher.hpp"
#include "engine/app/dispatcher/statistics_manager.hpp"
#include "engine/app/inbound/inbound_manager.hpp"
#include "engine/app/inbound/listener_config.hpp"
#include "engine/app/outbound/outbound_manager.hpp"
#include "engine/app/profile/cache_store.hpp"
#include "engine/app/router/router.hpp"
#include "engine/services/proxy_manager/proxy_manager.hpp"
#include "engine/config/load_config.hpp"
#include "engine/dns/dns_resolver.hpp"

namespace vexo::engine::api {

namespace http = boost::beast::http;
using HttpRequest = http::request<http::string_body>;
using HttpResponse = http::response<http::string_body>;

// The percent-decoded one-segment parameters of a matched route, by the
// name in its pattern ("name", "provider_name", "proxy_name", "id").
struct RouteParams {
  std::vector<std::pair<std::string, std::string>> values;
  // nullptr when the pattern has no such parameter.
  const std::string* get(std::string_view name) const;
};

// A server-side WebSocket a streaming route writes text messages to. The
// server reads and discards the client's frames meanwhile, answers ping
// and close, and ends the stream on a protocol error, an oversize frame or
// the runner's shutdown.
class WsSink {
 public:
  virtual ~WsSink() = default;
  // False once the stream has ended (the send is then dropped).
  virtual boost::asio::awaitable<bool> send_text(std::string text) = 0;
  // Completes when the stream ends, for whatever reason.
  virtual boost::asio::awaitable<void> wait_closed() = 0;
  virtual bool is_open() const = 0;
};
using WsSinkPtr = std::shared_ptr<WsSink>;

// The engine as the handlers see it: shared handles for the run of one
// configuration; handlers hold them for one request or stream only.
struct ApiState {
  dispatcher::StatisticsManagerPtr statistics;
  outbound::OutboundManagerPtr outbound_manager;
  std::shared_ptr<const router::Router> router;
  dispatcher::DispatcherPtr dispatcher;
  inbound::InboundManagerPtr inbound_manager;
  dns::DnsResolverPtr resolver;
  std::shared_ptr<profile::CacheStore> cache_store;
  // The engine's URL tests and their shared latency records; the download
  // check dials through its client and socket mark. None: the routes that
  // test refuse.
  std::optional<proxy_manager::ProxyManager> proxy_manager;
  // The engine's working folder.
  std::filesystem::path working_dir;
  // The configuration file the engine was started from; none when it was
  // started from a configuration in memory.
  std::optional<std::filesystem::path> config_file;
  // The engine's shared settings (its log level).
  std::shared_ptr<inbound::GeneralSettings> general;
  // The DNS listener's addresses; none when the engine runs no DNS listener.
  std::optional<inbound::DnsListenInfo> dns_listen;
  // Hands a new configuration (PUT "/configs": a file or a YAML text) to
  // the engine runtime and waits for its outcome. The error is
  // kReloadNotSignalled or kReloadNoOutcome when the request did not get an
  // answer, else the reason the configuration was not applied. Set by the
  // engine assembly.
  std::function<boost::asio::awaitable<std::expected<void, std::string>>(config::ConfigSource source, bool force)>
      reload;
};
inline constexpr std::string_view kReloadNotSignalled = "could not signal config reload";
inline constexpr std::string_view kReloadNoOutcome = "config reload ended without reporting an outcome";
using ApiStatePtr = std::shared_ptr<const ApiState>;

// One request as a handler receives it (valid for the call).
struct RouteContext {
  const HttpRequest& request;
  const RouteParams& params;
  const ApiStatePtr& state;
  // The query string without "?" ("" when none), not yet decoded.
  std::string_view query;
};

using HttpHandler = std::function<boost::asio::awaitable<HttpResponse>(RouteContext)>;
// A route that upgrades: the server has accepted the WebSocket when this
// runs; the handler writes until the sink closes or it has nothing more.
using WsHandler = std::function<boost::asio::awaitable<void>(RouteContext, WsSinkPtr)>;

struct Route {
  std::vector<http::verb> methods;
  // Exact path; "{name}" stands for one percent-decoded segment.
  std::string pattern;
  HttpHandler http;  // the answer of a plain request
  WsHandler ws{};    // set on routes that take a WebSocket upgrade
  // Runs before an upgrade is accepted: an answer refuses it (a query the
  // stream cannot read), none lets the handshake go on.
  std::function<std::optional<HttpResponse>(const RouteContext&)> ws_refusal{};
};

// Answers with the common shapes. Bodies are JSON unless said otherwise.
HttpResponse json_answer(http::status status, const nlohmann::json& body);
HttpResponse json_answer(http::status status, const nlohmann::ordered_json& body);
// {"message": text}
HttpResponse message_answer(http::status status, std::string_view message);
// A body without a content type ("" for none).
HttpResponse plain_answer(http::status status, std::string body);

}  // namespace vexo::engine::api
