#pragma once
// The engine's corporate routing layer: one per engine run, holding that
// run's corporate connections by engine name ("corp-" + connection id). It
// answers whether a connection the dispatcher is about to route belongs to a
// corporate network (and which tunnel outbound carries it), and it writes
// the run's split-DNS table so that corporate names go to the company's name
// servers through their tunnel. The corporate manager adds, holds, re-routes
// and removes connections through it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/app/corporate/route_set.hpp"
#include "engine/app/corporate/route_tables.hpp"
#include "engine/app/dispatcher/tcp_dispatch.hpp"
#include "engine/app/dns/resolver/split_dns.hpp"
#include "engine/dns/dns_resolver.hpp"
#include "engine/stream/handler_map.hpp"
#include "engine/stream/stop_signal.hpp"

namespace vexo::engine::corporate {

// The tunnel task of one connection: the layer starts `run` when the
// connection is added and cancels `stop` when it leaves. `run` ends once the
// tunnel is closed (and signed out).
struct CorporateTask {
  std::function<boost::asio::awaitable<void>()> run;
  stream::StopSignal stop;
  // Called before `stop` when the layer closes with its engine run: the
  // tunnel ends without ending its gateway session, which the next run
  // dials again. A removal (switch-off) does not call it.
  std::function<void()> keep_session{};
};

// Why the layer refused a change.
struct LayerRefusal {
  enum class Kind : std::uint8_t {
    LayerClosed,
    // The engine already has a configured outbound of that name.
    NameTaken,
    // A connection of that name with a tunnel exists.
    AlreadyPresent,
    NoSuchConnection,
  };
  Kind kind = Kind::LayerClosed;
  std::string text;
};
using LayerResult = std::expected<void, LayerRefusal>;

// The layer's answer for one session.
struct CorporateRoute {
  // Empty: not corporate.
  std::string connection;
  stream::OutboundHandlerPtr outbound;
  // The address a name destination resolved to, when that made it corporate.
  std::optional<session::IpAddr> resolved;
  bool corporate() const { return outbound != nullptr; }
};

struct CorporateLayerOptions {
  // The name-verdict cache's clock.
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::chrono::milliseconds lookup_timeout{2000};
  // How long a tunnel removed from the layer is waited for before it is left
  // to end by itself.
  std::chrono::milliseconds close_wait{5000};
};

class CorporateLayer final : public dispatcher::CorporateRouter {
 public:
  // `configured_outbounds`: the engine's outbound table (names a corporate
  // connection may not take; "PROXY" for dials through the main tunnel).
  // `resolver`: the engine's shared resolver, for names that may resolve
  // into a corporate network and for gateway names.
  CorporateLayer(boost::asio::any_io_executor executor, dns::SplitDnsTablePtr split_dns,
                 stream::HandlerMapPtr configured_outbounds, dns::DnsResolverPtr resolver,
                 CorporateLayerOptions options = {});
  ~CorporateLayer() override;

  // The dispatcher's question, before its rules.
  boost::asio::awaitable<dispatcher::CorporateDecision> route_decision(const session::Session& session) const override;
  boost::asio::awaitable<CorporateRoute> route_corporate_session(const session::Session& session) const;

  LayerResult add_corporate_connection(std::string name, stream::OutboundHandlerPtr outbound,
                                       std::optional<CorpRouteSet> route_set, std::optional<std::string> gateway_host,
                                       CorporateTask task);
  // Registers the held outbound (every connect refused) under the name.
  LayerResult hold_without_session(std::string name, std::optional<CorpRouteSet> route_set,
                                   std::optional<std::string> gateway_host);
  // Takes the connection out and closes its tunnel in the background; does
  // not wait.
  void remove_corporate_connection(std::string_view name);
  LayerResult set_corporate_routes(std::string_view name, CorpRouteSet route_set);
  std::vector<std::string> corporate_layer_names() const;

  // "PROXY" when the dial goes through the main tunnel and the engine has an
  // outbound of that name; none: dial directly.
  std::optional<std::string> pick_corporate_dialer(bool via_main_vpn) const;
  // An IP literal is its own address; a name is asked through the engine's
  // resolver. The error is a user text.
  boost::asio::awaitable<std::expected<std::vector<session::IpAddr>, std::string>> resolve_gateway_name(
      std::string host) const;

  // Takes every connection out, publishes empty tables, stops every tunnel
  // task; later changes answer LayerClosed.
  void close();
  bool closed() const { return closed_.load(); }
  // The slot's name for close().
  void retire() { close(); }
  bool retired() const { return closed(); }
  bool routes_anything() const override;
  stream::OutboundHandlerPtr corporate_outbound(std::string_view name) const override;

  std::shared_ptr<const CorporateTables> tables() const;
  const boost::asio::any_io_executor& executor() const { return executor_; }
  // The engine's shared resolver and its configured outbound of a name (the
  // dialer of a corporate tunnel or sign-in), for the core's dials.
  const dns::DnsResolverPtr& resolver() const { return resolver_; }
  stream::OutboundHandlerPtr configured_outbound(std::string_view name) const {
    return configured_ ? configured_->get(name) : nullptr;
  }

 private:
  struct Connection;
  struct NameVerdict {
    std::optional<session::IpAddr> address;
    std::chrono::steady_clock::time_point stored;
  };

  // With `list_mutex_` held.
  void rebuild_locked();
  LayerResult check_new_name_locked(std::string_view name) const;
  void start_task(const std::string& name, CorporateTask task);
  // Stops the connection's task and waits for its end in the background,
  // for a bounded time.
  void close_in_background(const std::shared_ptr<Connection>& connection) const;
  boost::asio::awaitable<std::optional<session::IpAddr>> lookup_name(const std::string& name) const;

  boost::asio::any_io_executor executor_;
  dns::SplitDnsTablePtr split_dns_;
  stream::HandlerMapPtr configured_;
  dns::DnsResolverPtr resolver_;
  CorporateLayerOptions options_;
  // The corporate outbounds by name: the registry the name-server clients
  // find their tunnel in.
  stream::HandlerMapPtr corporate_outbounds_;
  std::atomic<bool> closed_{false};

  mutable std::mutex list_mutex_;
  std::vector<std::shared_ptr<Connection>> connections_;

  mutable std::shared_mutex tables_mutex_;
  std::shared_ptr<const CorporateTables> tables_;

  mutable std::shared_mutex cache_mutex_;
  mutable std::map<std::string, NameVerdict, std::less<>> verdicts_;
};

using CorporateLayerPtr = std::shared_ptr<CorporateLayer>;

}  // namespace vexo::engine::corporate
