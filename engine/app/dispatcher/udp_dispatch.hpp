#pragma once
// UDP dispatch: one call per UDP association. Every datagram is routed on
// its own flow (route matches cached for 60 seconds, refreshed in the
// background once stale), QUIC Initials to ports 443 and 8443 may be held
// briefly until their server name is sniffed, and datagrams of one client
// address to one outbound share one outbound UDP session. Rule matches and
// outbound connects never block the association: they run as background
// waits, at most 256 at a time, each queueing at most 32 datagrams.
//
// The services UDP dispatch needs (route matching, the outbound lookup,
// the run mode, fake-IP restoration) are small interfaces here, so that the
// engine can hand in its own components and tests their stand-ins.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/app/dispatcher/statistics_manager.hpp"
#include "engine/app/dispatcher/udp_clock.hpp"
#include "engine/app/dispatcher/udp_sniff_hold.hpp"
#include "engine/stream/connector.hpp"
#include "engine/stream/outbound_handler.hpp"
#include "engine/stream/proxy_datagram.hpp"
#include "engine/config/config.hpp"
#include "engine/session/session.hpp"

namespace vexo::engine::dispatcher {

inline constexpr std::size_t kUdpMaxWaits = 256;
inline constexpr std::size_t kUdpWaitQueue = 32;
inline constexpr std::size_t kUdpRouteCacheSize = 4096;
inline constexpr std::chrono::seconds kUdpRouteFresh{60};


struct UdpRouteAnswer {
  std::string target;               // an outbound name, or "MATCH"
  std::optional<MatchedRule> rule;  // none for "MATCH"
  session::Session session;         // with what matching set (resolved_ip, asn)
};

class UdpRouteMatcher {
 public:
  virtual ~UdpRouteMatcher() = default;
  // The answer when it needs no waiting (no name to resolve), else none.
  virtual std::optional<UdpRouteAnswer> match_now(const session::Session& session) const = 0;
  // The full match; none when matching failed.
  virtual boost::asio::awaitable<std::optional<UdpRouteAnswer>> match(session::Session session) const = 0;
};

struct UdpOutboundChoice {
  stream::OutboundHandlerPtr handler;
  bool not_loaded = false;  // the name was not loaded; REJECT stands in
};

class UdpOutboundLookup {
 public:
  virtual ~UdpOutboundLookup() = default;
  virtual boost::asio::awaitable<UdpOutboundChoice> outbound_for_route(std::string_view target) const = 0;
};

class UdpFakeIp {
 public:
  virtual ~UdpFakeIp() = default;
  // Whether `ip` is a fake-IP address now mapped to a name.
  virtual bool is_live_fake_ip(const session::IpAddr& ip) const = 0;
  // The destination to use (a fake-IP address replaced by its name); none
  // when it cannot be mapped back.
  virtual boost::asio::awaitable<std::optional<session::SocksAddr>> restore(session::SocksAddr destination) const = 0;
};

struct UdpDispatchContext {
  std::shared_ptr<const UdpRouteMatcher> router;
  std::shared_ptr<const UdpOutboundLookup> outbounds;
  stream::ResolverPtr resolver;
  std::function<config::RunMode()> run_mode;  // read per datagram; empty: Rule
  StatisticsManagerPtr statistics;
  // The engine-wide default outbound interface, stored in new sessions of
  // the TUN inbound. Empty: none.
  std::function<stream::InterfacePtr()> default_outbound_interface;
  std::shared_ptr<const UdpFakeIp> fake_ip;  // nullptr: no fake IP
  bool sniff_enabled = false;
  UdpClockPtr clock;  // nullptr: the steady clock
  SniffHoldOptions sniff_hold;
};

// Figures of one association, for tests and debugging.
struct UdpDispatchCounters {
  std::uint64_t datagrams_in = 0;
  std::uint64_t route_matches = 0;
  std::uint64_t sessions_opened = 0;
  std::uint64_t dropped_wait_full = 0;     // a wait queue held 32
  std::uint64_t dropped_waits_busy = 0;    // 256 waits were running
  std::uint64_t dropped_forward_full = 0;  // a session's queue held 256
  std::uint64_t dropped_other = 0;
  std::size_t waits_running = 0;
  std::size_t held_flows = 0;
};

// Ends the association when close() is called; dropping it without that
// only logs an error and the association runs until its client side ends.
class UdpCloseHandle {
 public:
  struct State;
  UdpCloseHandle() = default;
  explicit UdpCloseHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
  UdpCloseHandle(UdpCloseHandle&&) noexcept = default;
  UdpCloseHandle& operator=(UdpCloseHandle&& other) noexcept;
  ~UdpCloseHandle();
  void close();
  // The association's figures (valid until it ends).
  std::shared_ptr<const UdpDispatchCounters> counters() const;

 private:
  void drop();
  std::shared_ptr<State> state_;
};

// Starts the association's tasks on `ex` and returns at once.
UdpCloseHandle dispatch_datagram(const boost::asio::any_io_executor& ex, const UdpDispatchContext& context,
                                 session::Session sess, std::shared_ptr<stream::ProxyDatagram> udp_inbound);

}  // namespace vexo::engine::dispatcher
