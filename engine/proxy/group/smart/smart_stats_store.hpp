#pragma once
// Where a smart group keeps its statistics between runs: one record per
// group name. The engine's cache store stands behind it (engine/lib);
// tests use a map.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "engine/proxy/group/smart/smart_stats.hpp"

namespace vexo::engine::proxy::group::smart {

class SmartStatsStore {
 public:
  virtual ~SmartStatsStore() = default;
  // The group's saved record; none when it has none.
  virtual boost::asio::awaitable<std::optional<SmartStateData>> load(std::string group) = 0;
  // Inserts or replaces the group's record.
  virtual boost::asio::awaitable<void> store(std::string group, SmartStateData data) = 0;
};

using SmartStatsStorePtr = std::shared_ptr<SmartStatsStore>;

}  // namespace vexo::engine::proxy::group::smart
