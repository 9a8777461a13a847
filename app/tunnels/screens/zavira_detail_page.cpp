#include "app/tunnels/screens/zavira_detail_page.hpp"

#include "app/tunnels/screens/traffic_cards.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QMetaObject>
#include <QPointer>
#include <QVBoxLayout>

#include "app/common/text_styles.hpp"
#include "app/shell/app_state_model.hpp"
#include "app/shell/appearance_model.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/provider_scope.hpp"
#include "app/texts/active_connection_texts.hpp"
#include "app/tunnels/auto/auto_group_model.hpp"
#include "app/tunnels/control/active_zavira_controller.hpp"
#include "app/tunnels/control/server_status_board.hpp"
#include "app/tunnels/screens/auto_group_views.hpp"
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

std::optional<ZaviraEntry> findEntry(const ZaviraListModel* list, const std::string& id) {
  if (list == nullptr) return std::nullopt;
  for (const ZaviraEntry& e : list->entries())
    if (entryId(e) == id) return e;
  return std::nullopt;
}

QLabel* plainLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  return label;
}

// The card model of the entry shown as the status card, with the connect
// button at its left.
ZaviraStatusCardInputs statusCardInputs(QWidget* page, const ZaviraEntry& entry, const DetailInputs& in) {
  const texts::AppLocalizations& l = shell::localizedTexts(page);
  auto* controller = shell::findModel<ActiveZaviraController>(page);
  CardContext context;
  context.entry = entry;
  context.isActive = in.active;
  if (controller != nullptr && in.active) context.phase = controller->phase();
  if (auto* groups = shell::findModel<AutoGroupModel>(page); groups != nullptr && in.automatic) {
    context.hasAutoGroups = true;
    fillAutoCardContext(context, *groups);
  }
  const ZaviraCardModel model = buildZaviraCardModel(l, context, std::nullopt);
  ZaviraStatusCardInputs inputs;
  inputs.phase = context.phase;
  inputs.subtitle = model.cardLine;
  inputs.subtitleMaxLines = model.cardLineMaxLines;
  inputs.showHandshake = !in.automatic;
  inputs.chipTexts = model.chipTexts;
  inputs.globeChip = model.locationText;
  if (model.mtu) inputs.mtu = QString::number(*model.mtu);
  return inputs;
}

QWidget* statusCardSection(QWidget* page, const ZaviraEntry& entry, const DetailInputs& in, QWidget* parent) {
  ZaviraStatusCardInputs inputs = statusCardInputs(page, entry, in);
  std::shared_ptr<common::Clock> clock;
  if (const shell::ProviderScope* scope = shell::scopeOf(page)) clock = scope->share<common::Clock>();
  if (!clock) clock = common::systemClock();
  auto* card = new ZaviraStatusCard(std::move(inputs), clock, parent);
  card->setObjectName(QStringLiteral("zavira-status-card"));
  // The connect control follows the controller and the app state itself.
  card->setLeading(new ZaviraConnectControl(entry));
  // An automatic entry shows why its server was chosen and, with no live
  // server left, the recovery notice (no operator page until subscriptions
  // carry one).
  std::optional<MemberSwitchEvent> lastSwitch;
  if (const auto* groups = shell::findModel<AutoGroupModel>(page)) lastSwitch = groups->lastSwitchToCurrent(entryId(entry));
  if (QWidget* notices = makeAutoStatusNotices(entry, recoverySourcesFromScope(page, {}, {}), lastSwitch,
                                               clock->now(), card))
    card->setBottom(notices);
  else if (in.serverProblem && in.active && !in.automatic && in.fromSubscription)
    // What the server recovery found out, with its ways out.
    card->setBottom(new ServerProblemNotice(entry, card));
  return card;
}

// What the activity rows know of the entry running now and of the saved
// entries; the list is asked at each refresh, and gone it answers nothing.
screens::RouteTargetContext activityRowContext(const ActiveZaviraController& controller, ZaviraListModel* list,
                                               QWidget* card) {
  screens::RouteTargetContext context;
  if (const auto* connected = std::get_if<PhaseConnected>(&controller.phase())) {
    const ZaviraEntry& entry = connected->entry;
    context.active = screens::ActiveEntryFacts{entryId(entry), isAutoEntry(entry), entrySubscriptionId(entry).has_value()};
  }
  context.savedTitle = [list = QPointer<ZaviraListModel>(list),
                        card = QPointer<QWidget>(card)](const std::string& id) -> std::optional<QString> {
    if (list == nullptr || card == nullptr) return std::nullopt;
    const ZaviraEntry* entry = list->entryById(id);
    if (entry == nullptr) return std::nullopt;
    return zaviraEntryTitle(shell::localizedTexts(card), *entry);
  };
  return context;
}

}  // namespace detail_page_detail

QString detailSectionName(DetailSection section) {
  switch (section) {
    case DetailSection::notFound: return QStringLiteral("not-found");
    case DetailSection::updateNotice: return QStringLiteral("update-notice");
    case DetailSection::multiProxyHint: return QStringLiteral("multi-proxy-hint");
    case DetailSection::autoGroupPanel: return QStringLiteral("auto-group-panel");
    case DetailSection::serverTroubleBanner: return QStringLiteral("server-trouble-banner");
    case DetailSection::statusCard: return QStringLiteral("status-card");
    case DetailSection::statsTiles: return QStringLiteral("stats-tiles");
    case DetailSection::autoUseTiles: return QStringLiteral("auto-use-tiles");
    case DetailSection::throughputCard: return QStringLiteral("throughput-card");
    case DetailSection::autoMemberList: return QStringLiteral("auto-servers");
    case DetailSection::autoEventLog: return QStringLiteral("auto-events");
    case DetailSection::proxyGroups: return QStringLiteral("proxy-groups");
    case DetailSection::connectionTest: return QStringLiteral("connection-test");
    case DetailSection::routingPreset: return QStringLiteral("routing-preset");
    case DetailSection::activityCard: return QStringLiteral("activity-card");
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
  if (list == nullptr && controller == nullptr) return;
  watching_ = true;
  const auto hook = [this](auto* model) {
    if (model != nullptr) QObject::connect(model, &std::remove_pointer_t<decltype(model)>::changed, this, [this] {
        scheduleRebuild();
      });
  };
  hook(list);
  hook(controller);
  hook(shell::findModel<shell::AppStateModel>(this));
  hook(shell::findModel<shell::AppearanceModel>(this));
  hook(shell::findModel<AutoGroupModel>(this));
  hook(shell::findModel<ServerStatusBoard>(this));
}

void ZaviraDetailPage::scheduleRebuild() {
  // Several models notify within one turn: build once after all of them.
  if (queued_) return;
  queued_ = true;
  QMetaObject::invokeMethod(
      this,
      [this] {
        queued_ = false;
        rebuild();
      },
      Qt::QueuedConnection);
}

DetailInputs ZaviraDetailPage::readInputs() const {
  DetailInputs in;
  const std::optional<ZaviraEntry> entry =
      detail_page_detail::findEntry(shell::findModel<ZaviraListModel>(this), entryId_);
  if (!entry) return in;
  in.found = true;
  in.compact = common::useCompactLayout(this);
  in.clash = std::holds_alternative<ClashZaviraEntry>(*entry);
  in.automatic = isAutoEntry(*entry);
  in.fromSubscription = entrySubscriptionId(*entry).has_value();
  if (const auto* controller = shell::findModel<ActiveZaviraController>(this)) {
    const std::optional<std::string> active = controller->activeZaviraId();
    in.active = active && *active == entryId_;
    if (in.active) {
      if (const auto* connected = std::get_if<PhaseConnected>(&controller->phase())) {
        in.connected = true;
        in.hasStats = connected->stats.has_value();
      }
      in.engineKindKnown = engineKindFor(*controller, entryId_).has_value();
    }
  }
  if (const auto* board = shell::findModel<ServerStatusBoard>(this)) {
    const ServerRecoveryState status = board->status(entryId_);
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
  std::vector<DetailSectionSlot> sections = detailSections(next);
  // A stats tick changes no section: the status card follows in place, so
  // the connect button keeps its busy hold and nothing else is rebuilt.
  if (sections == shown_ && next == inputs_ && widget() != nullptr && refreshInPlace()) return;
  ++layouts_;
  inputs_ = next;
  shown_ = std::move(sections);
  auto* body = new QWidget;
  body->setObjectName(QStringLiteral("zavira-detail-body"));
  auto* column = new QVBoxLayout(body);
  const int side = inputs_.compact ? kDetailCompactMargin : kDetailWideMargin;
  column->setContentsMargins(side, kDetailTopInset, side, kDetailBottomInset);
  column->setSpacing(0);
  for (const DetailSectionSlot& slot : shown_) {
    if (slot.gapBefore > 0) column->addSpacing(slot.gapBefore);
    QWidget* w = buildSection(slot.section, body);
    if (w != nullptr) column->addWidget(w, slot.section == DetailSection::notFound ? 1 : 0);
    if (slot.gapAfter > 0) column->addSpacing(slot.gapAfter);
  }
  if (shown_.empty() || shown_.front().section != DetailSection::notFound) column->addStretch(1);
  setWidget(body);  // the old body goes with its sections
}

bool ZaviraDetailPage::refreshInPlace() {
  auto* card = widget()->findChild<ZaviraStatusCard*>(QStringLiteral("zavira-status-card"));
  const auto entry = detail_page_detail::findEntry(shell::findModel<ZaviraListModel>(this), entryId_);
  if (card == nullptr || !entry || inputs_.automatic) return false;
  card->setInputs(detail_page_detail::statusCardInputs(this, *entry, inputs_));
  return true;
}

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
  if (built == nullptr && section == DetailSection::statusCard) {
    if (const auto entry = detail_page_detail::findEntry(shell::findModel<ZaviraListModel>(this), entryId_))
      built = detail_page_detail::statusCardSection(this, *entry, inputs_, parent);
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
        card->setRowContext(
            detail_page_detail::activityRowContext(*controller, shell::findModel<ZaviraListModel>(this), card));
        built = card;
      }
    }
  }
  if (built == nullptr && section == DetailSection::statsTiles) {
    if (const auto* controller = shell::findModel<ActiveZaviraController>(this))
      built = new ZaviraStatsTiles(*controller, inputs_.clash, parent);
  }
  if (built == nullptr && section == DetailSection::routingPreset) built = new RoutingPresetSection(parent);
  if (built == nullptr && section == DetailSection::proxyGroups) {
    // Only listed while an engine tunnel runs; the card follows the
    // controller's groups and delays itself.
    if (const auto* controller = shell::findModel<ActiveZaviraController>(this))
      built = new ProxyGroupsCard(*controller, parent);
  }
  if (built == nullptr && section == DetailSection::autoUseTiles) {
    const auto* groups = shell::findModel<AutoGroupModel>(this);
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
    for (const auto& [name, caption, value] :
         {std::tuple{QStringLiteral("ping"), texts::ping(l), t.ping},
          std::tuple{QStringLiteral("speed"), texts::speed(l), t.speed}}) {
      auto* tile = new QWidget(built);
      tile->setObjectName(QStringLiteral("auto-tile-") + name);
      auto* stack = new QVBoxLayout(tile);
      stack->addWidget(detail_page_detail::plainLabel(caption, tile));
      auto* figure = detail_page_detail::plainLabel(value, tile);
      figure->setObjectName(QStringLiteral("auto-tile-value"));
      figure->setFont(figures.font(figure->font(), figure->logicalDpiY() > 0 ? figure->logicalDpiY() : 96.0));
      stack->addWidget(figure);
      row->addWidget(tile, 1);
    }
  }
  if (built == nullptr) {
    // A slot another screen fills; empty until it does.
    built = new QWidget(parent);
    built->setFixedHeight(0);
  }
  built->setProperty("detailSection", detailSectionName(section));
  if (built->objectName().isEmpty()) built->setObjectName(QStringLiteral("detail-") + detailSectionName(section));
  return built;
}

}  // namespace vexo::app::tunnels::screens
