#pragma once
// A subscription on the tunnels page as one outlined card: the header row
// (name, summary, menu) with the latency test and expand controls, the
// usage line and the stored refresh problem, and, expanded, the server
// list (one row per saved server, the Telegram proxies). The card draws
// only; every value and callback comes from the page.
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
#include "app/tunnels/screens/subscription_group.hpp"
#include "app/tunnels/store/zavira_entry.hpp"

namespace vexo::app::tunnels::screens {

enum class ExpiryState { normal, soon, expired };
// Expired when now is not before the expiry; soon with at most seven whole
// days left (seven days and 23 hours is still soon).
ExpiryState expiryStateOf(std::int64_t expireEpochSec, std::int64_t nowEpochSec);

enum class SubscriptionWarning {
  clashUnsupported, noServersSingBox, noServersXray, noServersUnknown, noServersUriList, urlMissing,
  deviceIdRequired, deviceLimitReached, notFound, noServersClash, proxyProvidersOnly, tooComplex,
  unreadable, providerMessage, refreshFailed
};
// The warning a stored "subwarn:<name>" names; none for any other text.
std::optional<SubscriptionWarning> subscriptionWarningOf(const std::string& lastError);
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
  std::optional<bool> routingChoice;
  bool canTest = false;
  bool testing = false;
  bool refreshing = false;
  std::optional<std::map<std::string, bridge::SubscriptionDelay>> latencies;
  std::int64_t nowEpochSec = 0;
};

struct SubscriptionCardCallbacks {
  std::function<void()> toggleExpanded;
  std::function<void()> testLatency;
  std::function<void(const std::string& tunnelId)> openTunnel;
  std::function<void(std::int64_t index)> openTelegramProxy;
  std::function<void(std::int64_t index)> copyTelegramProxy;
  SubscriptionMenuHandlers menu;  // refresh ("refetch") included
};

class SubscriptionCard final : public QFrame {
  Q_OBJECT
 public:
  SubscriptionCard(SubscriptionCardValues values, SubscriptionCardCallbacks callbacks, QWidget* parent = nullptr);
  bool active() const { return active_; }

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  QWidget* buildServerList();
  SubscriptionCardValues values_;
  SubscriptionCardCallbacks callbacks_;
  bool active_ = false;
  QWidget* list_ = nullptr;
};

}  // namespace vexo::app::tunnels::screens
