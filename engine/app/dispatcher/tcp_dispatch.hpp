#pragma once
// TCP dispatch: carries one accepted client stream to an outbound. The
// destination is first turned back into a name when it is a fake or
// recently resolved address; the corporate layer may claim the connection;
// an IP destination on a web port may be sniffed for its host name; the
// run mode or the rules give a target name, the outbound of that name
// opens the remote stream, and both directions are relayed with byte
// accounting in the statistics manager.
//
// The restore step and the outbound lookup are shared with UDP dispatch
// (restore_fake_ip_destination, outbound_for_route, route_owned_session).

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/app/dispatcher/statistics_manager.hpp"
#include "engine/app/dispatcher/tcp_relay.hpp"
#include "engine/stream/connector.hpp"
#include "engine/stream/handler_map.hpp"
#include "engine/stream/outbound_handler.hpp"
#include "engine/config/config.hpp"
#include "engine/session/session.hpp"

namespace vexo::engine::router {
class Router;
}
namespace vexo::engine::stream {
class ThrottleTable;
}

namespace vexo::engine::dispatcher {

using config::RunMode;
using stream::OutboundHandlerPtr;
using stream::ProxyStreamPtr;
using stream::ResolverPtr;
using session::IpAddr;
using session::SocksAddr;

// Where outbound handlers are found by name (the outbound manager, or the
// engine's shared handler map).
class OutboundLookup {
 public:
  virtual ~OutboundLookup() = default;
  // The handler of that name, or nullptr.
  virtual OutboundHandlerPtr get_outbound(std::string_view name) const = 0;
};
using OutboundLookupPtr = std::shared_ptr<const OutboundLookup>;

// A lookup over the shared handler map.
OutboundLookupPtr handler_map_lookup(stream::HandlerMapPtr map);

// What the restore step asks of the engine's resolver.
class ReverseResolver {
 public:
  virtual ~ReverseResolver() = default;
  // Whether the resolver hands out fake-IP addresses.
  virtual bool fake_ip_enabled() const = 0;
  // Whether the address is in the fake-IP pool's live mapping.
  virtual boost::asio::awaitable<bool> fake_ip_exists(IpAddr address) = 0;
  // The name a fake address was handed out for.
  virtual boost::asio::awaitable<std::optional<std::string>> reverse_lookup_fake_ip(IpAddr address) = 0;
  // The name whose recent answer held this address.
  virtual boost::asio::awaitable<std::optional<std::string>> cached_for(IpAddr address) = 0;
};
using ReverseResolverPtr = std::shared_ptr<ReverseResolver>;

// The restore step's view of the engine's resolver.
ReverseResolverPtr reverse_resolver_of(ResolverPtr resolver);

// The corporate layer's answer for one connection.
struct CorporateDecision {
  enum class Kind : std::uint8_t {
    NotCorporate,
    // It belongs to a corporate connection that is not connected.
    Held,
    // The layer names the handler that must carry it.
    Outbound,
  };
  Kind kind = Kind::NotCorporate;
  std::string connection_name;  // Held
  OutboundHandlerPtr handler;   // Outbound
  // The address a name destination resolved to when that made it corporate:
  // the connection goes there.
  std::optional<SocksAddr> destination{};  // Outbound
};

class CorporateRouter {
 public:
  virtual ~CorporateRouter() = default;
  virtual boost::asio::awaitable<CorporateDecision> route_decision(const session::Session& session) const = 0;
  // Whether any session can be corporate now; false lets UDP flows match
  // their rules without waiting.
  virtual bool routes_anything() const { return true; }
  // The corporate outbound of that connection name, for UDP flows whose
  // route names it; null when there is none.
  virtual OutboundHandlerPtr corporate_outbound(std::string_view name) const {
    (void)name;
    return nullptr;
  }
};
using CorporateRouterPtr = std::shared_ptr<const CorporateRouter>;

// The destination dispatch should use: a name destination as it is; a fake
// address as the name it stands for (none when the pool has no name for
// it); in other modes an address the resolver recently answered for a name
// as that name; anything else unchanged. A null resolver changes nothing.
boost::asio::awaitable<std::optional<SocksAddr>> restore_fake_ip_destination(const ReverseResolverPtr& resolver,
                                                                             const SocksAddr& destination);

struct RouteHandler {
  OutboundHandlerPtr handler;
  // The target was not loaded and REJECT stands in for it.
  bool not_loaded = false;
};

// The handler for a target name. "MATCH" without a handler of that name
// goes DIRECT; any other missing name goes to REJECT with a throttled
// warning ("a connection" as the use text).
RouteHandler outbound_for_route(const OutboundLookup& lookup, stream::ThrottleTable& missing_outbound_log,
                                std::string_view target);

struct OwnedRoute {
  // Position of the matched rule in the router's rule list; none for "MATCH".
  std::optional<std::size_t> rule_index;
  std::string target;
  session::Session session;
};

// match_route on a session it owns; writes no log line.
boost::asio::awaitable<OwnedRoute> route_owned_session(const router::Router& router, session::Session session);

inline constexpr std::size_t kDefaultTcpBufferSize = 65536;

struct TcpDispatcherParams {
  OutboundLookupPtr outbounds;
  std::shared_ptr<const router::Router> router;
  // Handed to every connect_stream; may be null (the system's).
  ResolverPtr resolver;
  // For the restore step; null: destinations stay as the inbound gave them.
  ReverseResolverPtr reverse_resolver;
  StatisticsManagerPtr statistics;
  RunMode mode = RunMode::Rule;
  std::size_t tcp_buffer_size = kDefaultTcpBufferSize;
  bool sniff_enabled = true;
  // How long sniffing may take from the start of a dispatch.
  std::chrono::milliseconds sniff_timeout{300};
  RelayLimits relay_limits;
  // When the not-loaded warning was last written per name; a fresh table
  // when null.
  std::shared_ptr<stream::ThrottleTable> missing_outbound_log;
};

// The TCP side of the engine's dispatcher: one per engine run, shared by
// every inbound. Everything is fixed after construction except the run
// mode and the corporate layer, which assembly attaches once.
class TcpDispatcher {
 public:
  explicit TcpDispatcher(TcpDispatcherParams params);
  ~TcpDispatcher();
  TcpDispatcher(const TcpDispatcher&) = delete;
  TcpDispatcher& operator=(const TcpDispatcher&) = delete;

  // Completes when the connection is over. Failures close the client stream
  // and are only logged.
  boost::asio::awaitable<void> dispatch_stream(session::Session session, ProxyStreamPtr client) const;

  // Affects every dispatch that reads the mode afterwards.
  void set_run_mode(RunMode mode);
  RunMode run_mode() const { return mode_.load(std::memory_order_acquire); }

  void set_corporate_layer(CorporateRouterPtr layer) { corporate_.store(std::move(layer)); }
  CorporateRouterPtr corporate_layer() const { return corporate_.load(); }

  // For UDP dispatch, which shares the lookup and the warning table.
  RouteHandler outbound_for_route(std::string_view target) const;
  const TcpDispatcherParams& params() const { return params_; }

  // "Dispatcher".
  std::string debug_text() const { return "Dispatcher"; }

 private:
  TcpDispatcherParams params_;
  std::atomic<RunMode> mode_;
  std::atomic<CorporateRouterPtr> corporate_;
};

using TcpDispatcherPtr = std::shared_ptr<TcpDispatcher>;

}  // namespace vexo::engine::dispatcher
