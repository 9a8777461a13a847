#include "app/tunnels/control/zavira_proxies_model.hpp"

#include <chrono>
#include <limits>

namespace vexo::app::tunnels {

namespace proxies_model_detail {

// Engine milliseconds beyond what the clock holds are no time at all.
std::optional<common::Clock::TimePoint> engineTime(std::optional<std::uint64_t> ms) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  if (!ms) return std::nullopt;
  const auto limit = duration_cast<milliseconds>(common::Clock::TimePoint::max().time_since_epoch()).count();
  if (*ms > static_cast<std::uint64_t>(limit)) return std::nullopt;
  return common::Clock::TimePoint(duration_cast<common::Clock::TimePoint::duration>(
      milliseconds(static_cast<std::int64_t>(*ms))));
}

std::optional<std::int64_t> engineCount(std::optional<std::uint64_t> v) {
  if (!v) return std::nullopt;
  constexpr auto top = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(*v > top ? top : *v);
}

}  // namespace proxies_model_detail

ProxiesView proxiesViewOf(const bridge::ProxiesSnapshot& snapshot) {
  using proxies_model_detail::engineCount;
  using proxies_model_detail::engineTime;
  ProxiesView view;
  view.groups.reserve(snapshot.groups.size());
  for (const auto& g : snapshot.groups) {
    ProxyGroupView group{g.name, g.kind, g.current, g.members, std::nullopt};
    if (g.auto_) {
      AutoGroupView a{g.auto_->key, g.auto_->current, {}};
      a.members.reserve(g.auto_->members.size());
      for (const auto& m : g.auto_->members) {
        a.members.push_back(AutoMemberView{m.name, m.state, engineTime(m.paused_until_ms),
                                           m.ping_ms ? std::optional<std::int64_t>(*m.ping_ms) : std::nullopt,
                                           engineTime(m.ping_at_ms), engineCount(m.speed_bps),
                                           engineTime(m.speed_at_ms)});
      }
      group.autoGroup = std::move(a);
    }
    view.groups.push_back(std::move(group));
  }
  for (const auto& p : snapshot.proxies) view.proxies[p.name] = p.type;
  return view;
}

void ZaviraProxiesModel::applySnapshot(ProxiesView view, std::optional<bridge::ProxiesSnapshot> engine) {
  snapshot_ = std::move(view);
  engineSnapshot_ = std::move(engine);
  selecting_.clear();
  emit changed();
}

void ZaviraProxiesModel::setDelay(const std::string& proxy, std::optional<int> ms) {
  delays_[proxy] = ms;
  emit changed();
}

void ZaviraProxiesModel::setSelecting(const std::string& group, bool on) {
  const bool changedSet = on ? selecting_.insert(group).second : selecting_.erase(group) > 0;
  if (changedSet) emit changed();
}

void ZaviraProxiesModel::reset() {
  snapshot_.reset();
  engineSnapshot_.reset();
  delays_.clear();
  selecting_.clear();
  emit changed();
}

}  // namespace vexo::app::tunnels
