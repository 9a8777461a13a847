#pragma once
// The cache store as the smart groups' memory: each group's statistics
// under its name in "cache.db".

#include "engine/app/profile/cache_store.hpp"
#include "engine/proxy/group/smart/smart_stats_store.hpp"

namespace vexo::engine::lib {

class CacheSmartStatsStore final : public proxy::group::smart::SmartStatsStore {
 public:
  explicit CacheSmartStatsStore(profile::CacheStore store) : store_(std::move(store)) {}
  boost::asio::awaitable<std::optional<proxy::group::smart::SmartStateData>> load(std::string group) override;
  boost::asio::awaitable<void> store(std::string group, proxy::group::smart::SmartStateData data) override;

 private:
  profile::CacheStore store_;
};

}  // namespace vexo::engine::lib
