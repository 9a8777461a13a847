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

// What the header row is given for one build.
struct SubscriptionHeaderFacts {
  imports::Subscription subscription;
  std::vector<ZaviraEntry> servers;  // the saved entries shown in the group
  bool holdsActive = false;
  std::optional<ZaviraEntry> activeEntry;
  // Whether the subscription's routing is applied; none without routing.
  std::optional<bool> routingChoice;
  bool busy = false;
  std::int64_t nowEpochSec = 0;  // for the quota's expiry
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
QStringList subscriptionSubtitleLines(const texts::AppLocalizations& catalogue, const SubscriptionHeaderFacts& facts);
std::vector<SubscriptionMenuEntry> subscriptionMenuEntries(const texts::AppLocalizations& catalogue,
                                                           const SubscriptionHeaderFacts& facts);

// One handler per menu id; an unknown id, or one without a handler, does
// nothing.
using SubscriptionMenuHandlers = std::map<std::string, std::function<void()>>;
void onSubscriptionMenuChoice(const SubscriptionMenuHandlers& handlers, const std::string& id);

// The menu as an anchored entry of the row's router (`anchor` in the
// navigator view's coordinates); the chosen id, none when it closed
// otherwise. Disabled entries cannot be chosen.
bridge::Future<std::optional<std::string>> showSubscriptionMenu(QWidget* row, std::vector<SubscriptionMenuEntry> entries,
                                                               QRect anchor);

// The header row: the name and subtitle lines as plain text, and the menu
// button "subscription-menu-<id>" (its menu a popup, never a nested loop).
class SubscriptionHeaderRow final : public QWidget {
  Q_OBJECT
 public:
  SubscriptionHeaderRow(SubscriptionHeaderFacts facts, SubscriptionMenuHandlers handlers, QWidget* parent = nullptr);
  const std::vector<SubscriptionMenuEntry>& menuEntries() const { return entries_; }
  // Opens the menu under its button as an anchored entry of the router;
  // the chosen entry's handler runs once it closed.
  bridge::Future<void> openMenu();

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
  std::exception_ptr failure;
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
// messenger, the desktop's browser).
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
