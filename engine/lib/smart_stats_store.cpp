#include "engine/lib/smart_stats_store.hpp"

namespace vexo::engine::lib {

namespace smart = proxy::group::smart;

namespace {

// The two records have the same fields; the group keeps queues, the file
// lists.
smart::SmartStateData from_cache(profile::SmartStateData in) {
  smart::SmartStateData out;
  for (auto& [member, p] : in.penalty) out.penalty.emplace(member, smart::ProxyPenalty{p.value, p.last_update_secs});
  for (auto& [member, targets] : in.site_stats) {
    auto& records = out.site_stats[member];
    for (auto& [target, s] : targets) {
      records.emplace(target, smart::SiteStats{{s.delay_history.begin(), s.delay_history.end()},
                                               {s.success_history.begin(), s.success_history.end()},
                                               s.last_attempt_secs});
    }
  }
  return out;
}

profile::SmartStateData to_cache(smart::SmartStateData in) {
  profile::SmartStateData out;
  for (auto& [member, p] : in.penalty) out.penalty.emplace(member, profile::ProxyPenalty{p.value, p.last_update_secs});
  for (auto& [member, targets] : in.site_stats) {
    auto& records = out.site_stats[member];
    for (auto& [target, s] : targets) {
      records.emplace(target, profile::SiteStats{{s.delay_history.begin(), s.delay_history.end()},
                                                 {s.success_history.begin(), s.success_history.end()},
                                                 s.last_attempt_secs});
    }
  }
  return out;
}

}  // namespace

boost::asio::awaitable<std::optional<smart::SmartStateData>> CacheSmartStatsStore::load(std::string group) {
  auto saved = co_await store_.smart_stats_of(std::move(group));
  if (!saved) co_return std::nullopt;
  co_return from_cache(std::move(*saved));
}

boost::asio::awaitable<void> CacheSmartStatsStore::store(std::string group, smart::SmartStateData data) {
  co_await store_.put_smart_stats(std::move(group), to_cache(std::move(data)));
}

}  // namespace vexo::engine::lib
