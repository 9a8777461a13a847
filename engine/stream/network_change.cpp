#include "engine/stream/network_change.hpp"

#include <mutex>
#include <optional>

#include "core/log/log.hpp"

namespace vexo::engine::stream {

namespace {

constexpr log::Logger kLog("vexo_wg_core::network");

struct NetworkState {
  std::mutex mutex;
  std::uint64_t epoch = 0;
  std::optional<std::uint64_t> last_id;
};

NetworkState& state() {
  static NetworkState* instance = new NetworkState;  // process-wide, never dropped
  return *instance;
}

}  // namespace

std::uint64_t network_epoch() {
  NetworkState& s = state();
  std::lock_guard lock(s.mutex);
  return s.epoch == 0 ? 1 : s.epoch;
}

bool network_is_down() {
  NetworkState& s = state();
  std::lock_guard lock(s.mutex);
  return s.last_id && *s.last_id == 0;
}

void report_network_change(std::uint64_t id) {
  NetworkState& s = state();
  std::lock_guard lock(s.mutex);
  if (s.last_id && *s.last_id == id) return;
  s.last_id = id;
  ++s.epoch;
  // No HTTP/2 pool follows the counter yet.
  kLog.info("network changed (id {}): epoch {}, {} HTTP/2 pool(s) redial", id, s.epoch, 0);
}

}  // namespace vexo::engine::stream
