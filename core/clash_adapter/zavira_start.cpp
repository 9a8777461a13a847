#include "core/clash_adapter/zavira_start.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>

#include "core/auto_group/blocking.hpp"
#include "core/auto_group/listener.hpp"
#include "core/auto_group/reprobe.hpp"
#include "core/clash_adapter/delay_probe.hpp"
#include "core/clash_adapter/run_parts.hpp"
#include "core/clash_adapter/supervisor.hpp"
#include "base/log/log.hpp"
#include "core/records/app_state.hpp"
#include "core/routes/half_routes.hpp"
#include "core/tun/routing_adapters.hpp"
#include "core/wrapper/adoption.hpp"
#include "core/server_pins/server_pins.hpp"
#include "core/wrapper/other_configs.hpp"
#include "core/wrapper/run_settings.hpp"

namespace vexo::core::clash_adapter {

namespace asio = boost::asio;

namespace {

constexpr log::Logger kLog{"vexo_wg_core::clash_adapter::start"};

std::atomic<std::uint8_t> g_zavira_slot{0};

constexpr std::chrono::seconds kAdaptersGoneBudget{5};
// How long a start waits for the route fix-up of an earlier run to take
// its routes away before this run's fix-up adds its own.
constexpr std::chrono::seconds kRouteFixupGoneBudget{5};

template <typename T>
SharedLocked<T> shared_locked(T value) {
  auto shared = std::make_shared<AsyncLocked<T>>();
  shared->value = std::move(value);
  return shared;
}

asio::awaitable<void> fire_on_cancel(RunToken run, std::shared_ptr<auto_group::ShutdownSignal> signal) {
  co_await run.wait();
  signal->fire();
}

}  // namespace

ZaviraSlot& ZaviraSlot::operator=(ZaviraSlot&& other) noexcept {
  if (this != &other) {
    release();
    owned_ = std::exchange(other.owned_, false);
  }
  return *this;
}

void ZaviraSlot::release() {
  if (std::exchange(owned_, false)) g_zavira_slot.store(0);
}

std::expected<ZaviraSlot, records::WgError> take_zavira_slot() {
  std::uint8_t expected = 0;
  if (!g_zavira_slot.compare_exchange_strong(expected, 1)) {
    return std::unexpected(records::WgError::Clash("another clash tunnel is already running"));
  }
  return ZaviraSlot(true);
}

bool zavira_slot_taken() { return g_zavira_slot.load() != 0; }

SupervisorTask spawn_clash_supervisor(ClashWorkerConfig worker, AdapterRuntime runtime) {
  // The refusal of an outbound the engine did not load names the reason
  // only when the engine's errors are collected.
  install_engine_error_hook();
  std::string secret = worker.config.general.secret.value_or(std::string());
  if (worker.failure_flag) {
    auto deaths = subscribe_inbound_deaths(runtime.runtime);
    const auto strand = asio::make_strand(runtime.runtime);
    // Ends with the run's cancellation; nobody waits for it.
    engine::inbound::TaskHandle::spawn(
        strand, forward_inbound_deaths(std::move(deaths), worker.events, *worker.failure_flag, worker.cancel));
  }
  const auto strand = asio::make_strand(runtime.runtime);
  auto body = run_clash_supervisor(std::move(worker), std::move(secret), std::move(runtime));
  return SupervisorTask::spawn(strand, std::move(body));
}

asio::awaitable<std::expected<ZaviraRun, records::WgError>> start_clash_zavira(ClashStartRequest request,
                                                                               AdapterRuntime runtime) {
  // 1-3: the stored settings and the run's LAN proxy.
  const records::AppState first = records::get_app_state();
  std::optional<bool> network_public;
  if (first.lan_proxy_mode == records::LanProxyMode::Auto) {
    try {
      auto asking = auto_group::run_blocking(runtime.blocking,
                                             [] { return neighbours()->current_network_is_public(); });
      network_public = co_await std::move(asking);
    } catch (const std::exception& e) {
      kLog.debug("network category check failed", {{"error", std::string(e.what())}});
    }
  }
  const wrapper::LanSettings lan = wrapper::lan_proxy_settings(first, network_public);

  // 4-5: the text adjusted to the settings.
  std::string yaml = wrapper::apply_lan_settings_to_config(request.config_yaml, lan);
  yaml = server_pins::write_server_pins(yaml, request.server_pins);
  yaml = add_reach_host_nameserver_policy(yaml, first.reach_probe);
  const bool auto_group = wrapper::config_has_auto_group(yaml);

  // 6-7: adoption with the run's endpoint.
  ControllerEndpoint endpoint = request.endpoint;
  auto adopted = wrapper::adopt_user_controller_config(yaml, endpoint.pipe_name, endpoint.secret);
  if (!adopted) co_return std::unexpected(adopted.error());
  const std::string secret = adopted->config.general.secret.value_or(std::string());
  const std::string pipe_name = endpoint.pipe_name;
  const std::optional<std::uint16_t> mixed_port = wrapper::adopted_mixed_port(adopted->config);
  const bool config_tun = adopted->config.tun.enable;

  // 8: from here on a failure or a dropped start frees the slot.
  auto slot = take_zavira_slot();
  if (!slot) co_return std::unexpected(slot.error());

  // 9: the kill switch needs TUN.
  const records::AppState second = records::get_app_state();
  if (auto needs = neighbours()->check_kill_switch_needs_tun(second.kill_switch_enabled, config_tun); !needs) {
    co_return std::unexpected(needs.error());
  }

  // 10-12: what an earlier run left in the routing table.
  tun::destroy_routing_adapters();
  routes::cleanup_orphan_half_routes();
  if (config_tun) {
    auto waiting = tun::wait_routing_adapters_gone(std::chrono::milliseconds(kAdaptersGoneBudget));
    co_await std::move(waiting);
  }

  // 13: the kill switch.
  const records::AppState state = records::get_app_state();
  auto kill_switch = neighbours()->install_kill_switch(state);
  if (!kill_switch) co_return std::unexpected(kill_switch.error());

  // 14: the run's channels.
  const auto ex = co_await asio::this_coro::executor;
  FailureFlag failure = std::make_shared<std::atomic<bool>>(false);
  EventChannel events = make_event_channel(ex);
  TrafficCellPtr traffic = std::make_shared<TrafficCell>();
  RunToken cancel;
  RefreshChannel refresh = make_refresh_channel(ex);

  // 15: the automatic group's listener.
  auto_group::ListenerLinks links;
  links.send_event = [events](const auto_group::events::GroupEvent& event) {
    send_event(events, AutoGroupNotice{event});
  };
  links.send_refresh = [refresh](auto_group::RefreshReason reason) {
    request_refresh(refresh, static_cast<std::uint8_t>(reason));
  };
  links.blocking = runtime.blocking;
  auto listener = auto_group::start_auto_group_listener(runtime.runtime, std::move(links));

  // 16: the supervisor.
  ClashWorkerConfig worker;
  worker.config = std::move(adopted->config);
  worker.working_dir = std::move(adopted->temp_dir);
  worker.outbound_name = request.outbound_name;
  worker.events = events;
  worker.traffic = traffic;
  worker.pipe_name = pipe_name;
  worker.cancel = cancel;
  worker.refresh_rx = refresh;
  worker.refresh_tx = refresh;
  worker.failure_flag = failure;
  worker.tun_enabled = state.tun_enabled;
  worker.wireguard = request.wireguard;
  worker.slot = std::move(*slot);
  SupervisorTask supervisor = spawn_clash_supervisor(std::move(worker), runtime);

  // 17: the automatic group's re-test after a network move.
  if (auto_group) {
    auto_group::ReprobeSetup setup;
    setup.pipe = pipe_name;
    setup.secret = secret;
    setup.group = request.outbound_name;
    setup.probe_delay = reprobe_delay_probe();
    setup.shutdown = std::make_shared<auto_group::ShutdownSignal>(ex);
    auto shutdown = setup.shutdown;
    auto_group::spawn_auto_group_reprobe(runtime.runtime, auto_group::network_change_signal(), std::move(setup));
    // The re-prober ends with the run.
    engine::inbound::TaskHandle::spawn(asio::make_strand(runtime.runtime), fire_on_cancel(cancel, shutdown));
  }

  // 18-19: the kill-switch state and the LAN proxy runtime.
  std::optional<engine::inbound::TaskHandle> lan_task;
  if (lan.mode != records::LanProxyMode::Never ||
      (state.kill_switch_enabled && state.allow_lan_mode == records::AllowLanMode::Auto)) {
    Neighbours::LanProxyStart start;
    start.runtime = runtime;
    start.cancel = cancel;
    start.controller = ControllerEndpoint{pipe_name, secret};
    start.port = mixed_port.value_or(state.mixed_port);
    start.lan_on = lan.enabled_now;
    start.mode = lan.mode;
    start.kill_switch = *kill_switch;
    if (state.kill_switch_enabled) start.allow_lan = state.allow_lan_mode;
    lan_task = neighbours()->start_lan_proxy_runtime(start);
  }

  // 20: the route fix-up, once an earlier run's fix-up has taken its routes
  // away (bounded), so that its cleanup cannot remove this run's routes.
  if (state.tun_enabled) {
    auto waiting = wait_route_fixup_gone(std::chrono::milliseconds(kRouteFixupGoneBudget));
    co_await std::move(waiting);
    start_route_fixup(runtime, cancel, request.server_addresses);
  }

  // 21: the kill switch's second phase is the connect's watch, once the
  // TUN adapter exists (core/api).

  // 22: the supervisor owns the slot now.
  ZaviraRun run;
  run.session = shared_locked(std::optional<RunSession>(
      RunSession{endpoint, supervisor, traffic, events, cancel, refresh, request.server_hosts}));
  run.events = shared_locked(events);
  run.kill_switch = shared_locked(*kill_switch);
  run.lan_proxy = shared_locked(std::move(lan_task));
  run.auto_group_listener = shared_locked(std::function<void()>(listener.stop));
  run.handle_lock = std::make_shared<engine::stream::AsyncRwLock>();
  run.failure = failure;
  co_return run;
}

}  // namespace vexo::core::clash_adapter
