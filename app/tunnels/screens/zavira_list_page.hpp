#pragma once
// The tunnel list page: the home header bar, the search field with the
// add button (the home pieces), and the list of the corporate networks block, the connected standalone
// tunnel, the other standalone tunnels and one card per subscription, over
// the shell's lazy tunnel list pane. A tap opens a tunnel's route; nothing
// here changes stored data or connects.
//
// The page takes its models from the provider scope and rebuilds once per
// loop turn after any of them changes; the list pane is only refilled when
// what it shows changed, so a stats tick leaves its rows alone.

#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/bridge/future.hpp"
#include "app/shell/rule_fields.hpp"
#include "app/shell/rule_highlight.hpp"
#include "app/tunnels/store/zavira_entry.hpp"

class QStackedLayout;

namespace vexo::app::shell {
class ZaviraListPane;
}
namespace vexo::app::corporate {
class CorporateController;
}
namespace vexo::app::imports {
class SubscriptionsModel;
}

namespace vexo::app::tunnels {
class ZaviraListModel;
class ActiveZaviraController;
class BalancerMembersModel;
}  // namespace vexo::app::tunnels

namespace vexo::app::tunnels::screens {

class ZaviraSearchField;

// The keys of the list's items, in the order shown.
namespace list_item_keys {
inline constexpr const char* kConnectedLabel = "label:connected";
inline constexpr const char* kAvailableLabel = "label:available";
inline constexpr const char* kConnectedGap = "gap:connected";
inline constexpr const char* kNothingMatches = "nothing-matches";
// The corporate block, first when any corporate connection matches.
inline constexpr const char* kCorporateNetworks = "corporate-networks";
std::string zaviraKey(const std::string& entryId);
// A standalone engine tunnel that balances over members: its group card.
std::string balancerKey(const std::string& entryId);
std::string subscriptionKey(const std::string& subscriptionId);
}  // namespace list_item_keys

class ZaviraListPage final : public QWidget {
  Q_OBJECT
 public:
  // A row of one entry (the shared `ZaviraRow` when none is given); `open`
  // goes to the entry's route.
  using RowBuilder =
      std::function<QWidget*(const ZaviraEntry& entry, bool selected, std::function<void()> open, QWidget* parent)>;

  struct Options {
    // The "sub" query of the route: that subscription's card is expanded
    // and scrolled into view once.
    std::optional<QString> subscriptionFilter;
    RowBuilder buildRow{};
    int rowHeight = 56;  // of one tunnel row
    shell::FrameScheduler afterFrame = shell::defaultFrameScheduler();
    shell::ScrollMotion motion = {};
  };

  explicit ZaviraListPage(Options options, QWidget* parent = nullptr);
  ~ZaviraListPage() override;

  QString query() const { return query_; }
  void setQuery(const QString& query);
  // What the list shows now, as item keys in order (empty while loading or
  // when the empty panel shows).
  const std::vector<std::string>& itemKeys() const { return keys_; }
  std::optional<std::string> highlighted() const { return highlighted_; }
  const std::set<std::string>& expandedSubscriptions() const { return expandedSubscriptions_; }
  // Subscriptions whose latency test started here probes the running group.
  const std::set<std::string>& busySubscriptions() const { return busySubscriptions_; }
  shell::ZaviraListPane* listPane() const { return pane_; }
  // Standalone engine tunnels found to balance over members, shown as
  // group cards, and those of them unfolded.
  const std::set<std::string>& balancerEntries() const { return balancerEntries_; }
  const std::set<std::string>& expandedBalancerEntries() const { return expandedBalancerEntries_; }
  bool scanningBalancers() const { return scanning_; }
  // How many times the list pane was refilled (a rebuild that changed nothing
  // leaves it alone).
  int paneFills() const { return paneFills_; }
  bool loading() const;
  bool showsEmptyPanel() const;

  // Runs a pending rebuild now.
  void rebuild();
  // A rebuild on the next loop turn; several calls before it make one.
  void scheduleRebuild();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void bindModels();
  void openZavira(const std::string& id);
  QWidget* buildItem(const std::string& key, QWidget* parent);
  QWidget* buildSubscriptionCard(const std::string& subscriptionId, QWidget* slot);
  QWidget* buildBalancerCard(const ZaviraEntry& entry, QWidget* parent);
  // After a change of the saved entries: drops ids no longer standalone
  // and asks the members of every standalone engine tunnel again.
  void entriesChanged(const std::vector<ZaviraEntry>& entries);
  bridge::Future<void> scanBalancerEntries(std::vector<std::string> ids);
  void addBalancerShape(QStringList& shape) const;
  // What the subscription cards show beyond their keys, for the shape.
  void addSubscriptionShape(QStringList& shape) const;

  Options options_;
  QPointer<ZaviraListModel> list_;
  QPointer<ActiveZaviraController> controller_;
  QPointer<corporate::CorporateController> corporate_;
  QPointer<imports::SubscriptionsModel> subscriptions_;
  QPointer<BalancerMembersModel> balancers_;
  bool bound_ = false;
  bool rebuildQueued_ = false;
  bool scrolledToFilter_ = false;

  QString query_;
  std::set<std::string> expandedSubscriptions_;
  std::set<std::string> busySubscriptions_;
  std::set<std::string> balancerEntries_;
  std::set<std::string> expandedBalancerEntries_;
  std::string lastStandalone_;  // the standalone entries at the last scan
  bool scanning_ = false;
  bool scanAgain_ = false;  // the entries changed while a scan ran
  // subscription + server → the latency text last logged for its row.
  std::map<std::pair<std::string, std::string>, QString> loggedLatencies_;
  std::optional<std::string> highlighted_;
  std::vector<ZaviraEntry> shownEntries_;     // the entries the rows are built from
  std::optional<std::string> openCorporate_;  // the corporate page of the location
  std::size_t availableCount_ = 0;
  QString path_;  // the router's location path at the last rebuild
  std::vector<std::string> keys_;
  QString shape_;  // what the pane shows, to skip equal fills
  int paneFills_ = 0;

  ZaviraSearchField* search_ = nullptr;
  QStackedLayout* body_ = nullptr;
  QWidget* loadingView_ = nullptr;
  QWidget* emptyPanel_ = nullptr;
  shell::ZaviraListPane* pane_ = nullptr;
};

}  // namespace vexo::app::tunnels::screens
