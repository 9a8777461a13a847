#pragma once
// What the corporate manager and the sign-in driver need of the running
// engine, behind one interface: the engine's corporate routing layer (names,
// holds, routes, removal), its gateway lookups and the dial of a tunnel
// outbound. The engine side is corporate_engine.cpp over the routing layer
// and the tunnel outbound; tests put a fake in its place.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/bridge/corporate_values.hpp"
#include "engine/app/corporate/route_set.hpp"
#include "engine/dns/dns_resolver.hpp"
#include "engine/proxy/openconnect/auth.hpp"
#include "engine/proxy/openconnect/corp_profile.hpp"
#include "engine/proxy/openconnect/link_status.hpp"
#include "engine/session/session.hpp"
#include "engine/stream/outbound_handler.hpp"

namespace vexo::core::corporate {

using engine::corporate::CorpRouteSet;
using engine::proxy::openconnect::CorpLinkStatus;
using engine::proxy::openconnect::GatewaySession;

// One connection's tunnel in an engine: its status watch and its stop.
class CorpLink {
 public:
  virtual ~CorpLink() = default;
  // The status published last.
  virtual CorpLinkStatus status() const = 0;
  enum class Wake : std::uint8_t { Changed, SenderGone, Stopped };
  // Waits until the status differs from the one `status()` gave last, the
  // publisher is gone, or `stop()` was called.
  virtual boost::asio::awaitable<Wake> next_change() = 0;
  // Stops the connection's tasks in the manager (the tunnel itself leaves
  // with its layer entry).
  virtual void stop() = 0;
  virtual bool stopped() const = 0;
  // The tunnel's byte counters and the channel it runs on; none when the
  // link does not count (it has ended, or a fake stands in).
  virtual std::optional<bridge::CorpStats> traffic() const { return std::nullopt; }
};
using CorpLinkPtr = std::shared_ptr<CorpLink>;

// Why the layer refused: closed (no engine to dial into), or any other
// failure with its text.
struct EngineRefusal {
  bool closed = false;
  std::string text;
};
template <typename T>
using EngineResult = std::expected<T, EngineRefusal>;

// The corporate side of one engine run.
class CorporateEngine {
 public:
  virtual ~CorporateEngine() = default;
  virtual boost::asio::any_io_executor executor() const = 0;
  virtual std::vector<std::string> layer_names() const = 0;
  virtual EngineResult<void> hold_without_session(const std::string& name, std::optional<CorpRouteSet> route_set,
                                                  std::optional<std::string> gateway_host) = 0;
  virtual EngineResult<void> set_routes(const std::string& name, const CorpRouteSet& route_set) = 0;
  virtual void remove(const std::string& name) = 0;
  // "PROXY" when the connection goes through the main tunnel and the engine
  // has that outbound; none: directly.
  virtual std::optional<std::string> pick_dialer(bool via_main_vpn) const = 0;
  // The host's addresses (possibly none); none when the lookup did not end
  // within `timeout`.
  virtual boost::asio::awaitable<std::optional<std::vector<engine::session::IpAddr>>> resolve_gateway(
      std::string host, std::chrono::milliseconds timeout) = 0;
  // Builds the connection handle and the tunnel outbound for the profile and
  // session, dialling through `dialer` (none: directly), and adds it to the
  // layer under `name` (replacing a hold of that name).
  virtual boost::asio::awaitable<EngineResult<CorpLinkPtr>> add_tunnel(std::string name,
                                                                       engine::proxy::openconnect::CorpProfile profile,
                                                                       GatewaySession session,
                                                                       std::optional<std::string> dialer,
                                                                       std::optional<std::string> gateway_host) = 0;
  // The engine's shared resolver and an outbound by name, for sign-ins.
  virtual engine::dns::DnsResolverPtr resolver() const = 0;
  virtual engine::stream::OutboundHandlerPtr outbound(const std::string& name) const = 0;
};
using CorporateEnginePtr = std::shared_ptr<CorporateEngine>;

// The engine that runs now, none without one.
CorporateEnginePtr current_corporate_engine();
// Tests: replaces where the current engine comes from (nullptr: the engine's
// own slot again).
void set_corporate_engine_source(std::function<CorporateEnginePtr()> source);

}  // namespace vexo::core::corporate
