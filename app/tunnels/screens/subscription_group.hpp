#pragma once
// A subscription's group on the tunnels page: the header row (the name, the
// subtitle lines and the actions menu) and what each menu action does.
//
//   SubscriptionHeaderFacts facts{...};                // one build's inputs
//   subscriptionMenuEntries(catalogue, facts);          // the menu, in order
//   co_await runSubscriptionAction(row, "delete", record, context);
//
// The row never acts itself: a choice calls the handler of its id. Every
// action re-checks after each dialog or wait that its row is still shown;
// notices go to the app's messenger for 4 s.
#include <QLocale>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QWidget>

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/bridge/future.hpp"
#include "app/common/refresh_result_mark.hpp"
#include "app/import/subscription.hpp"
#include "app/import/subscription_choices.hpp"
#include "app/texts/app_localizations.hpp"
#include "app/tunnels/control/group_delay_test_action.hpp"
#include "app/tunnels/store/zavira_entry.hpp"

namespace vexo::app::shell {
class ScaffoldMessengerKey;
}
namespace vexo::app::imports {
class SubscriptionsModel;
}

namespace vexo::app::tunnels {
class ActiveZaviraController;
class ZaviraListModel;
}  // namespace vexo::app::tunnels

namespace vexo::app::tunnels::screens {

enum class ExpiryState { normal, soon, expired };
// Expired when now is not before the expiry; soon with at most seven whole
// days left (seven days and 23 hours is still soon).
ExpiryState expiryStateOf(std::int64_t expireEpochSec, std::int64_t nowEpochSec);

// What the header row is given for one build.
struct SubscriptionHeaderFacts {
  imports::Subscription subscription;
  std::vector<ZaviraEntry> servers;  // the listed entries (no automatic one)
  bool holdsActive = false;
  std::optional<ZaviraEntry> activeEntry;
  bool connected = false;  // the active entry's tunnel is up, not just on its way
  // Whether the subscription's routing is applied; none without routing.
  std::optional<bool> routingChoice;
  bool busy = false;  // a refresh of it runs
  bool canTest = false;
  bool testing = false;
  bool expanded = false;
  std::optional<common::RefreshResult> lastRefresh;
  std::int64_t nowEpochSec = 0;  // for the quota's expiry and the age
};

struct SubscriptionMenuEntry {
  std::string id;
  QString text;
  bool checkable = false;
  bool checked = false;
  bool enabled = true;
  bool operator==(const SubscriptionMenuEntry&) const = default;
};

// The expiry text of a quota: "expired" when not after now, the text for
// today under one day, else the whole days left.
QString quotaExpiryText(const texts::AppLocalizations& catalogue, std::int64_t expireEpochSec,
                        std::int64_t nowEpochSec);

// The line under the name: the connected entry in the accent colour; else
// the server count with the quota's expiry (coloured by its state, the date
// as the tooltip); else the count with the age of the last refresh.
struct SubscriptionInfoLine {
  enum class Kind { connected, expiry, plain };
  Kind kind = Kind::plain;
  QString text;          // the whole line
  QString expiryText{};  // the expiry part of an expiry line
  ExpiryState expiry = ExpiryState::normal;
  QString tooltip{};   // "Expires …" / "Expired …" with the date
  bool wraps = false;  // an automatic entry's line is never cut
  bool operator==(const SubscriptionInfoLine&) const = default;
};
// The date is the expiry's local day in `locale`'s words.
SubscriptionInfoLine subscriptionInfoLine(const texts::AppLocalizations& catalogue,
                                          const SubscriptionHeaderFacts& facts, const QLocale& locale);
std::vector<SubscriptionMenuEntry> subscriptionMenuEntries(const texts::AppLocalizations& catalogue,
                                                           const SubscriptionHeaderFacts& facts);

// One handler per id: the menu's ids, "refetch" (the refresh button),
// "test" (the latency test) and "expand" (the expand mark, a tap on the
// header). An unknown id, or one without a handler, does nothing.
using SubscriptionMenuHandlers = std::map<std::string, std::function<void()>>;
void onSubscriptionMenuChoice(const SubscriptionMenuHandlers& handlers, const std::string& id);

// The menu as an anchored entry of the row's router (`anchor` in the
// navigator view's coordinates); the chosen id, none when it closed
// otherwise. Disabled entries cannot be chosen. Its items' places go to the
// UI log ("subscription menu: <id> at x,y").
bridge::Future<std::optional<std::string>> showSubscriptionMenu(QWidget* row,
                                                                std::vector<SubscriptionMenuEntry> entries,
                                                                QRect anchor);

// The header row: the avatar, the name and info line (with the quota's use
// beside them), the latency test, refresh and menu controls, which go
// under the name when the card is narrow, and the expand mark. A tap on it
// outside the controls folds or unfolds the card. The places of the
// controls go to the UI log as "subscription card: <control> <name> at x,y"
// (header, test, refresh, menu, expand).
class SubscriptionHeaderRow final : public QWidget {
  Q_OBJECT
 public:
  SubscriptionHeaderRow(SubscriptionHeaderFacts facts, SubscriptionMenuHandlers handlers, QWidget* parent = nullptr);
  const std::vector<SubscriptionMenuEntry>& menuEntries() const { return entries_; }
  // Opens the menu under its button as an anchored entry of the router;
  // the chosen entry's handler runs once it closed.
  bridge::Future<void> openMenu();

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  SubscriptionHeaderFacts facts_;
  SubscriptionMenuHandlers handlers_;
  std::vector<SubscriptionMenuEntry> entries_;
  QWidget* menuButton_ = nullptr;
};

// ---- the actions ----

enum class SubscriptionRoutingOutcome { applied, appliedNextConnect, noProfile, failed };
struct SubscriptionRoutingResult {
  SubscriptionRoutingOutcome outcome = SubscriptionRoutingOutcome::failed;
  std::exception_ptr failure{};
};

// The subscription routing as the tunnels page reads it, from the provider
// scope; without it (or without its functions) no card offers routing.
struct SubscriptionRoutingSource {
  // None: no routing state for this subscription (no item in its menu).
  std::function<std::optional<bool>(const imports::Subscription&)> state;
  std::function<bridge::Future<SubscriptionRoutingResult>(imports::Subscription)> toggle;
};

// The dialogs the actions await; a missing one answers as a cancel.
struct SubscriptionActionDialogs {
  std::function<bridge::Future<std::optional<QString>>(QWidget* row, QString name)> rename;
  std::function<bridge::Future<std::optional<imports::AutoRefreshChoice>>(QWidget* row, imports::Subscription)>
      autoRefresh;
  std::function<bridge::Future<bool>(QWidget* row)> deviceIdConsent;
  std::function<bridge::Future<bool>(QWidget* row, QString name)> confirmDelete;
};
// The router's: the rename and delete dialogs of the page, the device
// identity question (the provider limits the number of devices), the
// refresh-period dialog.
SubscriptionActionDialogs routerSubscriptionDialogs();

struct SubscriptionActionContext {
  imports::SubscriptionsModel* model = nullptr;
  SubscriptionActionDialogs dialogs;
  std::function<std::optional<std::string>()> activeZaviraId;
  // The saved tunnels as the list shows them.
  std::function<std::vector<ZaviraEntry>()> entries;
  std::function<bridge::Future<void>()> disconnect;
  // Opens an http(s) page; false when it could not.
  std::function<bool(const std::string& url)> openLink;
  // The routing switch; none: the subscription offers no routing here.
  std::function<bridge::Future<SubscriptionRoutingResult>(imports::Subscription)> toggleRouting;
  // The active preset's id for the "applies next" notice.
  std::function<std::optional<std::string>()> activePreset;
  // The list of servers not loaded.
  std::function<void(QWidget* row, imports::Subscription)> showSkipped;
  // Puts a text on the clipboard.
  std::function<void(const QString& text)> copyText;
  shell::ScaffoldMessengerKey* messenger = nullptr;
};
// From the row's provider scope (the models, the router's dialogs, the app
// messenger, the desktop's browser, the routing switch when provided).
SubscriptionActionContext subscriptionActionContextOf(QWidget* row);

bridge::Future<void> renameSubscription(QWidget* row, imports::Subscription s, SubscriptionActionContext context);
bridge::Future<void> changeAutoRefresh(QWidget* row, imports::Subscription s, SubscriptionActionContext context);
bridge::Future<void> toggleDeviceId(QWidget* row, imports::Subscription s, SubscriptionActionContext context);
bridge::Future<void> toggleSubscriptionRoutingAction(QWidget* row, imports::Subscription s,
                                                     SubscriptionActionContext context);
void openRenewPage(QWidget* row, const imports::Subscription& s, const SubscriptionActionContext& context);
bridge::Future<void> refetchSubscription(QWidget* row, imports::Subscription s, SubscriptionActionContext context);
bridge::Future<void> deleteSubscription(QWidget* row, imports::Subscription s, SubscriptionActionContext context);
// Disconnects when the running tunnel is one of the subscription's saved
// entries; a failed disconnect is ignored.
bridge::Future<void> disconnectIfActiveServer(std::string subscriptionId, SubscriptionActionContext context);
// A stored Telegram proxy link only counts when it is "tg://socks?..." for a
// socks proxy or "tg://proxy?..." otherwise, and its "server" and "port"
// are the proxy's own; anything else is a missing link.
std::optional<QUrl> checkedTelegramProxyLink(const imports::TelegramProxy& proxy, const std::string& link);
// The link of the subscription's proxy at `index`, checked as above.
bridge::Future<std::optional<QUrl>> telegramProxyLink(imports::SubscriptionsFile& file, std::string subscriptionId,
                                                      std::int64_t index);
bridge::Future<void> copyTelegramProxyLink(QWidget* row, std::string subscriptionId, std::int64_t index,
                                           SubscriptionActionContext context);
bridge::Future<void> openTelegramProxy(QWidget* row, std::string subscriptionId, std::int64_t index,
                                       SubscriptionActionContext context);

// The delay test of a subscription's servers (`servers` as the group shows
// them). While the active tunnel is one of them and connected, its group
// "PROXY" is probed first and the active automatic entry's members are left
// out of the member test (they were just measured); the page is busy
// meanwhile. A failed member test is the notice `latencyTestFailed`.
bridge::Future<void> testSubscriptionServers(std::string subscriptionId, std::vector<ZaviraEntry> servers,
                                             std::optional<ZaviraEntry> activeServer, GroupTestSources sources,
                                             GroupTestPage page);

// The menu id's action; an unknown id does nothing.
bridge::Future<void> runSubscriptionAction(QWidget* row, std::string id, imports::Subscription s,
                                           SubscriptionActionContext context);

}  // namespace vexo::app::tunnels::screens
