// The tunnel handle's methods that watch and end a run: its events, its
// counters, its kind, its adapter's LUID and the disconnect.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <utility>

#include "core/api/tunnel_parts.hpp"
#include "core/auto_group/blocking.hpp"
#include "core/bridge/api_impl.hpp"
#include "core/kill_switch/kill_switch.hpp"
#include "base/log/log.hpp"
#include "core/records/adapter_support.hpp"
#include "core/tun/routing_adapters.hpp"
#include "platform/interface_aliases.hpp"

namespace vexo::core::api {

namespace asio = boost::asio;
namespace ca = clash_adapter;

namespace {

constexpr log::Logger kLog{"vexo_wg_core::api"};

}  // namespace

asio::awaitable<void> await_lan_proxy_teardown(engine::inbound::TaskHandle task, std::chrono::milliseconds bound) {
  co_await task.wait_finished(bound);
  if (task.is_finished()) co_return;
  kLog.warn("lan proxy: teardown did not finish in time; aborting it");
  task.abort();
}

asio::awaitable<void> disconnect_tunnel(TunnelHandlePtr tunnel, ca::AdapterRuntime runtime) {
  ca::ZaviraRun& parts = tunnel->parts;
  // 1. The automatic group's listener.
  if (parts.auto_group_listener) {
    auto held = co_await parts.auto_group_listener->lock.write();
    std::function<void()> stop = std::exchange(parts.auto_group_listener->value, nullptr);
    held.release();
    if (stop) stop();
  }
  // 2. The run; its lock is held to the end, so a method that needs the run
  // and comes meanwhile answers that the tunnel is already disconnected.
  std::optional<engine::stream::AsyncRwLock::Guard> run_hold;
  if (parts.session) {
    auto held = co_await parts.session->lock.write();
    run_hold.emplace(std::move(held));
    std::optional<ca::RunSession> run = std::exchange(parts.session->value, std::nullopt);
    if (run) {
      ca::send_event(run->events, ca::StateChanged{ca::ZaviraState::Disconnecting});
      run->cancel.cancel();
      // No limit: the supervisor stops the engine and restores the system
      // proxy on its way out.
      while (!run->supervisor.is_finished()) {
        auto waiting = run->supervisor.wait_finished(std::chrono::hours(1));
        co_await std::move(waiting);
      }
      auto destroy = [] { tun::destroy_routing_adapters(); };
      co_await auto_group::run_blocking(runtime.blocking, std::move(destroy));
      // The run's tasks are over: with its last sender gone, the event
      // stream ends once the UI has the events already sent.
      if (run->events) run->events->close();
      run.reset();
    }
  }
  // 3. The LAN proxy runtime: it ends by itself after the run's cancel and
  // removes its firewall rule; a teardown that hangs is aborted.
  if (parts.lan_proxy) {
    auto held = co_await parts.lan_proxy->lock.write();
    std::optional<engine::inbound::TaskHandle> task = std::exchange(parts.lan_proxy->value, std::nullopt);
    if (task) {
      auto waiting = await_lan_proxy_teardown(std::move(*task), kLanTeardownBound);
      co_await std::move(waiting);
    }
  }
  // 4. The kill switch: closed under the holder's lock, so no permit
  // update of the LAN proxy runtime runs against a closed backend.
  if (parts.kill_switch) {
    auto held = co_await parts.kill_switch->lock.write();
    const kill_switch::KillSwitchHolder holder = parts.kill_switch->value.holder;
    if (holder) {
      auto slot_held = co_await holder->lock.write();
      if (holder->value) kill_switch::close_kill_switch(*holder->value);
      holder->value.reset();
    }
    parts.kill_switch->value = ca::KillSwitchState{};
  }
  // 5. The run's lock goes with run_hold.
}

}  // namespace vexo::core::api

namespace vexo::bridge::api {

namespace capi = core::api;
namespace ca = core::clash_adapter;

boost::asio::awaitable<ApiResult<void, WgError>> Impl<id::ZaviraHandle_events>::call(HandleRef handle,
                                                                                     ItemSinkPtr sink) {
  const capi::TunnelHandlePtr tunnel = capi::tunnel_of(handle);
  ca::EventChannel receiver;
  if (tunnel && tunnel->parts.events) {
    auto held = co_await tunnel->parts.events->lock.write();
    receiver = std::exchange(tunnel->parts.events->value, nullptr);
  }
  if (!receiver) {
    WgError error = WgError::EventsAlreadySubscribed();
    // The subscribing call's own reply reaches nobody on the UI side: the
    // stream itself ends with the error.
    sink->add_error(error.display());
    co_return std::unexpected(std::move(error));
  }
  const auto runtime = capi::tunnel_runtime();
  boost::asio::co_spawn(boost::asio::make_strand(runtime.runtime),
                        capi::forward_zavira_events(std::move(receiver), std::move(sink)), boost::asio::detached);
  co_return ApiResult<void, WgError>{};
}

ZaviraStats Impl<id::ZaviraHandle_stats>::call(HandleRef handle) {
  const capi::TunnelHandlePtr tunnel = capi::tunnel_of(handle);
  if (!tunnel || !tunnel->parts.session) return ZaviraStats{};
  auto held = tunnel->parts.session->lock.try_write();
  if (!held) return ZaviraStats{};
  const auto& run = tunnel->parts.session->value;
  if (!run || !run->traffic) return ZaviraStats{};
  return ca::traffic_stats(*run->traffic);
}

// The kind the connect recorded.
ZaviraBackendKind Impl<id::ZaviraHandle_backend_kind>::call(HandleRef handle) {
  return static_cast<ZaviraBackendKind>(handle->handle().backend_kind);
}

boost::asio::awaitable<ApiResult<std::uint64_t, WgError>> Impl<id::ZaviraHandle_tun_luid>::call(HandleRef handle) {
  const capi::TunnelHandlePtr tunnel = capi::tunnel_of(handle);
  if (!tunnel || !tunnel->parts.session) co_return std::unexpected(WgError::AlreadyDisconnected());
  auto held = co_await tunnel->parts.session->lock.write();
  if (!tunnel->parts.session->value) co_return std::unexpected(WgError::AlreadyDisconnected());
  auto luid = platform::interface_aliases()->luid_from_alias(core::records::kRoutingAdapterBase);
  if (!luid) co_return std::unexpected(WgError::TunCreate(luid.error().text));
  co_return *luid;
}

boost::asio::awaitable<ApiResult<void, WgError>> Impl<id::ZaviraHandle_disconnect>::call(HandleRef handle) {
  if (capi::TunnelHandlePtr tunnel = capi::tunnel_of(handle)) {
    auto teardown = capi::disconnect_tunnel(tunnel, capi::tunnel_runtime());
    co_await std::move(teardown);
  }
  co_return ApiResult<void, WgError>{};
}

// This build has no helper service: always Unsupported (index 6).
boost::asio::awaitable<TunHelperStatus> Impl<id::tun_helper_status>::call() { co_return TunHelperStatus::Unsupported; }

}  // namespace vexo::bridge::api
