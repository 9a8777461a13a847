/*
 * Connects the adapter to its neighbouring subsystems: each default forwards to the module in
 * charge and turns the answer into the adapter's own types, with failures as text or WgError.
 * Callers fetch the shared instance through neighbours(), and set_neighbours swaps it. The class
 * has no data members, so run state such as the kill switch holder or the proxy snapshot travels
 * through arguments and results. Methods call one another virtually: install_kill_switch asks
 * current_network_is_public, which asks query_network_profile, so overriding a later link changes
 * the earlier ones too. Long work leaves the calling thread, as a spawned coroutine or a detached
 * thread.
 */
#include "core/clash_adapter/neighbours.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <pthread.h>

#include <system_error>
#include <thread>

#include "core/clash_adapter/controller_client.hpp"
#include "core/corporate/engine_seam.hpp"
#include "core/corporate/manager.hpp"
#include "base/encoding/text.hpp"
#include "core/geo_cache/seed.hpp"
#include "core/kill_switch/network_profile.hpp"
#include "core/kill_switch/sweep.hpp"
#include "core/lan_proxy/firewall.hpp"
#include "core/lan_proxy/runtime.hpp"
#include "base/log/log.hpp"
#include "core/loopback_exempt/loopback_exempt.hpp"
#include "core/system_proxy/system_proxy.hpp"
#include "platform/service_slot.hpp"

namespace vexo::core::clash_adapter {
namespace {

constexpr log::Logger kLog("vexo_wg_core::clash_adapter::neighbours");

// The platform name in the kill switch's TUN refusal.
constexpr std::string_view kPlatformName = "Linux";

platform::ServiceSlot<Neighbours>& slot() {
  // Built at the first call; the lambda supplies the plain Neighbours for when no replacement is
  // set.
  static platform::ServiceSlot<Neighbours> instance([] { return std::make_shared<Neighbours>(); });
  return instance;
}

}  // namespace

std::expected<void, records::WgError> Neighbours::check_kill_switch_needs_tun(bool kill_switch_enabled, bool tun) {
  // A disabled switch passes in either mode; of the four combinations, enabled without TUN is the
  // one refused.
  if (kill_switch_enabled && !tun) {
    return std::unexpected(
        records::WgError::KillSwitchRequiresTun(fmt::format("the kill switch on {} works in TUN mode", kPlatformName)));
  }
  return {};
}

// The Domain profile cannot come out of here: current_network_is_public answers false for it,
// which maps back to Private.
records::NetworkProfile profile_of_category(std::optional<bool> is_public) {
  if (!is_public) return records::NetworkProfile::Unknown;
  return *is_public ? records::NetworkProfile::Public : records::NetworkProfile::Private;
}

// Three outcomes: an error is passed on, an empty optional means the switch is off and gives a
// default state without a holder, and an installed switch is moved into a shared slot.
std::expected<KillSwitchState, records::WgError> Neighbours::install_kill_switch(const records::AppState& state) {
  auto installed = kill_switch::install_kill_switch(
      state, [this] { return profile_of_category(current_network_is_public()); });
  if (!installed) return std::unexpected(installed.error());
  if (!*installed) return KillSwitchState{};
  auto holder = std::make_shared<kill_switch::KillSwitchSlot>();
  // The outer dereference opens the expected and the inner one the optional, both checked above.
  holder->value = std::move(**installed);
  return KillSwitchState{true, true, std::move(holder)};
}

SystemProxyResult Neighbours::system_proxy_apply(records::SystemProxyMode mode, const records::AppState& settings) {
  auto applied = system_proxy::system_proxy_apply(mode, system_proxy::proxy_settings_of(settings));
  // The text becomes the string alternative of the error variant; this default does not produce
  // SystemProxyUnsupported.
  if (!applied) return std::unexpected(applied.error().message());
  return SystemProxyApplied{*std::move(applied)};
}

std::expected<void, std::string> Neighbours::system_proxy_restore(const records::SystemProxySnapshot& snapshot) {
  auto restored = system_proxy::system_proxy_restore(snapshot);
  if (!restored) return std::unexpected(restored.error().message());
  return {};
}

void Neighbours::add_loopback_exemptions(records::SystemProxyMode mode) {
  loopback_exempt::sync_loopback_exemptions(mode == records::SystemProxyMode::Set);
}

std::expected<std::optional<records::SystemProxySnapshot>, std::string> Neighbours::system_proxy_apply_live(
    records::SystemProxyMode mode, std::string_view bypass, std::uint16_t mixed_port, bool bypass_local,
    std::optional<records::SystemProxySnapshot> snapshot) {
  // ProxySettings is filled by position, port first and then bypass, which is not the order of
  // this method's parameters. The snapshot is handed over, and the caller goes on with the one
  // returned.
  auto applied = system_proxy::system_proxy_apply_live(
      mode, system_proxy::ProxySettings{mixed_port, std::string(bypass), bypass_local}, std::move(snapshot));
  if (!applied) return std::unexpected(applied.error().message());
  return *std::move(applied);
}

namespace {

// The parameters are taken by value, so the coroutine's frame owns the request, pipe name and
// secret while it is suspended.
boost::asio::awaitable<std::expected<lan_proxy::ControllerAnswer, std::string>> lan_controller_exchange(
    lan_proxy::ControllerRequest request, std::string pipe_name, std::string secret) {
  IpcRequest ipc;
  ipc.method = std::move(request.method);
  ipc.target = std::move(request.target);
  ipc.headers = std::move(request.headers);
  ipc.body = std::move(request.body);
  auto exchanging = ipc_request(std::move(pipe_name), std::move(secret), std::move(ipc));
  auto answer = co_await std::move(exchanging);
  if (!answer) co_return std::unexpected(std::move(answer.error().text));
  // The status is passed on unjudged, so an HTTP error status still counts as an answer; the error
  // branch above is for an exchange that gave none.
  co_return lan_proxy::ControllerAnswer{answer->status, std::move(answer->body)};
}

}  // namespace

lan_proxy::ControllerCall lan_proxy_controller_call() { return lan_controller_exchange; }

// Runs the LAN proxy on a strand of its own over the shared runtime, so its handlers do not
// overlap even when several threads serve that runtime. This default returns a handle every time.
std::optional<engine::inbound::TaskHandle> Neighbours::start_lan_proxy_runtime(const LanProxyStart& start) {
  lan_proxy::LanRuntimeParams params;
  params.pipe_name = start.controller.pipe_name;
  params.secret = start.controller.secret;
  params.shutdown = start.cancel;
  // Shares ownership: the filters stay installed until the run and the LAN runtime have both let
  // go of the holder.
  params.kill_switch = start.kill_switch.holder;
  params.port = start.port;
  params.initial_allow_lan = start.lan_on;
  params.mode = start.mode;
  params.allow_lan_mode = start.allow_lan;
  params.controller = lan_proxy_controller_call();
  params.blocking = start.runtime.blocking;
  return engine::inbound::TaskHandle::spawn(boost::asio::make_strand(start.runtime.runtime),
                                            lan_proxy::run_lan_proxy_runtime(std::move(params)));
}

void Neighbours::corporate_redial_after_connect() {
  // The re-dial runs on the new engine's own runtime, where its corporate
  // layer and tunnels live.
  auto engine = corporate::current_corporate_engine();
  // Without an engine there is nowhere to run the re-dial; this is logged and not treated as an
  // error.
  if (!engine) {
    kLog.info("corporate connections: no async runtime to re-dial them on");
    return;
  }
  // Returns before the re-dial has finished. The detached token discards the outcome, an exception
  // included, so nothing is reported back here.
  boost::asio::co_spawn(engine->executor(), corporate::redial_in_new_runtime(), boost::asio::detached);
}
void Neighbours::corporate_end_of_run() { corporate::corporate_end_of_run(); }
bool Neighbours::corporate_connections_exist() { return corporate::any_corporate_live(); }
// Success means that the thread was started, not that the re-routing is done. Any other command is
// refused before a thread is created.
std::expected<void, std::string> Neighbours::notify_corporate(std::string_view command) {
  if (command != "corp-net-change") return std::unexpected("unknown corporate command");
  // Reading the adapters blocks: off the runtimes, on a thread of its own.
  try {
    std::thread([] {
      // Linux allows 16 bytes for a thread name with its terminator. "corp-net-change" has 15
      // characters and just fits; a longer name would be rejected and not set.
      pthread_setname_np(pthread_self(), "corp-net-change");
      corporate::reroute_after_local_change();
    }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("thread spawn failed: ") + e.what());
  }
  return {};
}

// Unreadable stays apart from not public: Unknown leaves the switch and gives nullopt, while
// Domain counts as not public, like Private.
std::optional<bool> Neighbours::current_network_is_public() {
  switch (query_network_profile()) {
    case records::NetworkProfile::Public:
      return true;
    case records::NetworkProfile::Private:
    case records::NetworkProfile::Domain:
      return false;
    case records::NetworkProfile::Unknown:
      break;
  }
  return std::nullopt;
}

// On a thread of its own: the network list's session is per thread and
// never opened on a runtime thread.
records::NetworkProfile Neighbours::query_network_profile() { return kill_switch::network_profile_now(); }

std::optional<std::uint16_t> Neighbours::lan_proxy_port() { return lan_proxy::installed_rule_port(); }

LanFirewallStatus Neighbours::scan_lan_firewall_rules(records::LanProxyMode mode, std::uint16_t port) {
  lan_proxy::FirewallRuleStatus status = lan_proxy::lan_firewall_status(mode, port);
  return LanFirewallStatus{status.blocked, std::move(status.error)};
}

std::expected<void, records::WgError> Neighbours::sweep_kill_switch() {
  auto swept = kill_switch::sweep();
  if (!swept) return std::unexpected(swept.error());
  return {};
}

void Neighbours::seed_geo_cache() { geo_cache::seed_geo_cache(); }

// The caller shares ownership, so an instance already fetched stays valid when set_neighbours
// swaps it out.
std::shared_ptr<Neighbours> neighbours() { return slot().get(); }

void set_neighbours(std::shared_ptr<Neighbours> replacement) { slot().set(std::move(replacement)); }

}  // namespace vexo::core::clash_adapter
