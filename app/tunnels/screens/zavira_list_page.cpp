/*
 * Shows the tunnel list with its search field and keeps it in step with the models around it.
 * Model signals queue one rebuild, which reads the current state, picks the loading, empty or list
 * view, and turns the filtered entries into an ordered list of string keys. It also writes
 * everything the rows show into one "shape" string, and the pane is refilled only when that string
 * differs from the last one. The pane then asks for a widget per key, built from the entries the
 * rebuild stored beforehand, so those must be set first. A background scan finds which standalone
 * Clash tunnels have balancer members and turns their rows into cards. Callbacks hold guarded
 * pointers to the page and change its state, then queue a rebuild instead of touching the widgets.
 */
#include "app/tunnels/screens/zavira_list_page.hpp"

#include "app/tunnels/screens/update_banner.hpp"

#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QProgressBar>
#include <QStackedLayout>
#include <QToolButton>
#include <QVBoxLayout>

#include <utility>

#include "app/common/display_texts.hpp"
#include "app/common/text_styles.hpp"
#include "app/corporate/corporate_controller.hpp"
#include "app/corporate/corporate_network_list.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/provider_scope.hpp"
#include "app/shell/router.hpp"
#include "app/shell/shell_pages.hpp"
#include "app/shell/theme.hpp"
#include "app/shell/zavira_list_pane.hpp"
#include "app/texts/reports_statistics_texts.hpp"
#include "app/tunnels/control/active_zavira_controller.hpp"
#include "app/import/subscriptions_model.hpp"
#include "app/tunnels/screens/home_page.hpp"
#include "app/tunnels/screens/subscription_card.hpp"
#include "app/tunnels/screens/subscription_group.hpp"
#include "app/shell/snack_bar.hpp"
#include "app/shell/ui_log.hpp"
#include "app/tunnels/auto/auto_group_model.hpp"
#include "app/tunnels/auto/balancer_members_model.hpp"
#include "app/shell/model_support.hpp"
#include "app/routing/subscription_routing_hooks.hpp"
#include "app/shell/app_state_model.hpp"
#include "app/shell/presets_list_model.hpp"
#include "app/tunnels/screens/auto_group_views.hpp"
#include "app/tunnels/auto/auto_member_rows.hpp"
#include "app/tunnels/control/zavira_proxies_model.hpp"
#include "app/tunnels/auto/member_delay_tester.hpp"
#include "app/tunnels/control/group_delay_test_action.hpp"
#include "app/tunnels/control/action_dialogs.hpp"
#include "app/tunnels/screens/zavira_row.hpp"
#include "app/tunnels/screens/zavira_list_logic.hpp"
#include "app/tunnels/store/zavira_list_model.hpp"

namespace vexo::app::tunnels::screens {

namespace zavira_list_page_detail {

// Fixed heights by kind of key. For the measured kinds, the cards and the corporate block, they
// only stand in until the real widget can be measured.
constexpr int kRowHeight = 56;
constexpr int kLabelHeight = 32;
constexpr int kGapHeight = 8;
constexpr int kNoticeHeight = 72;
constexpr int kCardSlotHeight = 64;        // before the card is built: its header row
constexpr int kCorporateBlockHeight = 96;  // before the block is built: its caption and a row

// Fixed keys are compared first, then the prefixes; what is left, the plain tunnel rows, gets the
// height from the page's options. A new kind of key needs its case here, or it is laid out as a
// tunnel row.
int itemHeight(const std::string& key, int rowHeight) {
  using namespace list_item_keys;
  if (key == kConnectedLabel || key == kAvailableLabel) return kLabelHeight;
  if (key == kConnectedGap) return kGapHeight;
  if (key == kNothingMatches) return kNoticeHeight;
  if (key == kCorporateNetworks) return kCorporateBlockHeight;
  if (key.starts_with("subscription:")) return kCardSlotHeight;
  if (key.starts_with("balancer:")) return kCardSlotHeight;
  return rowHeight;
}

// Every outside text (tunnel names, subscription and profile names) is
// plain text: a label's automatic rich text would render a provider's HTML.
QLabel* plainLabel(const QString& text, const QString& name = {}) {
  // Created without a parent, so the caller must give it one, as buildItem does.
  auto* label = new QLabel(text);
  label->setTextFormat(Qt::PlainText);
  if (!name.isEmpty()) label->setObjectName(name);
  return label;
}

// The section label in its row's margins.
QWidget* sectionRow(const QString& name, const QString& label, std::size_t count, QWidget* parent) {
  auto* holder = new QWidget(parent);
  holder->setObjectName(name);
  auto* row = new QHBoxLayout(holder);
  row->setContentsMargins(14, 0, 14, 0);
  // The stretch of 1 gives the label the full width, and the bottom alignment sets it close to the
  // rows it heads.
  row->addWidget(new SectionCountLabel(label, static_cast<int>(count)), 1, Qt::AlignBottom);
  return holder;
}

// The result points into the vector passed in. For the page's stored entries it holds only until
// the next rebuild replaces them, so use it at once and do not capture it in a callback.
const ZaviraEntry* entryByKey(const std::vector<ZaviraEntry>& entries, const std::string& id) {
  for (const auto& e : entries)
    if (entryId(e) == id) return &e;
  return nullptr;
}

}  // namespace zavira_list_page_detail

namespace list_item_keys {
// buildItem cuts these prefixes off again by their length: 7 characters for "zavira:", 9 for
// "balancer:" and 13 for "subscription:". Changing a prefix means changing that number and the
// prefix tests in itemHeight and the pane's options.
std::string zaviraKey(const std::string& entryId) { return "zavira:" + entryId; }
std::string balancerKey(const std::string& entryId) { return "balancer:" + entryId; }
std::string subscriptionKey(const std::string& subscriptionId) { return "subscription:" + subscriptionId; }
}  // namespace list_item_keys

ZaviraListPage::ZaviraListPage(Options options, QWidget* parent) : QWidget(parent), options_(std::move(options)) {
  setObjectName(QStringLiteral("zaviraListPane"));
  // A page opened for one subscription starts with that card unfolded; rebuild later scrolls to
  // it.
  if (options_.subscriptionFilter) expandedSubscriptions_.insert(options_.subscriptionFilter->toStdString());

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(new HomeHeaderBar(this));

  auto* searchRow = new QHBoxLayout;
  searchRow->setContentsMargins(14, 0, 14, 8);
  searchRow->setSpacing(8);
  // Typing goes through setQuery like a query set from code, so both take the same path to a
  // rebuild.
  search_ = new ZaviraSearchField([this](const QString& text) { setQuery(text); });
  auto* add = new AddZaviraButton([this] {
    // The router is looked up at the press, not in the constructor, since the page may be built
    // before it sits below the app root.
    if (shell::Router* router = shell::pageRouter(this)) router->push(QStringLiteral("/import"));
  });
  searchRow->addWidget(search_, 1);
  searchRow->addWidget(add);
  column->addLayout(searchRow);

  column->addWidget(new UpdateBanner(QMargins(18, 0, 18, 10)));

  auto* bodyHolder = new QWidget;
  // One of three views is current at a time. A stacked layout starts with the first widget added,
  // so the spinner shows until the first rebuild chooses.
  body_ = new QStackedLayout(bodyHolder);
  loadingView_ = new QWidget;
  loadingView_->setObjectName(QStringLiteral("zavira-list-loading"));
  auto* loadingColumn = new QVBoxLayout(loadingView_);
  auto* spinner = new QProgressBar;
  spinner->setRange(0, 0);  // busy
  spinner->setTextVisible(false);
  spinner->setFixedWidth(48);
  loadingColumn->addWidget(spinner, 0, Qt::AlignCenter);
  body_->addWidget(loadingView_);

  emptyPanel_ = new NoZavirasPanel;
  body_->addWidget(emptyPanel_);

  // The pane knows its items only as string keys: it asks here for the height and the widget of
  // each. The height function copies the row height rather than reaching into the page.
  pane_ = new shell::ZaviraListPane(shell::ZaviraListPane::Options{
      .rowHeight = options_.rowHeight,
      .heightOf = [rowHeight = options_.rowHeight](
                      const std::string& key) { return zavira_list_page_detail::itemHeight(key, rowHeight); },
      // A card is as high as its header, problem line and unfolded list;
      // the corporate block as its rows.
      .measured =
          [](const std::string& key) {
            // These kinds grow and shrink with their content, so their itemHeight value is not
            // final. They must match the kinds that itemHeight gives a placeholder height.
            return key.starts_with("subscription:") || key.starts_with("balancer:") ||
                   key == list_item_keys::kCorporateNetworks;
          },
      .buildRow = [this](const std::string& key, QWidget* parent) { return buildItem(key, parent); },
      .afterFrame = options_.afterFrame,
      .motion = options_.motion});
  pane_->setObjectName(QStringLiteral("zavira-list"));
  // The page's background shows through the list.
  pane_->viewport()->setAutoFillBackground(false);
  pane_->widget()->setAutoFillBackground(false);
  pane_->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
  body_->addWidget(pane_);
  column->addWidget(bodyHolder, 1);

  // Built below the app root, it fills at once; else when first shown.
  if (shell::scopeOf(this) != nullptr) {
    // Binding comes first, because rebuild reads the model pointers it sets; without them the page
    // would look like one with no entries.
    bindModels();
    rebuild();
  }
}

ZaviraListPage::~ZaviraListPage() = default;

void ZaviraListPage::bindModels() {
  // Runs its body once. Without a provider scope it returns before setting the flag, so a later
  // show event can try again; with the flag set, repeated shows do not connect the signals twice.
  if (bound_ || shell::scopeOf(this) == nullptr) return;
  bound_ = true;
  list_ = shell::findModel<ZaviraListModel>(this);
  controller_ = shell::findModel<ActiveZaviraController>(this);
  corporate_ = shell::findModel<corporate::CorporateController>(this);
  // Each model is optional and each signal leads to the same queued rebuild, so a burst of changes
  // costs one pass. A model whose values appear on a row or card must be connected here and also
  // be part of the shape.
  if (list_) connect(list_.data(), &ZaviraListModel::changed, this, &ZaviraListPage::scheduleRebuild);
  if (controller_)
    connect(controller_.data(), &ActiveZaviraController::changed, this, &ZaviraListPage::scheduleRebuild);
  if (corporate_)
    connect(corporate_.data(), &corporate::CorporateController::changed, this, &ZaviraListPage::scheduleRebuild);
  subscriptions_ = shell::findModel<imports::SubscriptionsModel>(this);
  if (subscriptions_)
    connect(subscriptions_.data(), &imports::SubscriptionsModel::changed, this, &ZaviraListPage::scheduleRebuild);
  // Latency results and the testing mark of the subscription cards.
  if (auto* tester = shell::findModel<MemberDelayTester>(this))
    connect(tester, &MemberDelayTester::changed, this, &ZaviraListPage::scheduleRebuild);
  // The group cards and member badges of the unfolded cards.
  if (auto* groups = shell::findModel<AutoGroupModel>(this))
    connect(groups, &AutoGroupModel::changed, this, &ZaviraListPage::scheduleRebuild);
  // The proxies model belongs to the controller and is not looked up in the scope, so it needs a
  // null check of its own.
  if (controller_ && controller_->proxies())
    connect(controller_->proxies().get(), &ZaviraProxiesModel::changed, this, &ZaviraListPage::scheduleRebuild);
  // The routing switch of the cards follows the hooks, the presets and the
  // active preset.
  if (auto* hooks = shell::findModel<routing::SubscriptionRoutingHooks>(this))
    connect(hooks, &routing::SubscriptionRoutingHooks::changed, this, &ZaviraListPage::scheduleRebuild);
  if (auto* presets = shell::findModel<shell::PresetsListModel>(this))
    connect(presets, &shell::PresetsListModel::changed, this, &ZaviraListPage::scheduleRebuild);
  if (auto* appState = shell::findModel<shell::AppStateModel>(this))
    connect(appState, &shell::AppStateModel::changed, this, &ZaviraListPage::scheduleRebuild);
  // The balancer group cards: members, results and the testing mark.
  balancers_ = shell::findModel<BalancerMembersModel>(this);
  if (balancers_) connect(balancers_.data(), &BalancerMembersModel::changed, this, &ZaviraListPage::scheduleRebuild);
}

// Every show rebuilds, which also picks up the router's current location; the page connects to no
// router signal itself.
void ZaviraListPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  bindModels();
  rebuild();
}

void ZaviraListPage::scheduleRebuild() {
  // While a rebuild is queued further requests are dropped. Ten signals in one turn of the event
  // loop lead to one rebuild, which reads the state as it is by then.
  if (rebuildQueued_) return;
  rebuildQueued_ = true;
  // The queued call runs after the signal's sender and the pressed widget's handler have returned,
  // so a refill cannot delete a card in the middle of its own callback. With the page as context
  // object, the call is dropped if the page is destroyed first.
  QMetaObject::invokeMethod(
      this, [this] { rebuild(); }, Qt::QueuedConnection);
}

void ZaviraListPage::setQuery(const QString& query) {
  query_ = query;
  // Written back only when it differs. If the field reports the new text through its callback, the
  // nested call finds the texts equal and the loop ends there.
  if (search_->editor()->text() != query) search_->editor()->setText(query);
  // Rebuilds directly instead of queuing, so the list follows each typed character.
  rebuild();
}

bool ZaviraListPage::loading() const { return body_->currentWidget() == loadingView_; }
bool ZaviraListPage::showsEmptyPanel() const { return body_->currentWidget() == emptyPanel_; }

void ZaviraListPage::openZavira(const std::string& id) {
  // The route only selects; a connect needs the connect control's press.
  if (shell::Router* router = shell::pageRouter(this))
    router->go(QStringLiteral("/zavira/") + QString::fromStdString(id));
}

void ZaviraListPage::rebuild() {
  using namespace list_item_keys;
  // Cleared before any state is read, so a change signalled during this pass queues another one.
  // After a direct call from setQuery or showEvent an already queued pass still runs; if nothing
  // changed, its shape is equal and the rows stay.
  rebuildQueued_ = false;
  const auto& catalogue = shell::localizedTexts(this);

  const std::vector<ZaviraEntry> none;
  const auto& entries = list_ ? list_->entries() : none;
  // Without a list model the page counts as loaded with no entries, so it does not show the
  // spinner for a model that is not there.
  const bool loaded = list_ ? list_->loaded() : true;
  if (!loaded) {
    body_->setCurrentWidget(loadingView_);
    keys_.clear();
    return;
  }
  // Must run before the keys are made: it drops balancer marks of tunnels that are gone, and
  // rowKey below reads those marks.
  entriesChanged(entries);
  const std::optional<std::string> active = controller_ ? controller_->activeZaviraId() : std::nullopt;
  // The visible subscriptions, also those without a saved entry; until the
  // subscription model is there, those the entries name.
  std::vector<std::string> subscriptions;
  if (subscriptions_)
    for (const auto& s : subscriptions_->visible()) subscriptions.push_back(s.id);
  else subscriptions = subscriptionsOfEntries(entries);
  const bool corporateAvailable = corporate_ && corporate_->corporateAvailable();
  const std::size_t corporateCount = corporate_ ? corporate_->connections().size() : 0;
  // Decided on the unfiltered counts, so a search without a match keeps the list view and gets a
  // notice there rather than the empty panel.
  if (!listHasContent(entries.size(), subscriptions.size(), corporateCount, corporateAvailable)) {
    body_->setCurrentWidget(emptyPanel_);
    keys_.clear();
    return;
  }

  shell::Router* router = shell::pageRouter(this);
  // Drops the query part of the location: "/zavira/a?x=1" becomes "/zavira/a". The highlight and
  // the corporate id are both read from this bare path.
  path_ = router != nullptr ? router->currentLocation().section(QLatin1Char('?'), 0, 0) : QString();
  // Takes the unfiltered entries, so typing a search does not move the highlight to another
  // tunnel.
  highlighted_ = highlightedZavira(entries, loaded, path_, active);
  openCorporate_ = corporate::corporateIdFromLocation(path_);
  const auto filtered = filterZaviraEntries(catalogue, entries, query_, active);
  const auto sections = zaviraListSections(filtered, subscriptions, active);
  const auto corporateShown = corporate_ ? corporate::corporateMatches(*corporate_, query_)
                                         : std::vector<corporate::CorporateConnection>{};

  // The order of the keys is the order on the page: corporate block, connected tunnel, other
  // standalone tunnels, subscription cards, then the notice.
  std::vector<std::string> keys;
  if (!corporateShown.empty()) keys.emplace_back(kCorporateNetworks);
  // A tunnel known to have balancer members gets a card key instead of a row key. When the scan
  // finds one, its key changes, and with it the shape, which brings the refill.
  const auto rowKey = [this](const ZaviraEntry& e) {
    const std::string& id = entryId(e);
    return balancerEntries_.contains(id) ? balancerKey(id) : zaviraKey(id);
  };
  if (sections.connected) {
    keys.emplace_back(kConnectedLabel);
    keys.push_back(rowKey(*sections.connected));
    keys.emplace_back(kConnectedGap);
  }
  if (!sections.available.empty()) {
    keys.emplace_back(kAvailableLabel);
    for (const auto& e : sections.available) keys.push_back(rowKey(e));
  }
  // Every visible subscription gets its key, also when the search leaves it no entry, so the
  // notice below can appear underneath cards.
  for (const auto& s : sections.subscriptions) keys.push_back(subscriptionKey(s.subscriptionId));
  if (filtered.empty() && corporateShown.empty() && !query_.isEmpty()) keys.emplace_back(kNothingMatches);

  // What the rows show; a model change that leaves it as it was (a stats
  // tick) keeps every built row.
  QStringList shape;
  // The keys come first, so a change of order, section or kind of row already makes a different
  // shape.
  for (const auto& k : keys) shape << QString::fromStdString(k);
  // Only the index of the phase is taken, not the data inside it: moving from connecting to
  // connected refills the list, while a change within one phase does not. A missing value is
  // written as "-" or -1 to keep its place.
  shape << QString::fromStdString(highlighted_.value_or("-")) << QString::fromStdString(active.value_or("-"))
        << QString::number(controller_ ? static_cast<int>(controller_->phase().index()) : -1)
        << QString::number(sections.available.size()) << query_ << path_;
  // Titles are compared as shown, so a rename refills the list even though the keys hold only ids.
  // A failure adds a mark after its own entry's title.
  for (const auto& e : filtered) {
    shape << zaviraEntryTitle(catalogue, e);
    if (list_ && list_->shownFailure(entryId(e))) shape << QStringLiteral("!");
  }
  // The block follows the controller itself; the pane refills it only for
  // another query or open page (both in the shape already).
  for (const auto& s : expandedSubscriptions_) shape << QString::fromStdString(s);
  addSubscriptionShape(shape);
  addBalancerShape(shape);
  // The control character keeps neighbouring values apart: without it "ab" and "c" would join to
  // the same text as "a" and "bc", and a real change could go unnoticed.
  const QString joined = shape.join(QChar(0x1f));

  body_->setCurrentWidget(pane_);
  // Set before the pane is filled, because buildItem finds its entries and the section count here.
  // They are updated even when the shape is equal, so a widget built later uses the latest data.
  shownEntries_ = filtered;
  availableCount_ = sections.available.size();
  // An equal shape leaves the pane alone, which keeps the built widgets and whatever state they
  // hold. Otherwise the new shape is stored and the whole key list is handed over.
  if (joined != shape_) {
    shape_ = joined;
    keys_ = std::move(keys);
    ++paneFills_;
    pane_->setTunnels(keys_);
  }
  if (options_.subscriptionFilter && !scrolledToFilter_) {
    // The filter selects and scrolls once; it never connects.
    scrolledToFilter_ = true;
    // Comes after the keys are set, so the pane knows the target. The early returns for the
    // loading and empty views come before this point and leave the scroll pending until the list
    // is shown.
    pane_->setTarget(subscriptionKey(options_.subscriptionFilter->toStdString()));
  }
}

// Called by the pane for one key. It returns a widget for every key, an empty one if the entry is
// no longer stored, so the pane never gets null from the page's own branches.
QWidget* ZaviraListPage::buildItem(const std::string& key, QWidget* parent) {
  using namespace list_item_keys;
  using zavira_list_page_detail::plainLabel;
  const auto& catalogue = shell::localizedTexts(this);
  const QString name = QString::fromStdString(key);
  if (key == kConnectedLabel) {
    // Without a controller the label is made for an idle phase, so it does not claim a connection.
    const ZaviraPhase phase = controller_ ? controller_->phase() : ZaviraPhase{PhaseIdle{}};
    return zavira_list_page_detail::sectionRow(name, connectedSectionLabel(catalogue, phase), 1, parent);
  }
  if (key == kAvailableLabel)
    return zavira_list_page_detail::sectionRow(name, texts::available(catalogue), availableCount_, parent);
  if (key == kConnectedGap) {
    auto* gap = new QWidget(parent);
    gap->setObjectName(name);
    return gap;
  }
  if (key == kNothingMatches) {
    auto* label = plainLabel(texts::nothingMatches(catalogue, query_), name);
    label->setParent(parent);
    label->setAlignment(Qt::AlignCenter);
    return label;
  }
  if (key.starts_with("zavira:")) {
    const std::string id = key.substr(7);
    const ZaviraEntry* entry = zavira_list_page_detail::entryByKey(shownEntries_, id);
    if (entry == nullptr) return new QWidget(parent);
    // An empty highlight equals no id, so no row is marked when a corporate page is open.
    const bool selected = highlighted_ == id;
    // The callback keeps a guarded pointer and a copy of the id; neither the entry pointer nor
    // this call's locals may be captured, since a tap comes long after the build.
    QPointer<ZaviraListPage> self(this);
    auto open = [self, id] {
      if (self) self->openZavira(id);
    };
    // A row builder in the options replaces the standard row completely, including the id property
    // set below.
    if (options_.buildRow) return options_.buildRow(*entry, selected, open, parent);
    auto* row = new ZaviraRow(*entry, ZaviraRow::Options{.selected = selected, .onTap = open}, parent);
    row->setProperty("zaviraId", QString::fromStdString(id));
    return row;
  }
  if (key.starts_with("balancer:")) {
    const ZaviraEntry* entry = zavira_list_page_detail::entryByKey(shownEntries_, key.substr(9));
    if (entry == nullptr) return new QWidget(parent);
    return buildBalancerCard(*entry, parent);
  }
  if (key == kCorporateNetworks) {
    auto* block = new corporate::CorporateNetworkList(parent);
    // The query and the open connection are passed in here once. Both are part of the shape, so a
    // change builds a new block with the new values.
    block->setInputs(query_, openCorporate_);
    return block;
  }
  // A subscription's card over a slot keyed by its subscription; the slot
  // takes the card's height.
  auto* slot = new QWidget(parent);
  slot->setObjectName(name);
  // Reached by elimination: every other kind of key has returned above, so the remaining text
  // after 13 characters is taken as the subscription id. A new kind of key must be handled before
  // this point.
  const std::string subscriptionId = key.substr(13);
  slot->setProperty("expanded", expandedSubscriptions_.contains(subscriptionId));
  auto* column = new QVBoxLayout(slot);
  column->setContentsMargins(0, 0, 0, 0);
  // Without a card, because the subscription is no longer visible or its model is absent, the slot
  // stays empty but still fills its place in the list.
  if (QWidget* card = buildSubscriptionCard(subscriptionId, slot)) column->addWidget(card);
  return slot;
}

namespace zavira_list_page_detail {

// Copies the matching entries in list order. A standalone entry has no subscription id, and an
// empty optional equals no string, so it is left out.
std::vector<ZaviraEntry> entriesOfSubscription(const std::vector<ZaviraEntry>& entries, const std::string& id) {
  std::vector<ZaviraEntry> out;
  for (const auto& e : entries)
    if (entrySubscriptionId(e) == id) out.push_back(e);
  return out;
}

// Empty when the model has no outcome for this subscription, so a card can tell that apart from a
// failed refresh.
std::optional<common::RefreshResult> refreshMarkOf(const imports::SubscriptionsModel& model, const std::string& id) {
  const auto outcome = model.lastOutcome(id);
  if (!outcome) return std::nullopt;
  return common::RefreshResult{
      .ok = outcome->succeeded, .finishedAt = outcome->at, .sequence = static_cast<std::uint64_t>(outcome->sequence)};
}

}  // namespace zavira_list_page_detail

// Adds what the subscription cards show to the shape. It mirrors buildSubscriptionCard: a value
// shown there but missing here would stay stale on the card until something else changed, and a
// value added here without being shown would cause needless refills.
void ZaviraListPage::addSubscriptionShape(QStringList& shape) const {
  namespace d = zavira_list_page_detail;
  if (!subscriptions_) return;
  auto* tester = shell::findModel<MemberDelayTester>(this);
  auto* groups = shell::findModel<AutoGroupModel>(this);
  const auto* routing = shell::findModel<SubscriptionRoutingSource>(this);
  const std::optional<std::string> active = controller_ ? controller_->activeZaviraId() : std::nullopt;
  // True only with a controller, which is what lets the proxies check further down dereference it
  // without another test.
  const bool connected = controller_ && std::holds_alternative<PhaseConnected>(controller_->phase());
  // The cards' latency test follows a running handle.
  if (!subscriptions_->visible().empty())
    shape << QString::number(controller_ && controller_->runningSession() != nullptr);
  // Missing values are written as -1 or "-" so that each field keeps its place and gaining or
  // losing one counts as a change.
  for (const auto& s : subscriptions_->visible()) {
    // What the header shows: the name, the info line, the quota, the menu
    // states, the refresh mark, the problem line.
    shape << QString::fromStdString(s.id) << QString::fromStdString(s.displayName) << QString::number(s.sendDeviceId)
          << QString::number(s.autoRefreshHours.value_or(-1)) << QString::number(s.skipped.size())
          << QString::number(subscriptions_->refreshing(s.id)) << QString::number(subscriptions_->isPending(s.id))
          << QString::fromStdString(s.webPageUrl.value_or("")) << QString::fromStdString(s.lastError.value_or("-"))
          << QString::fromStdString(s.providerMessage.value_or("-"))
          << QString::fromStdString(s.deviceLimitAnnounce.value_or("-"))
          << QString::number(s.lastFetchedAt ? s.lastFetchedAt->time_since_epoch().count() : -1);
    if (s.quota)
      shape << QString::number(s.quota->upload) << QString::number(s.quota->download) << QString::number(s.quota->total)
            << QString::number(s.quota->expireEpochSec.value_or(-1));
    else shape << QStringLiteral("no quota");
    // The address and port are included as well as the kind, so replacing one proxy by another of
    // the same kind still refills the card.
    for (const auto& t : s.telegramProxies)
      shape << QString::number(static_cast<int>(t.kind)) << QString::fromStdString(t.server) << QString::number(t.port);
    // The sequence tells two refreshes with the same result apart; with the success flag alone a
    // second successful refresh would look like no change.
    if (const auto mark = d::refreshMarkOf(*subscriptions_, s.id))
      shape << QString::number(mark->ok) << QString::number(mark->sequence);
    // The page's own busy mark counts beside the tester's below, because the card shows testing
    // when either is set.
    shape << QString::number(busySubscriptions_.contains(s.id));
    if (routing != nullptr && routing->state) {
      const auto state = routing->state(s);
      shape << (state ? QString::number(*state) : QStringLiteral("-"));
    }
    if (tester != nullptr) {
      shape << QString::number(tester->isTesting(s.id));
      // Each result adds three values: the server key, the delay with 0 for none, and whether
      // there was an error. The last one separates a failed test from a delay of 0.
      if (const auto results = tester->results(s.id))
        for (const auto& [key, delay] : *results)
          shape << QString::fromStdString(key) << QString::number(delay.delay_ms.value_or(0))
                << QString::number(delay.error.has_value());
    }
    // A folded card stops here, so ping, speed or delay updates that only the unfolded list shows
    // do not refill the page. Header values belong above this line.
    if (!expandedSubscriptions_.contains(s.id)) continue;
    // An unfolded card also shows the automatic groups and, while its own
    // group runs, the engine's delays.
    const auto entries = d::entriesOfSubscription(shownEntries_, s.id);
    // Covers the entries left by the search, the same ones the card gets, and of those only the
    // automatic groups.
    if (groups != nullptr)
      for (const auto& e : entries) {
        if (!isAutoEntry(e)) continue;
        shape << QString::number(groups->usableMemberCount(entryId(e)).value_or(-1));
        for (const AutoMemberRow& row : memberRows(*groups, e))
          shape << QString::fromStdString(row.name) << QString::number(static_cast<int>(row.state))
                << QString::number(row.pingMs.value_or(-1)) << QString::number(row.speedBps.value_or(-1));
        if (const auto last = groups->lastSwitchToCurrent(entryId(e)))
          shape << QString::number(last->at.time_since_epoch().count());
      }
    // Engine delays matter to the card that owns the connected tunnel; the other unfolded cards
    // ignore these frequent updates.
    if (connected && matchesItemKey(active, s.id) && controller_->proxies()) {
      const auto& proxies = *controller_->proxies();
      if (proxies.snapshot())
        for (const auto& g : proxies.snapshot()->groups)
          if (g.name == "PROXY") shape << QString::fromStdString(g.current);
      for (const auto& [proxy, ms] : proxies.delays())
        shape << QString::fromStdString(proxy) << QString::number(ms.value_or(-1));
    }
  }
}

// Gathers the values and callbacks for one card. Returns null without a subscription model or when
// the id is not among the visible ones, which the caller must check.
QWidget* ZaviraListPage::buildSubscriptionCard(const std::string& subscriptionId, QWidget* slot) {
  namespace d = zavira_list_page_detail;
  if (!subscriptions_) return nullptr;
  // Holds a copy of the record, so the card and its menu callbacks keep their own data if the
  // model changes its list later.
  std::optional<imports::Subscription> record;
  for (const auto& s : subscriptions_->visible())
    if (s.id == subscriptionId) record = s;
  if (!record) return nullptr;
  SubscriptionCardValues values;
  values.subscription = *record;
  values.expanded = expandedSubscriptions_.contains(subscriptionId);
  values.highlightedId = highlighted_;
  // A refresh that is waiting looks the same on the card as one under way.
  values.refreshing = subscriptions_->refreshing(subscriptionId) || subscriptions_->isPending(subscriptionId);
  values.lastRefresh = d::refreshMarkOf(*subscriptions_, subscriptionId);
  // Read when the card is built and left out of the shape on purpose of stability: including it
  // would make each new second a difference and refill the whole list.
  values.nowEpochSec = QDateTime::currentSecsSinceEpoch();
  const std::optional<std::string> active = controller_ ? controller_->activeZaviraId() : std::nullopt;
  values.activeId = active;
  values.connected = controller_ && std::holds_alternative<PhaseConnected>(controller_->phase());
  // A running handle: the connected tunnel's, else the corporate-only
  // runtime's.
  const bool runningHandle = (controller_ && controller_->runningSession() != nullptr) ||
                             (corporate_ && corporate_->runtimeSession().has_value());
  // Testing is offered with nothing active, with this subscription's own tunnel connected, or with
  // any running handle. For example, while a tunnel of another subscription is still connecting
  // and no session runs, all three are false.
  values.canTest = !active || (matchesItemKey(active, subscriptionId) && values.connected) || runningHandle;
  // The entries of the filtered list: a search narrows the card and its test.
  values.entries = d::entriesOfSubscription(shownEntries_, subscriptionId);
  auto* tester = shell::findModel<MemberDelayTester>(this);
  // Starts from the page's own mark, so a test shows as busy even when the tester model is absent
  // or does not report it yet.
  values.testing = busySubscriptions_.contains(subscriptionId);
  if (tester != nullptr) {
    values.testing = values.testing || tester->isTesting(subscriptionId);
    values.latencies = tester->results(subscriptionId);
  }
  // Left unset without a routing source or its function; the shape uses the same condition, so
  // both agree on when a choice exists.
  if (const auto* routing = shell::findModel<SubscriptionRoutingSource>(this); routing != nullptr && routing->state)
    values.routingChoice = routing->state(*record);
  values.groups = shell::findModel<AutoGroupModel>(this);
  values.proxies = controller_ ? controller_->proxies().get() : nullptr;
  values.list = list_.data();

  // The actions run on the page, which outlives the list's slots (the pane
  // refills them while a refresh or a dialog is under way).
  QPointer<ZaviraListPage> self(this);
  SubscriptionCardCallbacks callbacks;
  // These ids are the keys under which the card finds its menu actions, so they must match the
  // names used there and in runSubscriptionAction. Each callback owns its id and record, as the
  // loop variable is gone when it runs.
  for (const char* action : {"rename", "auto", "deviceId", "routing", "renew", "skipped", "delete", "refetch"}) {
    const std::string id = action;
    // The action context is made at the press rather than at the build, so it reflects the page at
    // that time.
    callbacks.menu[id] = [self, id, record = *record] {
      if (!self) return;
      runSubscriptionAction(self, id, record, subscriptionActionContextOf(self));
    };
  }
  // The name comes from outside and may hold line breaks; reduced to a single line it cannot
  // spread over several log lines.
  const QString logName = common::sanitizeSingleLine(QString::fromStdString(record->displayName));
  callbacks.toggleExpanded = [self, subscriptionId, logName] {
    if (!self) return;
    // erase returns how many ids it removed: 1 means the card was open and is now folded, 0 means
    // it was folded, so the id is inserted to open it.
    const bool expanding = !self->expandedSubscriptions_.erase(subscriptionId);
    if (expanding) self->expandedSubscriptions_.insert(subscriptionId);
    shell::uiTestLogLine(QStringLiteral("subscription card: ") +
                         (expanding ? QStringLiteral("expanded ") : QStringLiteral("collapsed ")) + logName);
    // The card that asked is replaced by the rebuild: never under its feet.
    self->scheduleRebuild();
  };
  callbacks.openTunnel = [self](const std::string& id) {
    if (self) self->openZavira(id);
  };
  callbacks.openTelegramProxy = [self, subscriptionId](std::int64_t index) {
    if (self) openTelegramProxy(self, subscriptionId, index, subscriptionActionContextOf(self));
  };
  callbacks.copyTelegramProxy = [self, subscriptionId](std::int64_t index) {
    if (self) copyTelegramProxyLink(self, subscriptionId, index, subscriptionActionContextOf(self));
  };
  callbacks.latencyShown = [self, subscriptionId](const std::string& serverId, const QString& title,
                                                  const QString& shown) {
    if (!self) return;
    // The last logged text is kept per subscription and server on the page, not on the card. A
    // rebuilt card that reports the same latency again therefore adds no second log line.
    QString& logged = self->loggedLatencies_[{subscriptionId, serverId}];
    if (logged == shown) return;
    logged = shown;
    shell::uiTestLogLine(QStringLiteral("subscription card: ") + common::sanitizeSingleLine(title) + QLatin1Char(' ') +
                         shown);
  };
  // The entries and the active id are copied when the card is built, so the test covers the
  // servers on that card even if the search changes meanwhile. The controller and models are
  // checked again at the press, since they may be gone by then.
  callbacks.testLatency = [self, subscriptionId, logName, entries = values.entries, activeId = active] {
    if (!self || !self->controller_) return;
    auto* groups = shell::findModel<AutoGroupModel>(self);
    auto* memberTester = shell::findModel<MemberDelayTester>(self);
    if (groups == nullptr || memberTester == nullptr) return;
    shell::uiTestLogLine(QStringLiteral("subscription card: testing ") + logName);
    std::optional<ZaviraEntry> activeServer;
    // Found only among this card's entries; if the active tunnel belongs elsewhere or the search
    // hides it, the test gets no active server.
    for (const auto& e : entries)
      if (activeId && entryId(e) == *activeId) activeServer = e;
    QPointer<corporate::CorporateController> corporate = self->corporate_;
    // The corporate handle is passed as a function, so the runtime is asked when a handle is
    // needed. The guarded pointer gives none if the controller has gone or has no session.
    GroupTestSources sources = groupTestSourcesOf(*self->controller_, *groups, memberTester,
                                                  [corporate]() -> std::optional<bridge::ZaviraHandle> {
                                                    if (!corporate) return std::nullopt;
                                                    const auto runtime = corporate->runtimeSession();
                                                    if (!runtime) return std::nullopt;
                                                    return runtime->handle();
                                                  });
    const auto& catalogue = shell::localizedTexts(self);
    // The busy mark lives on the page because the card may be replaced several times during a
    // test. Setting or clearing it queues a rebuild, and since the mark is in the shape, the new
    // card shows it. All page callbacks check that the page still exists.
    GroupTestPage page{.setBusy =
                           [self, subscriptionId](bool busy) {
                             if (!self) return;
                             if (busy) self->busySubscriptions_.insert(subscriptionId);
                             else self->busySubscriptions_.erase(subscriptionId);
                             self->scheduleRebuild();
                           },
                       .shown = [self] { return !self.isNull(); },
                       .notice = [](const QString& text) { showActionSnack(&shell::appScaffoldMessengerKey(), text); },
                       .texts = &catalogue};
    testSubscriptionServers(subscriptionId, entries, activeServer, std::move(sources), std::move(page));
  };
  return new SubscriptionCard(std::move(values), std::move(callbacks), slot);
}

namespace zavira_list_page_detail {

// The standalone engine tunnels, which may balance over members.
std::vector<std::string> standaloneClashIds(const std::vector<ZaviraEntry>& entries) {
  // Subscription entries are left out because their balancing is shown inside the subscription's
  // card, and WireGuard entries because only the Clash kind is scanned for members.
  std::vector<std::string> out;
  for (const auto& e : entries)
    if (!entrySubscriptionId(e) && std::holds_alternative<ClashZaviraEntry>(e)) out.push_back(entryId(e));
  return out;
}

std::vector<BalancerMember> balancerCardMembers(const std::vector<bridge::BalancerMember>& members) {
  std::vector<BalancerMember> out;
  out.reserve(members.size());
  for (const auto& m : members) {
    // Joins type and label with a middle dot: type "ss" and label "HK" give "ss · HK". With only
    // one of them present the dot is dropped, so "HK" stands alone.
    std::string subtitle = m.type;
    if (!m.label.empty()) subtitle += (subtitle.empty() ? "" : " \u00b7 ") + m.label;
    out.push_back({m.name, m.name, std::move(subtitle)});
  }
  return out;
}

// A test started from a card; its failure drops the results and is logged.
bridge::Future<void> runBalancerTest(QPointer<BalancerMembersModel> model, std::string id) {
  // The failure is carried out of the try block and logged at the end, so no exception leaves a
  // coroutine whose result the card's button ignores. The id is taken by value, which keeps it
  // alive in the coroutine while the card and its callback may already be gone.
  std::exception_ptr failure;
  try {
    // The model is checked again because the press may come after it was destroyed; that ends
    // quietly without a log line.
    if (!model) co_return;
    auto testing = model->testMembers(id);
    co_await testing;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure)
    shell::uiLog(QStringLiteral("balancer test failed: ") + QString::fromStdString(shell::errorText(failure)));
}

}  // namespace zavira_list_page_detail

// Decides whether the member scan has to run again. It compares ids and kinds of the standalone
// tunnels in order; names and subscription entries are ignored, so a rename starts no scan.
void ZaviraListPage::entriesChanged(const std::vector<ZaviraEntry>& entries) {
  std::string standalone;
  std::set<std::string> ids;
  for (const auto& e : entries) {
    if (entrySubscriptionId(e)) continue;
    ids.insert(entryId(e));
    // One line per tunnel: a WireGuard "home" followed by a Clash "cl" gives "home|w" and "cl|c".
    // The kind is included because a tunnel that changes it may gain or lose its members.
    standalone += entryId(e) + (std::holds_alternative<ClashZaviraEntry>(e) ? "|c\n" : "|w\n");
  }
  // Most rebuilds end here, which keeps frequent model signals from asking for every member list
  // again.
  if (standalone == lastStandalone_) return;
  lastStandalone_ = std::move(standalone);
  // Forgets tunnels that were deleted or moved out of the standalone ones, so a later entry with
  // the same id starts as a plain, folded row.
  std::erase_if(balancerEntries_, [&ids](const std::string& id) { return !ids.contains(id); });
  std::erase_if(expandedBalancerEntries_, [&ids](const std::string& id) { return !ids.contains(id); });
  // The scan is not awaited: the rebuild goes on with the balancer entries known so far, and the
  // scan queues another one if it finds more.
  scanBalancerEntries(zavira_list_page_detail::standaloneClashIds(entries));
}

// Asks for the members of one tunnel after another and marks those that have some. The ids are
// taken by value, because the caller's list is gone once the coroutine waits.
bridge::Future<void> ZaviraListPage::scanBalancerEntries(std::vector<std::string> ids) {
  // One scan runs at a time. A call during a scan only leaves a request; its ids are not kept,
  // since the repeat reads them afresh from the list.
  if (scanning_) {
    scanAgain_ = true;
    co_return;
  }
  // The page can be closed while a member list is awaited, so it is reached through this pointer
  // to learn whether it still exists.
  QPointer<ZaviraListPage> self(this);
  QPointer<BalancerMembersModel> model = balancers_;
  if (ids.empty() || !model) co_return;
  scanning_ = true;
  bool grew = false;
  try {
    for (const std::string& id : ids) {
      if (!model) break;
      auto listing = model->membersOf(id);
      const std::vector<bridge::BalancerMember> members = co_await listing;
      // Checked straight after the wait and before any field is touched; the next line would
      // otherwise write into a destroyed page.
      if (!self) break;
      // insert reports whether the id was new, so a tunnel that already has its card does not
      // cause another rebuild.
      if (!members.empty() && balancerEntries_.insert(id).second) grew = true;
    }
  } catch (...) {
    // A member list the core could not read ends the scan; the rest stay
    // plain rows until the next change of the list.
  }
  // The loop also ends by a break or an exception, so the page is checked once more before its
  // flags are written.
  if (!self) co_return;
  // Must be cleared before the repeat below, which would otherwise see a running scan, leave a new
  // request and return without scanning.
  scanning_ = false;
  if (grew) scheduleRebuild();
  if (scanAgain_) {
    // Cleared before the repeat starts, so a request made during that run is a new one and is
    // served in turn.
    scanAgain_ = false;
    const std::vector<ZaviraEntry> none;
    auto again = scanBalancerEntries(zavira_list_page_detail::standaloneClashIds(list_ ? list_->entries() : none));
    co_await again;
  }
}

// Adds what the balancer cards show, under the same rule as the subscription cards: whatever
// buildBalancerCard reads has to be represented here.
void ZaviraListPage::addBalancerShape(QStringList& shape) const {
  // With no balancer card on the page, none of these values can change a row.
  if (balancerEntries_.empty()) return;
  const std::optional<std::string> active = controller_ ? controller_->activeZaviraId() : std::nullopt;
  for (const std::string& id : balancerEntries_) {
    shape << QString::fromStdString(id) << QString::number(expandedBalancerEntries_.contains(id));
    if (balancers_) {
      shape << QString::number(balancers_->isTesting(id));
      // Uses only what the model has cached, so computing the shape starts no request; when
      // members arrive, its signal brings the next pass.
      if (const auto members = balancers_->cachedMembers(id))
        for (const auto& m : *members) shape << QString::fromStdString(m.name);
      if (const auto results = balancers_->resultsOf(id))
        for (const auto& [name, delay] : *results)
          shape << QString::fromStdString(name) << QString::number(delay.delay_ms.value_or(0))
                << QString::number(delay.error.has_value());
    }
  }
  // The connected card follows the engine's choice and delays.
  if (active && balancerEntries_.contains(*active) && controller_ && controller_->proxies()) {
    const auto& proxies = *controller_->proxies();
    if (proxies.snapshot())
      for (const auto& g : proxies.snapshot()->groups)
        if (g.name == "PROXY") shape << QString::fromStdString(g.current);
    for (const auto& [proxy, ms] : proxies.delays())
      shape << QString::fromStdString(proxy) << QString::number(ms.value_or(-1));
  }
  // The corporate runtime decides whether an inactive card offers its test, so its start or end
  // must refill the cards.
  shape << QString::number(corporate_ && (corporate_->runtimeSession().has_value() || corporate_->runtimeUp()));
}

// Builds the card of one standalone balancer tunnel. The active tunnel shows the engine's choice
// and delays; any other shows stored test results and may offer a new test.
QWidget* ZaviraListPage::buildBalancerCard(const ZaviraEntry& entry, QWidget* parent) {
  namespace d = zavira_list_page_detail;
  const std::string id = entryId(entry);
  BalancerGroupCardData data;
  data.title = entryDisplayName(entry);
  // Before any members are cached the card is built with an empty list and filled in by a later
  // rebuild.
  if (balancers_)
    if (const auto members = balancers_->cachedMembers(id)) data.members = d::balancerCardMembers(*members);
  data.expanded = expandedBalancerEntries_.contains(id);
  QPointer<ZaviraListPage> self(this);
  data.onExpand = [self, id] {
    if (!self) return;
    if (!self->expandedBalancerEntries_.erase(id)) self->expandedBalancerEntries_.insert(id);
    // The card that asked is replaced by the rebuild: never under its feet.
    self->scheduleRebuild();
  };
  data.onOpen = [self, id] {
    if (self) self->openZavira(id);
  };
  const std::optional<std::string> active = controller_ ? controller_->activeZaviraId() : std::nullopt;
  // Compares the active id alone, so a tunnel that is still connecting already takes this branch
  // and offers no test.
  if (active && *active == id) {
    // The running engine's live state; a test would race its own probes.
    if (controller_ && controller_->proxies()) {
      const auto& proxies = *controller_->proxies();
      if (proxies.snapshot())
        for (const auto& g : proxies.snapshot()->groups)
          if (g.name == "PROXY") data.selected = g.current;
      // Live delays carry no error, and a proxy without a measurement keeps an empty delay. They
      // are keyed by proxy name, as the members are.
      for (const auto& [proxy, ms] : proxies.delays()) data.delays[proxy] = LatencyResult{ms, std::nullopt, proxy};
    }
  } else {
    if (balancers_)
      if (const auto results = balancers_->resultsOf(id))
        for (const auto& [name, delay] : *results)
          data.delays[name] = LatencyResult{
              delay.delay_ms ? std::optional<std::int64_t>(*delay.delay_ms) : std::nullopt, delay.error, name};
    // Stricter than for the subscription cards: any active tunnel, connected or not, and any
    // corporate runtime, even one without a session, counts as a connection and leaves the test
    // callback unset.
    const bool nothingConnected = !active && !(corporate_ &&
                                               (corporate_->runtimeSession().has_value() || corporate_->runtimeUp()));
    if (nothingConnected && balancers_) {
      QPointer<BalancerMembersModel> model = balancers_;
      // Captures the model rather than the page, as the test's results belong to the model and
      // reach the page through its signal.
      data.onTest = [model, id] {
        if (!model) return;
        shell::uiTestLogLine(QStringLiteral("balancer card: testing ") + QString::fromStdString(id));
        d::runBalancerTest(model, id);
      };
    }
    data.testing = balancers_ && balancers_->isTesting(id);
  }
  auto* card = new BalancerGroupCard(std::move(data), parent);
  // The same property that plain rows carry, so a tunnel can be found by its id whether it is
  // drawn as a row or a card.
  card->setProperty("zaviraId", QString::fromStdString(id));
  return card;
}

}  // namespace vexo::app::tunnels::screens
