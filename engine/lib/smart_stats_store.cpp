#include "engine/lib/smart_stats_store.hpp"

namespace vexo::engine::lib {

namespace smart = proxy::group::smart;

namespace {

// The two records have the same fields; the group keeps queues, the file
// lists.
template <class Out, class In>
Out convert(In in) {
  using Penalty = typename decltype(Out::penalty)::mapped_type;
  using Site = typename decltype(Out::site_stats)::mapped_type::mapped_type;
  Out out;
  for (auto& [member, p] : in.penalty) out.penalty.emplace(member, Penalty{p.value, p.last_update_secs});
  for (auto& [member, targets] : in.site_stats) {
    auto& records = out.site_stats[member];
    for (auto& [target, s] : targets) {
      records.emplace(target, Site{{s.delay_history.begin(), s.delay_history.end()},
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
  co_return convert<smart::SmartStateData>(std::move(*saved));
}

boost::asio::awaitable<void> CacheSmartStatsStore::store(std::string group, smart::SmartStateData data) {
  co_await store_.put_smart_stats(std::move(group), convert<profile::SmartStateData>(std::move(data)));
}

}  // namespace vexo::engine::lib
