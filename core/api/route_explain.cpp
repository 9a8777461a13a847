// The route explanation and the direct-DNS status (see api_impl_route.hpp).

#include "core/api/route_explain.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "core/api/presets_convert.hpp"
#include "core/api/settings_lock.hpp"
#include "core/api/zavira_handle.hpp"
#include "core/auto_group/blocking.hpp"
#include "core/bridge/api_impl.hpp"
#include "core/dns_context/dns_context.hpp"
#include "core/geoip_dat/tag_list.hpp"
#include "core/wrapper/route_explanation.hpp"

namespace vexo::core::api {

namespace route_api_detail {

using records::WgError;
using RouteResult = std::expected<bridge::RouteExplanation, WgError>;

// A failed walk hands its error on unchanged. On success the steps keep their order, and each goes
// through route_explanation_step, which gives the number and reason sent over the bridge.
RouteResult to_bridge(std::expected<wrapper::RouteWalk, WgError> walk) {
  if (!walk) return std::unexpected(std::move(walk.error()));
  bridge::RouteExplanation out;
  out.rule_index = records::route_rule_index(walk->rule_index);
  out.outcome = std::string(wrapper::route_outcome_name(walk->outcome));
  out.ai_exit = walk->ai_exit;
  for (const records::RouteStep& step : walk->steps) {
    const records::ApiRouteStep api = records::route_explanation_step(step);
    out.steps.push_back({api.number, api.reason});
  }
  return out;
}

// The switch has no default label, so a compiler's switch warning can point here when a network
// kind is added. Until it gets a case of its own, such a value leaves the switch and becomes
// Other.
bridge::NetworkKind network_kind_of(network_dns::NetworkKind kind) {
  switch (kind) {
    case network_dns::NetworkKind::WiFi:
      return bridge::NetworkKind::Wifi;
    case network_dns::NetworkKind::Ethernet:
      return bridge::NetworkKind::Ethernet;
    case network_dns::NetworkKind::Cellular:
      return bridge::NetworkKind::Cellular;
    case network_dns::NetworkKind::Other:
      break;
  }
  return bridge::NetworkKind::Other;
}

// The two enums name the same reasons differently: NotRead becomes Unreadable and Stubs becomes
// Stubbing. A value without a case also ends as Stubbing.
bridge::FallbackReason fallback_reason_of(stub_check::FallbackReason reason) {
  switch (reason) {
    case stub_check::FallbackReason::NotRead:
      return bridge::FallbackReason::Unreadable;
    case stub_check::FallbackReason::PrivateDns:
      return bridge::FallbackReason::PrivateDns;
    case stub_check::FallbackReason::Stubs:
      break;
  }
  return bridge::FallbackReason::Stubbing;
}

}  // namespace route_api_detail

using namespace route_api_detail;

boost::asio::awaitable<RouteResult> explain_route_on(bridge::Preset preset, std::string target,
                                                     std::optional<std::uint16_t> port, bool ai_experiment,
                                                     const geoip_dat::GeoLookups& geo,
                                                     boost::asio::any_io_executor blocking) {
  // The conversion comes first, so a preset it refuses, such as one with the default action
  // "block", ends the call before any work reaches the pool.
  auto record = preset_from_bridge(preset);
  if (!record) co_return std::unexpected(std::move(record.error()));
  // The closure runs on another executor, so it owns the record and the target. The geo lookups
  // are captured by reference and must outlive the awaited call.
  auto walk = [record = std::move(*record), target = std::move(target), port, ai_experiment, &geo] {
    return wrapper::explain_preset_route(record, target, port, ai_experiment, geo);
  };
  // Stays empty unless the wait ends normally. Both handlers set failure, so a null failure means
  // done holds a value and may be dereferenced below.
  std::optional<std::expected<wrapper::RouteWalk, WgError>> done;
  const char* failure = nullptr;
  try {
    auto running = auto_group::run_blocking(std::move(blocking), std::move(walk));
    done = co_await std::move(running);
  } catch (const boost::system::system_error& e) {
    // Only operation_aborted counts as a cancellation; another system_error gets the same text as
    // any other exception. A WgError the walk returns is not an exception and reaches to_bridge
    // inside done.
    failure = e.code() == boost::asio::error::operation_aborted ? "was cancelled" : "panicked";
  } catch (...) {
    failure = "panicked";
  }
  if (failure != nullptr) co_return std::unexpected(WgError::GeoFetch(std::string("address check ") + failure));
  co_return to_bridge(std::move(*done));
}

// The source kind picks the tag and the one payload that counts: the network for Network, the
// reason for Fallback, none for Custom. The other members are value-initialised.
bridge::DirectDnsStatus direct_dns_status_to_bridge(const stub_check::DirectDnsStatus& status) {
  bridge::DirectDnsStatus out;
  out.mode = status.direct_mode;
  out.servers = status.servers;
  switch (status.source.kind) {
    case stub_check::DirectSource::Kind::Network:
      out.source = {bridge::DirectSource::Tag::Network, network_kind_of(status.source.network), {}};
      break;
    case stub_check::DirectSource::Kind::Fallback:
      out.source = {bridge::DirectSource::Tag::Fallback, {}, fallback_reason_of(status.source.reason)};
      break;
    case stub_check::DirectSource::Kind::Custom:
      out.source = {bridge::DirectSource::Tag::Custom, {}, {}};
      break;
  }
  out.fallback = status.fallback;
  out.note = status.region;
  return out;
}

}  // namespace vexo::core::api

namespace vexo::bridge::api {

boost::asio::awaitable<ApiResult<RouteExplanation, WgError>> Impl<id::explain_route>::call(
    Preset preset, std::string target, std::optional<std::uint16_t> port, bool flag) {
  co_return co_await core::api::explain_route_on(std::move(preset), std::move(target), port, flag,
                                                 core::geoip_dat::shipped_geo_lookups(),
                                                 core::api::tunnel_runtime().blocking);
}

boost::asio::awaitable<DirectDnsStatus> Impl<id::direct_dns_status>::call() {
  // The record is a copy local to this coroutine, so a setting saved while the status is awaited
  // does not change the default_dns used here.
  const core::records::AppState state = core::api::locked_app_state();
  core::stub_check::StubCheckEnv env;
  // An empty executor converts to false; env then keeps the blocking member it was constructed
  // with.
  if (auto blocking = core::api::tunnel_runtime().blocking) env.blocking = std::move(blocking);
  auto deciding = core::stub_check::direct_dns_status(state.default_dns, core::dns_context::dns_context_snapshot(),
                                                      std::move(env));
  const core::stub_check::DirectDnsStatus status = co_await std::move(deciding);
  co_return core::api::direct_dns_status_to_bridge(status);
}

}  // namespace vexo::bridge::api
