#pragma once
// ZaviraProxiesModel: the running engine's proxy groups as the proxy groups
// page shows them, the delays measured there and the groups whose member
// selection is under way. Empty again when the session ends.
#include <QObject>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/bridge/future.hpp"
#include "app/bridge/types_tunnel.hpp"
#include "app/common/clock.hpp"

namespace vexo::app::tunnels {

class ZaviraSession;

// One member of an automatic group as the engine last judged it; the times
// are the engine's milliseconds since the epoch.
struct AutoMemberView {
  std::string name;
  bridge::AutoMemberStatus status = bridge::AutoMemberStatus::unknown;
  std::optional<common::Clock::TimePoint> pausedUntil;
  std::optional<std::int64_t> ping;
  std::optional<common::Clock::TimePoint> pingAt;
  std::optional<std::int64_t> speed;
  std::optional<common::Clock::TimePoint> speedAt;
  bool operator==(const AutoMemberView&) const = default;
};

struct AutoGroupView {
  std::string key;
  std::optional<std::string> current;
  std::vector<AutoMemberView> members;
  bool operator==(const AutoGroupView&) const = default;
};

struct ProxyGroupView {
  std::string name;
  bridge::ProxyGroupKind kind{};
  std::string current;
  std::vector<std::string> members;
  std::optional<AutoGroupView> autoGroup{};
  bool operator==(const ProxyGroupView&) const = default;
};

struct ProxiesView {
  std::vector<ProxyGroupView> groups;            // the engine's order
  std::map<std::string, std::string> proxies{};  // name -> the engine's type text
  bool operator==(const ProxiesView&) const = default;
};

// The view of an engine snapshot (the alive flag of each proxy is dropped).
ProxiesView proxiesViewOf(const bridge::ProxiesSnapshot& snapshot);

// Whether the user may pick `member` in `group`: only in a selector group,
// and not its current member (the engine chooses in every other kind).
bool canChooseMember(const ProxyGroupView& group, const std::string& member);

// Delay probes of one group that run at the same time.
inline constexpr std::size_t kGroupDelayProbesAtOnce = 3;

class ZaviraProxiesModel : public QObject {
  Q_OBJECT

 public:
  const std::optional<ProxiesView>& snapshot() const { return snapshot_; }
  // The engine's snapshot the view was made of (the automatic group model
  // reads it); none after a reset.
  const std::optional<bridge::ProxiesSnapshot>& engineSnapshot() const { return engineSnapshot_; }
  // The last measured delay of each proxy; none for a test that failed.
  const std::map<std::string, std::optional<int>>& delays() const { return delays_; }
  const std::set<std::string>& selecting() const { return selecting_; }
  bool isSelecting(const std::string& group) const { return selecting_.contains(group); }

  // A new snapshot: the selections under way end with it; the delays stay.
  void applySnapshot(ProxiesView view, std::optional<bridge::ProxiesSnapshot> engine = std::nullopt);
  void setDelay(const std::string& proxy, std::optional<int> ms);
  void setSelecting(const std::string& group, bool on);
  void reset();
  std::uint64_t sessionNumber() const { return session_; }

  // ---- the groups page's operations, on the running tunnel's session ----
  // Marks the group as selecting, then asks the engine to choose `member`.
  // On success the mark stays until the next snapshot carries the engine's
  // choice; on failure it is removed again and the failure passed on.
  bridge::Future<void> selectMember(std::shared_ptr<ZaviraSession> session, std::string group, std::string member);
  // Probes the delays of the snapshot's group of that name, at most three
  // members at a time, storing each answer as it comes (a failed probe
  // stores none); an unknown group does nothing. Never fails.
  bridge::Future<void> testGroup(std::shared_ptr<ZaviraSession> session, std::string group);
  // The same for the members of an automatic group: each through the
  // core's member test (two samples), as the group measures its members.
  bridge::Future<void> testAutoGroupMembers(std::shared_ptr<ZaviraSession> session, std::string group);
  // testGroup for every group of the snapshot, one after the other.
  bridge::Future<void> testAllGroups(std::shared_ptr<ZaviraSession> session);

 signals:
  void changed();

 private:
  std::optional<ProxiesView> snapshot_;
  std::optional<bridge::ProxiesSnapshot> engineSnapshot_;
  std::map<std::string, std::optional<int>> delays_;
  std::set<std::string> selecting_;
  bridge::Future<void> probeGroup(std::shared_ptr<ZaviraSession> session, std::string group, bool asMembers);
  // Raised by reset(): probes of an ended session store nothing.
  std::uint64_t session_ = 0;
};

}  // namespace vexo::app::tunnels
