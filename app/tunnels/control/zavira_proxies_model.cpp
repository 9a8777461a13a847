/*
 * Turns the engine's proxy snapshots into view data and keeps it with the measured delays and the
 * pending selections, emitting changed() after an update. A new snapshot replaces the view and
 * ends pending selections; reset() empties everything and raises a session number. The group tests
 * are coroutines: probeGroup copies a group's member list and hands it to a worker pool, whose
 * probes store delays through setDelay if that number is still the one they started with.
 */
#include "app/tunnels/control/zavira_proxies_model.hpp"

#include "app/tunnels/auto/member_delay_tester.hpp"

#include <QPointer>

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <utility>

#include "app/tunnels/control/zavira_session.hpp"

namespace vexo::app::tunnels {

namespace proxies_model_detail {

// Engine milliseconds beyond what the clock holds are no time at all.
std::optional<common::Clock::TimePoint> engineTime(std::optional<std::uint64_t> ms) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  if (!ms) return std::nullopt;
  // Rounded down to whole milliseconds, so a value that passes the check converts back without
  // overflow. The comparison is unsigned and comes before the signed cast, so a huge value cannot
  // turn negative and slip through.
  const auto limit = duration_cast<milliseconds>(common::Clock::TimePoint::max().time_since_epoch()).count();
  if (*ms > static_cast<std::uint64_t>(limit)) return std::nullopt;
  return common::Clock::TimePoint(
      duration_cast<common::Clock::TimePoint::duration>(milliseconds(static_cast<std::int64_t>(*ms))));
}

// Counts that are too large are capped, not dropped as engineTime drops times: 2^63 becomes
// 9223372036854775807. An absent value stays absent.
std::optional<std::int64_t> engineCount(std::optional<std::uint64_t> v) {
  if (!v) return std::nullopt;
  constexpr auto top = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(*v > top ? top : *v);
}

// One member of a group test; nothing once the tunnel of `started` ended.
bridge::Future<void> probeOneDelay(QPointer<ZaviraProxiesModel> model, std::shared_ptr<ZaviraSession> session,
                                   std::string member, std::uint64_t started, bool asMember) {
  // A queued member may get its turn after the tunnel ended, so this is checked before the engine
  // is asked and again after the answer.
  if (model == nullptr || model->sessionNumber() != started) co_return;
  std::optional<int> ms;
  try {
    auto pending = asMember ? session->testMemberDelay(member) : session->testProxyDelay(member);
    const std::uint32_t answer = co_await pending;
    // An answer beyond int's range is the engine's negative "no delay".
    if (answer <= static_cast<std::uint32_t>(std::numeric_limits<int>::max())) ms = static_cast<int>(answer);
  } catch (...) {
    // A member whose probe fails shows no delay; the others go on.
  }
  // The tunnel ended meanwhile: its delays are gone and stay gone.
  if (model == nullptr || model->sessionNumber() != started) co_return;
  // Stored with an empty ms too, so a failed probe replaces an older delay instead of leaving it
  // in place.
  model->setDelay(member, ms);
}

}  // namespace proxies_model_detail

bool canChooseMember(const ProxyGroupView& group, const std::string& member) {
  return std::holds_alternative<bridge::ProxyGroupKind::Selector>(group.kind.value) && member != group.current;
}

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
  // Both snapshots are replaced together: leaving `engine` out clears the previous one, so it
  // cannot outlast its view. The signal comes last because directly connected slots run inside
  // emit and must see the finished state.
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
  // Tells a real change from a repeat: marking a marked group, or clearing an unmarked one, emits
  // nothing.
  const bool changedSet = on ? selecting_.insert(group).second : selecting_.erase(group) > 0;
  if (changedSet) emit changed();
}

void ZaviraProxiesModel::reset() {
  // Probes started under number 4 now find 5 and drop their answers, so they cannot refill the
  // delays cleared below.
  ++session_;
  snapshot_.reset();
  engineSnapshot_.reset();
  delays_.clear();
  selecting_.clear();
  emit changed();
}

bridge::Future<void> ZaviraProxiesModel::selectMember(std::shared_ptr<ZaviraSession> session, std::string group,
                                                      std::string member) {
  if (session == nullptr) co_return;
  QPointer<ZaviraProxiesModel> self(this);
  setSelecting(group, true);
  std::exception_ptr failure;
  try {
    auto pending = session->selectProxy(group, member);
    co_await pending;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure == nullptr) co_return;  // the next snapshot ends the mark
  // The model may have been destroyed during the wait; the caller gets the failure either way. If
  // a snapshot or reset already removed the mark, this emits nothing.
  if (self != nullptr) self->setSelecting(group, false);
  std::rethrow_exception(failure);
}

bridge::Future<void> ZaviraProxiesModel::testGroup(std::shared_ptr<ZaviraSession> session, std::string group) {
  return probeGroup(std::move(session), std::move(group), false);
}

bridge::Future<void> ZaviraProxiesModel::testAutoGroupMembers(std::shared_ptr<ZaviraSession> session,
                                                              std::string group) {
  return probeGroup(std::move(session), std::move(group), true);
}

bridge::Future<void> ZaviraProxiesModel::probeGroup(std::shared_ptr<ZaviraSession> session, std::string group,
                                                    bool asMembers) {
  if (session == nullptr || !snapshot_) co_return;
  const auto& groups = snapshot_->groups;
  const auto it = std::find_if(groups.begin(), groups.end(), [&](const ProxyGroupView& g) { return g.name == group; });
  if (it == groups.end()) co_return;
  // A copy shared by the probes, because a snapshot arriving during the test replaces the one `it`
  // points into. Neither `groups` nor `it` may be used after the co_await.
  auto members = std::make_shared<const std::vector<std::string>>(it->members);
  auto pool = runDelayWorkerPool(
      kGroupDelayProbesAtOnce, members->size(),
      [model = QPointer<ZaviraProxiesModel>(this), session, members, started = session_, asMembers](std::size_t i) {
        return proxies_model_detail::probeOneDelay(model, session, (*members)[i], started, asMembers);
      });
  co_await pool;
}

bridge::Future<void> ZaviraProxiesModel::testAllGroups(std::shared_ptr<ZaviraSession> session) {
  if (session == nullptr || !snapshot_) co_return;
  // The names are copied since snapshot_ may change between groups. probeGroup looks each one up
  // again, so a group that has gone meanwhile is skipped.
  std::vector<std::string> names;
  for (const auto& g : snapshot_->groups) names.push_back(g.name);
  QPointer<ZaviraProxiesModel> self(this);
  for (const auto& name : names) {
    if (self == nullptr) co_return;
    auto testing = self->testGroup(session, name);
    co_await testing;
  }
}

}  // namespace vexo::app::tunnels
