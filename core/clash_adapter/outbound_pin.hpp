#pragma once
// The outbound pin of one run: every 50 ms the adapter of the IPv4 default
// route is looked up, the engine's DEFAULT_OUTBOUND_INTERFACE follows it at
// once, and the route watch reports a change of network once it has lasted
// (1 s for another adapter, 5 s for no route at all). run_outbound_pin is
// declared in run_parts.hpp.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "core/clash_adapter/run_types.hpp"
#include "engine/session/outbound_interface.hpp"

namespace vexo::core::clash_adapter {

// SipHash-1-3 with zero keys.
std::uint64_t siphash13(const std::uint8_t* data, std::size_t size);

// The identity of the network behind an adapter: never 0 (0 means no
// route). Index, name, hardware address and IPv4 address count; the IPv6
// address does not, since temporary addresses rotate on one network.
std::uint64_t route_identity(const engine::session::OutboundInterface& iface);

// The debounce between the polled default route and the network-change
// reports.
class RouteWatch {
 public:
  using Clock = std::chrono::steady_clock;
  using Report = std::function<void(std::uint64_t identity, bool restart)>;
  static constexpr std::chrono::seconds kChangeSettles{1};
  static constexpr std::chrono::seconds kLossSettles{5};

  explicit RouteWatch(Report report) : report_(std::move(report)) {}
  void observe_route(bool present, std::uint64_t identity, Clock::time_point now);

 private:
  struct Pending {
    std::uint64_t identity = 0;
    Clock::time_point since;
  };
  Report report_;
  std::optional<std::uint64_t> committed_route_;
  std::optional<Pending> pending_;
  bool started_without_route_ = false;
  bool seen_route_ = false;
};

struct OutboundPinOptions {
  std::chrono::milliseconds period{50};
  std::function<RouteWatch::Clock::time_point()> now = [] { return RouteWatch::Clock::now(); };
  // The route watch's reports; network_changed when empty.
  RouteWatch::Report report;
};
boost::asio::awaitable<void> run_outbound_pin(RunToken cancel, OutboundPinOptions options);

// Starts run_outbound_pin on a strand of the adapter's runtime. The
// returned signal fires once the task has ended (its join handle).
RunToken spawn_outbound_pin(const AdapterRuntime& runtime, RunToken cancel);

}  // namespace vexo::core::clash_adapter
