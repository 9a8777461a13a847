// The kill switch's parts of a tunnel run: the LAN decision at install and
// the second phase, which waits for the TUN adapter.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "core/api/tunnel_parts.hpp"
#include "core/kill_switch/kill_switch.hpp"
#include "base/log/log.hpp"
#include "core/records/adapter_support.hpp"
#include "platform/interface_aliases.hpp"

namespace vexo::core::api {
namespace {

namespace asio = boost::asio;
namespace ca = clash_adapter;

constexpr log::Logger kLog{"vexo_wg_core::api"};

// Reports the run's failure and cancels the run.
void end_run(const Phase2Watch& watch, std::string text) {
  ca::report_zavira_error(watch.events, watch.failure, std::move(text));
  watch.stop.cancel();
}

}  // namespace

bool network_profile_at_install(records::AllowLanMode mode) {
  return kill_switch::network_profile_at_install(
      mode, [] { return ca::profile_of_category(ca::neighbours()->current_network_is_public()); });
}

asio::awaitable<void> kill_switch_phase2_watch(Phase2Watch watch) {
  const std::string_view alias = records::kRoutingAdapterBase;
  std::optional<std::uint64_t> luid;
  std::optional<std::string> last_error;
  auto executor = co_await asio::this_coro::executor;
  for (int attempt = 0; attempt < watch.timing.tries; ++attempt) {
    if (watch.stop.is_cancelled()) co_return;
    auto found = platform::interface_aliases()->luid_from_alias(alias);
    if (found) {
      luid = *found;
      break;
    }
    last_error = found.error().text;
    if (attempt + 1 == watch.timing.tries) break;
    asio::steady_timer pause(executor, watch.timing.pause);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (watch.stop.is_cancelled()) co_return;
  if (!luid) {
    const std::string error = last_error.value_or("no error captured");
    kLog.error("clash phase2: TUN LUID never resolved within 10s; cancelling supervisor", {{"last_err", error}});
    end_run(watch, fmt::format("kill switch phase2: TUN LUID for {} not found within 10s ({})", alias, error));
    co_return;
  }
  // Held until the second phase is in: a disconnect removes the kill
  // switch only after it.
  auto guard = co_await watch.kill_switch->lock.write();
  if (!watch.kill_switch->value.installed) co_return;
  // The LAN proxy runtime changes permits under the holder's lock.
  const kill_switch::KillSwitchHolder holder = watch.kill_switch->value.holder;
  engine::stream::AsyncRwLock::Guard holder_guard;
  if (holder) {
    auto taken = co_await holder->lock.write();
    holder_guard = std::move(taken);
  }
  auto installed = watch.install(watch.kill_switch->value, *luid);
  if (!installed) {
    kLog.error("clash phase2 failed; cancelling supervisor", {{"error", installed.error()}});
    end_run(watch, "kill switch phase2: " + installed.error());
  }
}

}  // namespace vexo::core::api
