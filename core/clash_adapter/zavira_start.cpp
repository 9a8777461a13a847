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
#include "core/log/log.hpp"
#include "core/records/app_state.hpp"
#include "core/routes/half_routes.hpp"
#include "core/tun/routing_adapters.hpp"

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

}  // namespace vexo::core::clash_adapter
