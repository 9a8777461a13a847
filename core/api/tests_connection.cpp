// The tunnel tests: the connection test, the download check and the reach
// verdict of a running tunnel, the reach check's defaults and the UI's
// report of its own reach probing. None changes the tunnel or a setting.

#include "core/api/tests_connection.hpp"

#include <mutex>
#include <utility>

#include "core/api/settings_lock.hpp"
#include "core/api/zavira_handle.hpp"
#include "core/bridge/api_impl.hpp"
#include "core/clash_adapter/check_endpoints.hpp"
#include "core/clash_adapter/network_state.hpp"
#include "core/clash_adapter/reach_check.hpp"

namespace vexo::core::api {

namespace {

std::mutex g_limits_mutex;
TunnelTestLimits g_limits;

}  // namespace

TunnelTestLimits tunnel_test_limits() {
  std::lock_guard lock(g_limits_mutex);
  return g_limits;
}

void set_tunnel_test_limits(TunnelTestLimits limits) {
  std::lock_guard lock(g_limits_mutex);
  g_limits = limits;
}

namespace {

// The opening of every test: the run's controller endpoint, copied under
// the run lock, which is let go before anything is sent.
boost::asio::awaitable<std::expected<clash_adapter::ControllerEndpoint, records::WgError>> open_test(
    const bridge::HandleRef& handle) {
  const TunnelHandlePtr tunnel = tunnel_of(handle);
  if (!tunnel) co_return std::unexpected(records::WgError::AlreadyDisconnected());
  auto endpoint = co_await copy_run_endpoint(*tunnel);
  co_return endpoint;
}

bridge::DownloadCheckKind to_bridge(records::DownloadCheckVerdict verdict) {
  using Kind = bridge::DownloadCheckKind;
  switch (verdict.kind()) {
    case records::DownloadCheckVerdictKind::Passed:
      return Kind::Passed;
    case records::DownloadCheckVerdictKind::Cut:
      return verdict.silent() ? Kind::CutSilent : Kind::Cut;
    case records::DownloadCheckVerdictKind::CutPaused:
      return verdict.silent() ? Kind::CutPausedSilent : Kind::CutPaused;
    case records::DownloadCheckVerdictKind::Off:
      return Kind::Off;
    case records::DownloadCheckVerdictKind::Unmeasured:
      break;
  }
  return Kind::Unmeasured;
}

}  // namespace

}  // namespace vexo::core::api

namespace vexo::bridge::api {

namespace adapter = core::clash_adapter;

boost::asio::awaitable<ApiResult<ConnectionTestResult, WgError>> Impl<id::ZaviraHandle_test_connection>::call(
    HandleRef handle) {
  auto endpoint = co_await core::api::open_test(handle);
  if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
  const std::uint16_t port = core::api::locked_app_state().mixed_port;
  const std::optional<std::uint16_t> mixed_port = port == 0 ? std::nullopt : std::optional(port);
  auto test = adapter::test_connection(std::move(endpoint->pipe_name), std::move(endpoint->secret), mixed_port,
                                       core::api::tunnel_test_limits().download_leg);
  const adapter::ConnectionTestOutcome outcome = co_await std::move(test);

  ConnectionTestResult result;
  result.ok = outcome.reach.has_value();
  if (outcome.reach) result.delay_ms = *outcome.reach;
  if (outcome.download) {
    result.mbps = *outcome.download;
  } else if (!mixed_port) {
    // Said as it is: nothing was tried, so nothing failed in the engine.
    result.error = outcome.download.error();
  } else {
    result.error = WgError::Clash(outcome.download.error()).display();
  }
  co_return result;
}

boost::asio::awaitable<ApiResult<DownloadCheckKind, WgError>> Impl<id::ZaviraHandle_download_check>::call(
    HandleRef handle, std::string zavira, bool pause) {
  auto endpoint = co_await core::api::open_test(handle);
  if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
  ReachProbe probe = core::api::locked_app_state().reach_probe;
  auto check = adapter::download_check(std::move(zavira), pause, std::move(endpoint->pipe_name),
                                       std::move(endpoint->secret), std::move(probe),
                                       core::api::tunnel_test_limits().download_check);
  const auto verdict = co_await std::move(check);
  co_return core::api::to_bridge(verdict);
}

boost::asio::awaitable<ApiResult<ReachVerdictKind, WgError>> Impl<id::ZaviraHandle_reach_verdict>::call(
    HandleRef handle) {
  auto endpoint = co_await core::api::open_test(handle);
  if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
  ReachProbe probe = core::api::locked_app_state().reach_probe;
  auto verdict = adapter::reach_verdict(std::move(endpoint->pipe_name), std::move(endpoint->secret), std::move(probe));
  co_return co_await std::move(verdict);
}

// The lists as the table keeps them, not normalised: the settings show them.
ReachDefaults Impl<id::reach_defaults>::call(std::string country) {
  const adapter::CheckEndpoints endpoints = adapter::check_endpoints();
  ReachDefaults out;
  out.global = {endpoints.connectivity_url, endpoints.second_connectivity_url};
  if (auto sites = adapter::reach_targets(country)) out.domestic = std::move(*sites);
  return out;
}

void Impl<id::note_reach_check>::call(bool zavira_answers, std::optional<bool> direct_answers) {
  adapter::note_reach_check(zavira_answers, direct_answers);
}

}  // namespace vexo::bridge::api
