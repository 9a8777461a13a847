#include "core/lan_proxy/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <variant>

#include "core/auto_group/blocking.hpp"
#include "core/lan_proxy/firewall.hpp"
#include "base/log/log.hpp"

namespace vexo::core::lan_proxy {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using records::AllowLanMode;
using records::LanProxyMode;
using records::NetworkProfile;

constexpr log::Logger kLog{"vexo_wg_core::lan_proxy::runtime"};
constexpr auto kLanAsTuple = asio::as_tuple(asio::use_awaitable);

// The watcher branch of the loop: returns once an item (or the end) is
// there, without taking it, so a branch that loses the race loses nothing.
// Disabled, it only waits to be cancelled.
asio::awaitable<void> lan_watch_readable(std::shared_ptr<kill_switch::NlmWatchQueue> queue, bool enabled) {
  if (enabled) {
    co_await queue->wait_readable();
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer never(ex, asio::steady_timer::time_point::max());
  co_await never.async_wait(kLanAsTuple);
}

void lan_switch_failed(AllowLanState& state, bool value, std::string_view message,
                       std::initializer_list<log::Field> fields) {
  state.current.reset();
  if (state.last_warned != value) {
    state.last_warned = value;
    kLog.warn(message, fields);
  } else {
    kLog.debug(message, fields);
  }
}

// The kill switch's LAN outbound permits follow the profile.
asio::awaitable<void> lan_follow_outbound_permits(const kill_switch::KillSwitchHolder& holder, bool allow) {
  if (!holder) co_return;
  auto locking = holder->lock.write();
  auto guard = co_await std::move(locking);
  if (!holder->value) co_return;
  auto updated = kill_switch::update_kill_switch_lan_out_permits(*holder->value, allow);
  if (!updated) kLog.warn("kill switch: LAN update failed", {{"error", updated.error()}});
}

}  // namespace

NlmWatcherStart default_nlm_watcher_start() {
  return [](std::shared_ptr<kill_switch::NlmWatchQueue> sender, bool skip_given, std::uint64_t luid) {
    return kill_switch::spawn_nlm_watcher(std::move(sender), skip_given, luid);
  };
}

asio::awaitable<void> sync_lan_proxy_permits(const kill_switch::KillSwitchHolder& holder,
                                             std::optional<std::uint16_t> port) {
  if (!holder) co_return;
  auto locking = holder->lock.write();
  auto guard = co_await std::move(locking);
  if (!holder->value) co_return;
  auto updated = kill_switch::update_kill_switch_lan_permits(*holder->value, port);
  if (!updated) kLog.warn("lan proxy: kill-switch permit update failed", {{"error", updated.error()}});
}

asio::awaitable<void> apply_allow_lan_with_retry(const LanRuntimeParams& params, AllowLanState& state, bool value) {
  // Closing: the kill switch stops admitting LAN clients before the engine
  // refuses them.
  if (!value) {
    auto closing = sync_lan_proxy_permits(params.kill_switch, std::nullopt);
    co_await std::move(closing);
  }
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer limit(ex, params.switch_limit);
  auto switching = switch_allow_lan(params.controller, value, params.pipe_name, params.secret);
  auto limiting = limit.async_wait(kLanAsTuple);
  auto outcome = co_await (std::move(switching) || std::move(limiting));
  if (outcome.index() == 1) {
    lan_switch_failed(state, value, "lan proxy: allow-lan PATCH timed out; will retry", {{"open", value}});
    co_return;
  }
  const auto& switched = std::get<0>(outcome);
  if (!switched) {
    lan_switch_failed(state, value, "lan proxy: allow-lan PATCH failed; will retry",
                      {{"error", switched.error()}, {"open", value}});
    co_return;
  }
  state.current = value;
  if (state.pending == value) state.pending.reset();
  if (value) {
    auto opening = sync_lan_proxy_permits(params.kill_switch, params.port);
    co_await std::move(opening);
  }
  state.last_warned.reset();
  kLog.info("lan proxy: allow-lan switched", {{"open", value}});
}

asio::awaitable<void> run_lan_proxy_runtime(LanRuntimeParams params) {
  auto ex = co_await asio::this_coro::executor;

  // The firewall rule for the port.
  std::optional<std::uint64_t> firewall;
  if (params.mode != LanProxyMode::Never) {
    const std::uint16_t port = params.port;
    const std::uint32_t profiles = lan_firewall_profiles(params.mode);
    try {
      // std::function rather than a lambda type: the pool's coroutine frame
      // keeps the work, and a local type there has no linkage.
      std::function<std::expected<std::uint64_t, std::string>()> install = [port, profiles] {
        return install_lan_firewall_rule(port, profiles);
      };
      auto installing = auto_group::run_blocking(params.blocking, std::move(install));
      auto installed = co_await std::move(installing);
      if (installed) {
        kLog.info("lan proxy: firewall rule installed", {{"port", unsigned{port}}, {"gen", *installed}});
        firewall = *installed;
      } else {
        kLog.warn("lan proxy: firewall rule not created", {{"error", installed.error()}});
      }
    } catch (const std::exception& e) {
      kLog.warn("lan proxy: firewall task failed", {{"error", std::string(e.what())}});
    }
  }

  AllowLanState state;
  state.current = params.initial_allow_lan;
  {
    auto syncing = sync_lan_proxy_permits(
        params.kill_switch, params.initial_allow_lan ? std::optional<std::uint16_t>(params.port) : std::nullopt);
    co_await std::move(syncing);
  }

  // The network-profile watcher, when a mode follows the profile.
  std::shared_ptr<kill_switch::NlmWatchQueue> queue;
  std::optional<kill_switch::NlmWatcher> watcher;
  if (params.mode == LanProxyMode::Auto || params.allow_lan_mode == AllowLanMode::Auto) {
    queue = std::make_shared<kill_switch::NlmWatchQueue>(ex, kNlmQueueCapacity);
    auto started = params.start_watcher(queue, false, 0);
    if (started) {
      watcher = std::move(*started);
    } else {
      kLog.warn("lan proxy: NLM watcher failed to start", {{"error", started.error()}});
    }
  }
  bool watching = watcher.has_value();

  using Clock = asio::steady_timer::clock_type;
  auto next_tick = Clock::now() + params.retry_period;
  asio::steady_timer retry(ex);
  while (!params.shutdown.is_cancelled()) {
    retry.expires_at(state.pending ? next_tick : Clock::time_point::max());
    auto stopping = params.shutdown.wait();
    auto ticking = retry.async_wait(kLanAsTuple);
    auto reading = lan_watch_readable(queue, watching);
    auto woke = co_await (std::move(stopping) || std::move(ticking) || std::move(reading));
    if (woke.index() == 0 || params.shutdown.is_cancelled()) break;

    if (woke.index() == 1) {
      next_tick = Clock::now() + params.retry_period;
      if (state.pending) {
        const bool value = *state.pending;
        auto retrying = apply_allow_lan_with_retry(params, state, value);
        co_await std::move(retrying);
      }
      continue;
    }

    auto popping = queue->pop();
    auto item = co_await std::move(popping);
    if (!item) {
      watching = false;  // the channel closed
      continue;
    }
    const auto* changed = std::get_if<kill_switch::NlmChanged>(&*item);
    if (changed == nullptr) continue;  // started and ended say nothing here
    const NetworkProfile profile = changed->profile;
    kLog.info("lan proxy: network profile", {{"profile", records::name(profile)}});
    if (params.allow_lan_mode == AllowLanMode::Auto) {
      auto following = lan_follow_outbound_permits(params.kill_switch, profile == NetworkProfile::Private);
      co_await std::move(following);
    }
    if (params.mode == LanProxyMode::Auto) {
      const bool wanted = profile == NetworkProfile::Private || profile == NetworkProfile::Domain;
      if (state.current == wanted) {
        state.pending.reset();
      } else {
        state.pending = wanted;
        auto applying = apply_allow_lan_with_retry(params, state, wanted);
        co_await std::move(applying);
        next_tick = Clock::now() + params.retry_period;
      }
    }
  }

  // Teardown: the watcher first (it notices its flag within one poll), then
  // the rule. Allow-lan and the kill switch stay as they are; the tunnel's
  // own shutdown releases them.
  if (queue) queue->close();
  if (watcher) {
    watcher->stop->store(true);
    if (watcher->thread.joinable()) {
      auto owned = std::make_shared<kill_switch::NlmWatcher>(std::move(*watcher));
      try {
        std::function<bool()> join = [owned] {
          owned->thread.join();
          return true;
        };
        auto joining = auto_group::run_blocking(params.blocking, std::move(join));
        co_await std::move(joining);
      } catch (const std::exception& e) {
        kLog.warn("lan proxy: watcher join failed", {{"error", std::string(e.what())}});
      }
    }
  }
  if (firewall) {
    const std::uint64_t generation = *firewall;
    try {
      std::function<std::expected<void, std::string>()> remove = [generation] {
        return remove_lan_firewall_rule(generation);
      };
      auto removing = auto_group::run_blocking(params.blocking, std::move(remove));
      auto removed = co_await std::move(removing);
      if (!removed) kLog.warn("lan proxy: firewall rule not removed", {{"error", removed.error()}});
    } catch (const std::exception& e) {
      kLog.warn("lan proxy: firewall task failed", {{"error", std::string(e.what())}});
    }
  }
}

}  // namespace vexo::core::lan_proxy
