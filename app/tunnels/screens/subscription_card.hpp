#pragma once
// A subscription on the tunnels page as one outlined card: the header row
// (avatar, name, info line, quota use, latency test, refresh, menu, expand
// mark), the stored refresh problem, and, expanded, the server list: the
// automatic entries' group cards, one row per saved server (the group card
// of its balancer entry when it has one) and the Telegram proxies. The card
// draws only; every value and callback comes from the page.
#include <QFrame>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/bridge/types_tunnel.hpp"
#include "app/import/subscription.hpp"
#include "app/texts/app_localizations.hpp"
#include "app/common/refresh_result_mark.hpp"
#include "app/shell/theme.hpp"
#include "app/tunnels/auto/auto_group_model.hpp"
#include "app/tunnels/control/zavira_proxies_model.hpp"
#include "app/tunnels/screens/auto_group_views.hpp"
#include "app/tunnels/screens/subscription_group.hpp"
#include "app/tunnels/store/zavira_entry.hpp"

namespace vexo::app::tunnels::screens {

// The user's words for the subscription's stored refresh problem.
QString subscriptionProblemText(const texts::AppLocalizations& l, const imports::Subscription& s);
// "just now" under a minute (and for a time ahead), then whole m, h, d.
QString agoText(const texts::AppLocalizations& l, std::int64_t secondsAgo);

struct LatencyTestControl {
  bool enabled = false;
  QString tooltip;
};
LatencyTestControl latencyTestControl(const texts::AppLocalizations& l, bool canTest, bool testing,
                                      std::size_t listedServers);

// Uploaded plus downloaded; the provider's counters may be near the top of
// their range, so the sum stops at the largest value (a full bar).
std::uint64_t usedBytes(std::int64_t uploaded, std::int64_t downloaded);
// used ÷ allowance clamped to [0, 1]; 0 without an allowance.
double usageFraction(std::uint64_t used, std::int64_t allowance);

struct SubscriptionCardValues {
  imports::Subscription subscription;
  std::vector<ZaviraEntry> entries;  // the subscription's, in list order
  bool expanded = false;
  std::optional<std::string> highlightedId;
  std::optional<std::string> activeId;
  bool connected = false;  // the active tunnel's phase is connected
  std::optional<bool> routingChoice;
  bool canTest = false;
  bool testing = false;
  bool refreshing = false;
  std::optional<common::RefreshResult> lastRefresh;
  std::optional<std::map<std::string, bridge::SubscriptionDelay>> latencies;
  std::int64_t nowEpochSec = 0;
  // What the server list reads of the automatic groups and the running
  // engine; each may be null.
  AutoGroupModel* groups = nullptr;
  const ZaviraProxiesModel* proxies = nullptr;
  const ZaviraListModel* list = nullptr;
};

struct SubscriptionCardCallbacks {
  std::function<void()> toggleExpanded;
  std::function<void()> testLatency;
  std::function<void(const std::string& tunnelId)> openTunnel;
  std::function<void(std::int64_t index)> openTelegramProxy;
  std::function<void(std::int64_t index)> copyTelegramProxy;
  // A server row shows a latency ("42 ms", "—") of the subscription's test.
  std::function<void(const std::string& serverId, const QString& title, const QString& shown)> latencyShown;
  SubscriptionMenuHandlers menu;  // refresh ("refetch") included
};

// The running engine's view of an automatic entry's group card.
struct GroupCardInputs {
  std::optional<int> usableMembers;  // the group model's count, none when it has none
  std::optional<std::string> currentServer;
  std::optional<AutoTime> lastSwitchAt;  // none for a switch at connect
  std::optional<std::int64_t> pingMs;
  std::optional<std::int64_t> speedBps;
};
// The card of an automatic entry in the server list (`entries` the
// subscription's, for the member count and the current server's title).
AutoEntryCardData autoEntryCardData(const texts::AppLocalizations& l, const ZaviraEntry& entry,
                                    const std::vector<ZaviraEntry>& entries, const SubscriptionCardValues& values,
                                    const GroupCardInputs& inputs, AutoTime now);
// What the running engine and the group model say of an automatic entry,
// read only while it is the active tunnel.
GroupCardInputs groupCardInputs(const ZaviraEntry& entry, const std::vector<ZaviraEntry>& entries,
                                const SubscriptionCardValues& values);

class SubscriptionCard final : public QFrame {
  Q_OBJECT
 public:
  SubscriptionCard(SubscriptionCardValues values, SubscriptionCardCallbacks callbacks, QWidget* parent = nullptr);
  bool active() const { return active_; }

 protected:
  // A new theme (a look put on the root after the card was built) lays
  // the card out again in its colours.
  void changeEvent(QEvent* event) override;

 private:
  void build();
  QWidget* buildServerList();
  shell::AppColors builtWith_;
  bool rebuildQueued_ = false;
  SubscriptionCardValues values_;
  SubscriptionCardCallbacks callbacks_;
  bool active_ = false;
  QWidget* list_ = nullptr;
};

}  // namespace vexo::app::tunnels::screens
