#include "engine/stream/throttle_table.hpp"

#include <algorithm>
#include <utility>

namespace vexo::engine::stream {

std::optional<std::uint64_t> ThrottleTable::mark(std::string_view key) {
  const Clock::time_point now = now_ ? now_() : Clock::now();
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    Entry& entry = it->second;
    if (now - entry.logged < quiet_) {
      ++entry.held_back;
      return std::nullopt;
    }
    entry.logged = now;
    return std::exchange(entry.held_back, 0);
  }
  if (entries_.size() >= max_keys_) make_room(now);
  entries_.emplace(std::string(key), Entry{now, 0});
  return 0;
}

void ThrottleTable::make_room(Clock::time_point now) {
  std::erase_if(entries_, [&](const auto& item) { return now - item.second.logged >= quiet_; });
  if (entries_.size() < max_keys_ || entries_.empty()) return;
  auto oldest = std::ranges::min_element(entries_, {}, [](const auto& item) { return item.second.logged; });
  entries_.erase(oldest);
}

}  // namespace vexo::engine::stream
