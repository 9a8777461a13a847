/*
 * Lays out the detail pane of one tunnel entry and keeps it in step with the models found in the
 * scope above the page. A model's change signal queues a single rebuild, which reads a
 * DetailInputs snapshot, asks detailSections for the slots and compares both with the last layout.
 * When nothing differs, the status card is updated in place; otherwise a new body is built section
 * by section and swapped in. The snapshot and slot list are stored before the sections are built,
 * because the section code reads them back. Nothing is built until the page sits below the entry
 * list or the controller, which may first be the case when it is shown.
 */
#include "app/tunnels/screens/zavira_detail_page.hpp"

#include "app/tunnels/screens/update_banner.hpp"

#include "app/diagnostics/cards/auto_group_events_card.hpp"
#include "app/diagnostics/cards/auto_group_servers_card.hpp"

#include "app/tunnels/screens/traffic_cards.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMetaObject>
#include <QPointer>
#include <QVBoxLayout>

#include "app/common/text_styles.hpp"
#include "app/corporate/corporate_controller.hpp"
#include "app/shell/app_state_model.hpp"
#include "app/shell/appearance_model.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/provider_scope.hpp"
#include "app/texts/active_connection_texts.hpp"
#include "app/tunnels/auto/auto_group_model.hpp"
#include "app/tunnels/control/active_zavira_controller.hpp"
#include "app/diagnostics/recovery/recovery_status_map.hpp"
#include "app/tunnels/screens/auto_group_views.hpp"
#include "app/tunnels/screens/detail_cards.hpp"
#include "app/tunnels/control/home_actions.hpp"
#include "app/tunnels/screens/proxy_groups_card.hpp"
#include "app/tunnels/screens/routing_preset_section.hpp"
#include "app/tunnels/screens/server_notices.hpp"
#include "app/tunnels/screens/stat_tiles.hpp"
#include "app/tunnels/screens/title_row_controls.hpp"
#include "app/tunnels/screens/zavira_card_model.hpp"
#include "app/tunnels/screens/zavira_connect_control.hpp"
#include "app/tunnels/screens/zavira_status_card.hpp"
#include "app/tunnels/store/zavira_list_model.hpp"

namespace vexo::app::tunnels::screens {

namespace detail_page_detail {

// Hands back a copy, so the result stays usable after the list changes. A missing list and an
// unknown id look the same to the caller: both give nullopt.
std::optional<ZaviraEntry> findEntry(const ZaviraListModel* list, const std::string& id) {
  if (list == nullptr) return std::nullopt;
  for (const ZaviraEntry& e : list->entries())
    if (entryId(e) == id) return e;
  return std::nullopt;
}

// QLabel guesses the format by default and would render text that looks like markup; the plain
// format shows names and values literally.
QLabel* plainLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  return label;
}

// The card model of the entry: the notice rules need the controller's
// verdict on the running tunnel and the server board's view of it.
ZaviraCardModel cardModel(QWidget* page, const ZaviraEntry& entry, const DetailInputs& in) {
  const texts::AppLocalizations& l = shell::localizedTexts(page);
  auto* controller = shell::findModel<ActiveZaviraController>(page);
  CardContext context;
  context.entry = entry;
  context.isActive = in.active;
  // The controller's phase belongs to the running tunnel, so an entry that is not active keeps the
  // default phase of the context.
  if (controller != nullptr && in.active) context.phase = controller->phase();
  if (auto* groups = shell::findModel<AutoGroupModel>(page); groups != nullptr && in.automatic) {
    context.hasAutoGroups = true;
    fillAutoCardContext(context, *groups);
  }
  // Automatic groups are excluded from both flags below. For a running entry, a subscription
  // server with a recovery problem sets subscriptionTrouble, while a connected lone server the
  // controller does not call healthy sets singleServerNotice, unless the trouble is missing
  // internet. The two cannot be set together, since fromSubscription decides between them.
  const bool ownServer = in.active && !in.automatic;
  context.subscriptionTrouble = ownServer && in.fromSubscription && in.serverProblem;
  // A lone server that carries nothing: the way out is another tunnel.
  if (controller != nullptr && ownServer && !in.fromSubscription && in.connected)
    context.singleServerNotice = controller->healthy() != true && controller->trouble() != ZaviraTrouble::noInternet;
  return buildZaviraCardModel(l, context, std::nullopt);
}

// Shared by the first build and the in-place refresh, so both feed the card the same way.
// Corporate names are gathered only while this tunnel is connected; otherwise the list stays
// empty.
ZaviraStatusCardInputs statusCardInputs(QWidget* page, const ZaviraCardModel& model, const DetailInputs& in) {
  std::vector<QString> corporate;
  if (in.connected) corporate = connectedCorporateNames(shell::findModel<corporate::CorporateController>(page));
  return statusCardInputsOf(model, shell::findModel<ActiveZaviraController>(page), std::move(corporate));
}

// A clock shared through the scope wins. A page outside a scope, or in one that shares no clock,
// gets the system clock, so the status card and the notices take their time from the same source.
std::shared_ptr<common::Clock> pageClock(const QWidget* page) {
  std::shared_ptr<common::Clock> clock;
  if (const shell::ProviderScope* scope = shell::scopeOf(page)) clock = scope->share<common::Clock>();
  return clock ? clock : common::systemClock();
}

// Dynamic property on the status card that remembers which notice it was last given, as the enum's
// integer value. refreshInPlace compares it with the new model to decide whether the bottom widget
// must be replaced.
constexpr const char* kCardNotice = "cardNotice";

// The notice under the card body, by the card model's choice; an automatic
// entry shows why its server was chosen and, with no live server left, the
// recovery notice (no operator page until subscriptions carry one).
QWidget* cardNotice(QWidget* page, const ZaviraEntry& entry, const ZaviraCardModel& model, QWidget* card) {
  // Two notices have a widget of their own and return here. The remaining cases leave the switch
  // and let makeAutoStatusNotices decide from the entry, the recovery sources and the last switch,
  // so the result depends on more than model.notice.
  switch (model.notice) {
    case CardNotice::serverProblem:
      return new ServerProblemNotice(entry, card);
    case CardNotice::pickAnotherServer:
      return new PickAnotherServerButton(entry, card);
    case CardNotice::none:
    case CardNotice::switchReason:
    case CardNotice::recovery:
      break;
  }
  // Stays empty without a group model; the notices are then made without a switch reason.
  std::optional<MemberSwitchEvent> lastSwitch;
  if (const auto* groups = shell::findModel<AutoGroupModel>(page))
    lastSwitch = groups->lastSwitchToCurrent(entryId(entry));
  return makeAutoStatusNotices(entry, recoverySourcesFromScope(page, {}, {}), lastSwitch, pageClock(page)->now(), card);
}

// Builds the card in the state that refreshInPlace later updates. The object name is the key
// findChild uses there, and the stored notice value must match the bottom widget set just before
// it; changing one without the other makes the refresh skip or repeat a replacement.
QWidget* statusCardSection(QWidget* page, const ZaviraEntry& entry, const DetailInputs& in, QWidget* parent) {
  const ZaviraCardModel model = cardModel(page, entry, in);
  auto* card = new ZaviraStatusCard(statusCardInputs(page, model, in), pageClock(page), parent);
  card->setObjectName(QStringLiteral("zavira-status-card"));
  // The connect control follows the controller and the app state itself.
  card->setLeading(new ZaviraConnectControl(entry));
  card->setBottom(cardNotice(page, entry, model, card));
  card->setProperty(kCardNotice, static_cast<int>(model.notice));
  return card;
}

// Holds a section with its gaps, shown exactly while the section is: a
// section that hides itself (a banner with nothing to say) leaves no gap.
class SectionGaps final : public QWidget {
 public:
  // The layout makes the section a child of this wrapper, so both are destroyed together. With
  // gaps of 8 and 12 the wrapper is 20 pixels taller than its section, and hiding the wrapper
  // removes those 20 pixels as well.
  SectionGaps(QWidget* section, int before, int after, QWidget* parent) : QWidget(parent), section_(section) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, before, 0, after);
    column->setSpacing(0);
    column->addWidget(section);
    section->installEventFilter(this);
    // Asks isHidden rather than isVisible: the body is not on screen yet during a build, so
    // isVisible would be false even for a section that wants to be seen.
    setVisible(!section->isHidden());
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // The ToParent events report the section's own show and hide calls, even below a hidden
    // ancestor. Plain Show and Hide events also arrive when an ancestor changes, so hiding this
    // wrapper would look like the section hiding itself.
    if (watched == section_ && (event->type() == QEvent::ShowToParent || event->type() == QEvent::HideToParent))
      setVisible(event->type() == QEvent::ShowToParent);
    return QWidget::eventFilter(watched, event);
  }

 private:
  // Used to recognise the watched object; ownership lies with the parent-child relation set up by
  // the layout.
  QWidget* section_;
};

}  // namespace detail_page_detail

// The lookups ask their models at each refresh of the rows.
RouteTargetContext activityRowContext(const ActiveZaviraController& controller, QWidget* scopeHost) {
  // The active facts are a snapshot taken now and stay unset unless the controller is in the
  // connected phase. The three lookups are different: they run later, from the rows, and hold
  // QPointers because a model may be destroyed before the card that calls them.
  RouteTargetContext context;
  ZaviraListModel* list = shell::findModel<ZaviraListModel>(scopeHost);
  if (const auto* connected = std::get_if<PhaseConnected>(&controller.phase())) {
    const ZaviraEntry& entry = connected->entry;
    context.active = ActiveEntryFacts{entryId(entry), isAutoEntry(entry), entrySubscriptionId(entry).has_value()};
  }
  context.savedTitle = [list = QPointer<ZaviraListModel>(list),
                        host = QPointer<QWidget>(scopeHost)](const std::string& id) -> std::optional<QString> {
    if (list == nullptr || host == nullptr) return std::nullopt;
    // The pointer is into the list model, so it is used up within this call and a finished title
    // is returned instead.
    const ZaviraEntry* entry = list->entryById(id);
    if (entry == nullptr) return std::nullopt;
    return zaviraEntryTitle(shell::localizedTexts(host), *entry);
  };
  // Without the group model the chain is shown as it is.
  if (auto* groups = shell::findModel<AutoGroupModel>(scopeHost)) {
    context.memberName = [groups = QPointer<AutoGroupModel>(groups)](const std::string& autoId,
                                                                     const std::string& outbound) {
      return groups ? groups->memberTitle(autoId, outbound) : std::string();
    };
  }
  if (auto* corporate = shell::findModel<corporate::CorporateController>(scopeHost)) {
    // Without a corporate controller the function is left unset. With one, an unknown profile id
    // or a controller destroyed since gives nullopt.
    context.corporateName = [corporate = QPointer<corporate::CorporateController>(corporate)](
                                const std::string& profileId) -> std::optional<QString> {
      const corporate::CorporateConnection* profile = corporate ? corporate->profileById(profileId) : nullptr;
      if (profile == nullptr) return std::nullopt;
      return QString::fromStdString(profile->name);
    };
  }
  return context;
}

// These strings end up in object names and in the "detailSection" property, so renaming one breaks
// whatever looks widgets up by it. They do not all mirror the enumerator: autoMemberList becomes
// "auto-servers" and autoEventLog "auto-events". Leaving out a default case lets compilers warn
// about an unhandled enumerator.
QString detailSectionName(DetailSection section) {
  switch (section) {
    case DetailSection::notFound:
      return QStringLiteral("not-found");
    case DetailSection::updateNotice:
      return QStringLiteral("update-notice");
    case DetailSection::multiProxyHint:
      return QStringLiteral("multi-proxy-hint");
    case DetailSection::autoGroupPanel:
      return QStringLiteral("auto-group-panel");
    case DetailSection::serverTroubleBanner:
      return QStringLiteral("server-trouble-banner");
    case DetailSection::statusCard:
      return QStringLiteral("status-card");
    case DetailSection::statsTiles:
      return QStringLiteral("stats-tiles");
    case DetailSection::autoUseTiles:
      return QStringLiteral("auto-use-tiles");
    case DetailSection::throughputCard:
      return QStringLiteral("throughput-card");
    case DetailSection::autoMemberList:
      return QStringLiteral("auto-servers");
    case DetailSection::autoEventLog:
      return QStringLiteral("auto-events");
    case DetailSection::proxyGroups:
      return QStringLiteral("proxy-groups");
    case DetailSection::connectionTest:
      return QStringLiteral("connection-test");
    case DetailSection::routingPreset:
      return QStringLiteral("routing-preset");
    case DetailSection::activityCard:
      return QStringLiteral("activity-card");
  }
  return {};
}

ZaviraDetailPage::ZaviraDetailPage(std::string entryId, QWidget* parent)
    : QScrollArea(parent), entryId_(std::move(entryId)) {
  setObjectName(kObjectName);
  setWidgetResizable(true);
  setFrameShape(QFrame::NoFrame);
  // Built away from the tree (a pane assembling its page), it waits until
  // it is shown below the models.
  watchModels();
  if (watching_) rebuild();
}

// Second chance for a page that was constructed outside the scope. If the list and the controller
// are still missing, watching_ stays false and the next show tries again; once it is true, later
// shows neither connect twice nor rebuild.
void ZaviraDetailPage::showEvent(QShowEvent* event) {
  QScrollArea::showEvent(event);
  if (!watching_) {
    watchModels();
    rebuild();
  }
}

void ZaviraDetailPage::watchModels() {
  auto* list = shell::findModel<ZaviraListModel>(this);
  auto* controller = shell::findModel<ActiveZaviraController>(this);
  // One of the two is enough to start. The other models are looked up once, right after this, and
  // a null one is skipped, so they need to be in the scope by the time this succeeds.
  if (list == nullptr && controller == nullptr) return;
  watching_ = true;
  // Generic over the model type because each class declares its own changed signal. Passing the
  // page as context drops the connections when the page is destroyed.
  const auto hook = [this](auto* model) {
    if (model != nullptr)
      QObject::connect(model, &std::remove_pointer_t<decltype(model)>::changed, this, [this] { scheduleRebuild(); });
  };
  hook(list);
  hook(controller);
  hook(shell::findModel<shell::AppStateModel>(this));
  hook(shell::findModel<shell::AppearanceModel>(this));
  hook(shell::findModel<AutoGroupModel>(this));
  hook(shell::findModel<diagnostics::RecoveryStatusMap>(this));
  hook(shell::findModel<corporate::CorporateController>(this));
}

void ZaviraDetailPage::scheduleRebuild() {
  // Several models notify within one turn: build once after all of them.
  if (queued_) return;
  // Three models that signal in the same turn find the flag set after the first, so one queued
  // call serves them all. That call is tied to the page and is discarded if the page is destroyed
  // first.
  queued_ = true;
  QMetaObject::invokeMethod(
      this,
      [this] {
        // Cleared before the rebuild, so a model that notifies while the rebuild runs can queue
        // another one instead of being lost.
        queued_ = false;
        rebuild();
      },
      Qt::QueuedConnection);
}

// Collects what the section choice depends on into one comparable value. Without the entry the
// defaults are returned with found false, and a missing model leaves its own fields at their
// defaults.
DetailInputs ZaviraDetailPage::readInputs() const {
  DetailInputs in;
  const std::optional<ZaviraEntry> entry = detail_page_detail::findEntry(shell::findModel<ZaviraListModel>(this),
                                                                         entryId_);
  if (!entry) return in;
  in.found = true;
  in.compact = common::useCompactLayout(this);
  in.clash = std::holds_alternative<ClashZaviraEntry>(*entry);
  in.automatic = isAutoEntry(*entry);
  in.fromSubscription = entrySubscriptionId(*entry).has_value();
  if (const auto* controller = shell::findModel<ActiveZaviraController>(this)) {
    const std::optional<std::string> active = controller->activeZaviraId();
    // The connection fields below are filled only for the active entry, so another tunnel being
    // connected does not make this page look connected.
    in.active = active && *active == entryId_;
    if (in.active) {
      if (const auto* connected = std::get_if<PhaseConnected>(&controller->phase())) {
        in.connected = true;
        in.hasStats = connected->stats.has_value();
      }
      in.engineKindKnown = engineKindFor(*controller, entryId_).has_value();
    }
  }
  if (const auto* board = shell::findModel<diagnostics::RecoveryStatusMap>(this)) {
    const ServerRecoveryState status = board->statusOf(entryId_);
    // Missing internet is not held against the server, so that state counts as no problem, just
    // like idle.
    in.serverProblem = status != ServerRecoveryState::idle && status != ServerRecoveryState::noInternet;
  }
  if (const auto* appearance = shell::findModel<shell::AppearanceModel>(this)) {
    in.showThroughput = appearance->showThroughput();
    in.showActivity = appearance->showActivity();
  }
  return in;
}

void ZaviraDetailPage::rebuild() {
  ++builds_;
  const DetailInputs next = readInputs();
  // Compared with the last layout just below. The in-place refresh comes last in that condition
  // because it changes the card, and may do so only once slots and inputs are known to be equal.
  // After one full build and four such refreshes, builds_ is 5 and layouts_ is 1.
  std::vector<DetailSectionSlot> sections = detailSections(next);
  // A stats tick changes no section: the status card follows in place, so
  // the connect button keeps its busy hold and nothing else is rebuilt.
  if (sections == shown_ && next == inputs_ && widget() != nullptr && refreshInPlace()) return;
  ++layouts_;
  // Must be stored before the loop: buildSection and the section builder read inputs_, and would
  // otherwise work from the previous state.
  inputs_ = next;
  shown_ = std::move(sections);
  // Created without a parent and not shown while it is filled; setWidget takes ownership at the
  // end.
  auto* body = new QWidget;
  body->setObjectName(QStringLiteral("zavira-detail-body"));
  auto* column = new QVBoxLayout(body);
  const int side = inputs_.compact ? kDetailCompactMargin : kDetailWideMargin;
  column->setContentsMargins(side, kDetailTopInset, side, kDetailBottomInset);
  column->setSpacing(0);
  for (const DetailSectionSlot& slot : shown_) {
    QWidget* w = buildSection(slot.section, body);
    if (slot.gapBefore > 0 || slot.gapAfter > 0)
      w = new detail_page_detail::SectionGaps(w, slot.gapBefore, slot.gapAfter, body);
    // The not-found label gets the stretch and fills the height, which centres its text
    // vertically. Other sections keep their natural height, and the trailing stretch added after
    // the loop pushes them to the top.
    column->addWidget(w, slot.section == DetailSection::notFound ? 1 : 0);
  }
  if (shown_.empty() || shown_.front().section != DetailSection::notFound) column->addStretch(1);
  // Has to follow the loop. The group cards reused by the new layout have by then been moved out
  // of the old body; a card the new layout does not list is deleted with it, which clears its
  // QPointer.
  setWidget(body);  // the old body goes with its sections
}

// Returning false sends rebuild on to a full layout. That happens when there is no status card,
// when the entry is gone and for automatic entries, whose pages are therefore laid out anew on
// each rebuild; this is why their two cards are carried over.
bool ZaviraDetailPage::refreshInPlace() {
  namespace dpd = detail_page_detail;
  auto* card = widget()->findChild<ZaviraStatusCard*>(QStringLiteral("zavira-status-card"));
  const auto entry = dpd::findEntry(shell::findModel<ZaviraListModel>(this), entryId_);
  if (card == nullptr || !entry || inputs_.automatic) return false;
  const ZaviraCardModel model = dpd::cardModel(this, *entry, inputs_);
  card->setInputs(dpd::statusCardInputs(this, model, inputs_));
  // A health verdict may bring or take away the card's notice.
  if (card->property(dpd::kCardNotice).toInt() != static_cast<int>(model.notice)) {
    // Replaced only when the kind of notice changes, so an unchanged notice keeps its widget and
    // whatever state it holds.
    card->setBottom(dpd::cardNotice(this, *entry, model, card));
    card->setProperty(dpd::kCardNotice, static_cast<int>(model.notice));
  }
  return true;
}

// Never returns null. After the not-found case, the builder from the scope is asked first and can
// replace a built-in section; the branches below run only while built is still null. If a needed
// model or the entry is missing, the section falls through to the hidden placeholder.
QWidget* ZaviraDetailPage::buildSection(DetailSection section, QWidget* parent) {
  const texts::AppLocalizations& l = shell::localizedTexts(this);
  if (section == DetailSection::notFound) {
    auto* label = detail_page_detail::plainLabel(texts::zaviraNotFound(l), parent);
    label->setObjectName(QStringLiteral("detail-not-found"));
    label->setAlignment(Qt::AlignCenter);
    return label;
  }
  QWidget* built = nullptr;
  if (const auto* builder = shell::findModel<DetailSectionBuilder>(this); builder != nullptr && *builder)
    built = (*builder)(section, DetailSectionContext{entryId_, inputs_}, parent);
  if (built == nullptr && section == DetailSection::updateNotice) built = new UpdateBanner(QMargins(), parent);
  if (built == nullptr && section == DetailSection::statusCard) {
    if (const auto entry = detail_page_detail::findEntry(shell::findModel<ZaviraListModel>(this), entryId_))
      built = detail_page_detail::statusCardSection(this, *entry, inputs_, parent);
  }
  if (built == nullptr && section == DetailSection::multiProxyHint) {
    if (const auto entry = detail_page_detail::findEntry(shell::findModel<ZaviraListModel>(this), entryId_))
      built = new MultiProxyHint(*entry, parent);
  }
  if (built == nullptr && section == DetailSection::serverTroubleBanner) {
    if (const auto entry = detail_page_detail::findEntry(shell::findModel<ZaviraListModel>(this), entryId_))
      built = new ServerTroubleBanner(*entry, parent);
  }
  if (built == nullptr && (section == DetailSection::throughputCard || section == DetailSection::activityCard)) {
    if (const auto* controller = shell::findModel<ActiveZaviraController>(this)) {
      if (section == DetailSection::throughputCard) {
        built = new ThroughputCard(controller->trafficHistory(), {}, parent);
      } else {
        auto* card = new ActivityCard(controller->connections(), std::nullopt, {}, parent);
        // The row context is set here, at build time; its lookups then query the models when the
        // rows ask.
        card->setRowContext(activityRowContext(*controller, this));
        built = card;
      }
    }
  }
  if (built == nullptr && section == DetailSection::statsTiles) {
    if (const auto* controller = shell::findModel<ActiveZaviraController>(this))
      built = new ZaviraStatsTiles(*controller, inputs_.clash, parent);
  }
  if (built == nullptr && section == DetailSection::routingPreset) built = new RoutingPresetSection(parent);
  if (built == nullptr && section == DetailSection::connectionTest) {
    // Listed only while this tunnel runs with a known engine kind.
    auto* controller = shell::findModel<ActiveZaviraController>(this);
    auto* test = shell::findModel<ConnectionTestModel>(this);
    // The card takes both models by reference, so one missing model means no card.
    if (controller != nullptr && test != nullptr) built = new ConnectionTestCard(*test, *controller, parent);
  }
  if (built == nullptr && section == DetailSection::autoGroupPanel) {
    if (const auto entry = detail_page_detail::findEntry(shell::findModel<ZaviraListModel>(this), entryId_))
      built = new AutoGroupCard(*entry, parent);
  }
  // The automatic group's cards find the group model themselves; a new
  // layout takes over the cards of the last one.
  const auto kept = [parent](QPointer<QWidget>& card, const auto& make) -> QWidget* {
    // Null on first use and again after a layout without this section let the card be deleted with
    // the old body. Otherwise the existing card moves to the new body, which saves it from the
    // deletion in setWidget.
    if (card == nullptr) card = make();
    card->setParent(parent);
    card->show();  // a new parent leaves it hidden
    return card;
  };
  if (built == nullptr && section == DetailSection::autoMemberList)
    built = kept(serversCard_, [&] { return new diagnostics::cards::AutoGroupServersCard(entryId_); });
  if (built == nullptr && section == DetailSection::autoEventLog)
    built = kept(eventsCard_,
                 [&] { return new diagnostics::cards::AutoGroupEventsCard(entryId_, common::systemClock(), false); });
  if (built == nullptr && section == DetailSection::proxyGroups) {
    // Only listed while an engine tunnel runs; the card follows the
    // controller's groups and delays itself.
    if (const auto* controller = shell::findModel<ActiveZaviraController>(this))
      built = new ProxyGroupsCard(*controller, parent);
  }
  if (built == nullptr && section == DetailSection::autoUseTiles) {
    const auto* groups = shell::findModel<AutoGroupModel>(this);
    // Stays empty if any link of the chain is missing: the group model, a member in use, the
    // group's memory or a measurement for that member. The tiles are still built, with the texts
    // autoUseTileTexts gives for an empty measurement.
    std::optional<MemberMeasurement> measured;
    if (groups != nullptr) {
      const std::optional<std::string> member = memberInUse(groups->runningMemberOf(entryId_));
      const AutoGroupMemory* memory = groups->memory(entryId_);
      if (member && memory != nullptr) {
        const auto it = memory->measured.find(*member);
        if (it != memory->measured.end()) measured = it->second;
      }
    }
    const AutoUseTileTexts t = autoUseTileTexts(l, measured);
    built = new QWidget(parent);
    auto* row = new QHBoxLayout(built);
    row->setContentsMargins(0, 8, 0, 0);
    const common::TextStyle figures = common::monoTextStyle(13);
    // Builds the tiles "auto-tile-ping" and "auto-tile-speed" from one body. Both value labels are
    // named "auto-tile-value", so a lookup has to go through the tile first.
    for (const auto& [name, caption, value] : {std::tuple{QStringLiteral("ping"), texts::ping(l), t.ping},
                                               std::tuple{QStringLiteral("speed"), texts::speed(l), t.speed}}) {
      auto* tile = new QWidget(built);
      tile->setObjectName(QStringLiteral("auto-tile-") + name);
      auto* stack = new QVBoxLayout(tile);
      stack->addWidget(detail_page_detail::plainLabel(caption, tile));
      auto* figure = detail_page_detail::plainLabel(value, tile);
      figure->setObjectName(QStringLiteral("auto-tile-value"));
      // The text style needs a DPI to make a font; 96 stands in when the label reports none.
      figure->setFont(figures.font(figure->font(), figure->logicalDpiY() > 0 ? figure->logicalDpiY() : 96.0));
      stack->addWidget(figure);
      row->addWidget(tile, 1);
    }
  }
  if (built == nullptr) {
    // A slot another screen fills; empty (and without its gaps) until it does.
    built = new QWidget(parent);
    built->setFixedHeight(0);
    // Hidden explicitly, so that isHidden is true when SectionGaps wraps the slot and the gaps
    // disappear along with it.
    built->setVisible(false);
  }
  built->setProperty("detailSection", detailSectionName(section));
  // A name the widget already has is kept. The status card relies on this, since refreshInPlace
  // finds it as "zavira-status-card"; an unnamed placeholder for the throughput card becomes
  // "detail-throughput-card".
  if (built->objectName().isEmpty()) built->setObjectName(QStringLiteral("detail-") + detailSectionName(section));
  return built;
}

}  // namespace vexo::app::tunnels::screens
