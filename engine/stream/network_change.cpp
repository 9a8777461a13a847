#include "engine/stream/network_change.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/log/log.hpp"

namespace vexo::engine::stream {

namespace {

constexpr log::Logger kLog("vexo_wg_core::network");

struct NetworkState {
  std::mutex mutex;
  // Starts at 1, so that the first change publishes 2: a counter that
  // started at 0 and showed 0 as 1 made the first change look like none.
  std::atomic<std::uint64_t> epoch{1};
  std::optional<std::uint64_t> last_id;
  // Copied out under the lock and called after it, so an observer may read
  // the record (or report again) without deadlock.
  std::shared_ptr<const std::vector<NetworkChangeObserver>> observers =
      std::make_shared<const std::vector<NetworkChangeObserver>>();
};

NetworkState& state() {
  static NetworkState* instance = new NetworkState;  // process-wide, never dropped
  return *instance;
}

}  // namespace

std::uint64_t network_epoch() { return state().epoch.load(std::memory_order_acquire); }

bool network_is_down() {
  NetworkState& s = state();
  std::lock_guard lock(s.mutex);
  return s.last_id && *s.last_id == 0;
}

void report_network_change(std::uint64_t id) {
  NetworkState& s = state();
  std::uint64_t epoch = 0;
  std::shared_ptr<const std::vector<NetworkChangeObserver>> observers;
  {
    std::lock_guard lock(s.mutex);
    if (s.last_id && *s.last_id == id) return;
    s.last_id = id;
    epoch = s.epoch.fetch_add(1, std::memory_order_acq_rel) + 1;
    observers = s.observers;
  }
  if (observers->empty()) {
    kLog.info("network changed (id {}): epoch {}, {} HTTP/2 pool(s) redial", id, epoch, 0);
    return;
  }
  for (const auto& observer : *observers) observer(id, epoch);
}

void add_network_change_observer(NetworkChangeObserver observer) {
  NetworkState& s = state();
  std::lock_guard lock(s.mutex);
  auto next = std::make_shared<std::vector<NetworkChangeObserver>>(*s.observers);
  next->push_back(std::move(observer));
  s.observers = std::move(next);
}

}  // namespace vexo::engine::stream
