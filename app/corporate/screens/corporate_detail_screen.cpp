/*
 * Shows one corporate connection and keeps the page in step with the models found in the widget
 * tree. The page looks the id up and swaps between the connection's screen and a not-found label,
 * while the screen fills one column from top to bottom. Model changes are gathered into one queued
 * rebuild, which works out the parts to show, updates the live part in place and then places
 * routes, notice and activity in that order. The remembered values of those sections decide
 * whether a widget is replaced or left alone. Models are looked up through the parent chain, so a
 * widget made outside the tree binds on its first show.
 */
#include "app/corporate/screens/corporate_detail_screen.hpp"

#include <QLabel>
#include <QMetaObject>
#include <QToolButton>
#include <QVBoxLayout>

#include <utility>

#include "app/common/text_styles.hpp"
#include "app/corporate/corporate_actions.hpp"
#include "app/corporate/corporate_controller.hpp"
#include "app/corporate/corporate_routes_section.hpp"
#include "app/corporate/dialog_sign_in_presenter.hpp"
#include "app/corporate/screens/corporate_live_part.hpp"
#include "app/shell/app_state_model.hpp"
#include "app/shell/appearance_model.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/provider_scope.hpp"
#include "app/shell/router.hpp"
#include "app/shell/shell_pages.hpp"
#include "app/texts/active_connection_texts.hpp"
#include "app/texts/connections_texts.hpp"
#include "app/tunnels/control/active_zavira_controller.hpp"
#include "app/tunnels/screens/detail_sections.hpp"
#include "app/tunnels/screens/traffic_cards.hpp"
#include "app/tunnels/screens/zavira_detail_page.hpp"

namespace vexo::app::corporate::screens {

namespace corporate_detail_screen_detail {

// The tree's clock when the page is made in the tree (tests drive it).
std::shared_ptr<common::Clock> clockOf(const QWidget* widget) {
  // Either step can come back empty, a widget without a scope or a scope without a clock, and both
  // end in the system clock.
  const shell::ProviderScope* scope = shell::scopeOf(widget);
  std::shared_ptr<common::Clock> clock = scope != nullptr ? scope->share<common::Clock>() : nullptr;
  return clock ? clock : common::systemClock();
}

// Takes `old` out of the column (at once: its names are reused) and puts
// `next` in its place, or at `index` when there was none.
void replaceIn(QVBoxLayout* column, QWidget*& slot, QWidget* next, int index) {
  // The old widget's position overrides the passed index, so a replacement stays where it was. It
  // has to be read before the parent is cleared, since that takes the widget out of the layout.
  // Deletion waits for the event loop, so calls still running in the old widget can finish.
  if (slot != nullptr) {
    index = column->indexOf(slot);
    slot->setParent(nullptr);
    slot->deleteLater();
    slot = nullptr;
  }
  // A null `next` just empties the slot, which is how a section disappears.
  if (next == nullptr) return;
  column->insertWidget(index, next);
  slot = next;
  // Qt leaves a child hidden when it is added to a parent that is already visible, so it is shown
  // explicitly.
  next->show();
}

}  // namespace corporate_detail_screen_detail

// ---- CorporateDetailScreen ----

CorporateDetailScreen::CorporateDetailScreen(std::string id, QWidget* parent)
    : QScrollArea(parent), id_(std::move(id)) {
  setObjectName(QStringLiteral("corporate-detail-") + QString::fromStdString(id_));
  setWidgetResizable(true);
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  body_ = new QWidget;
  body_->setObjectName(QStringLiteral("corporate-detail-body"));
  column_ = new QVBoxLayout(body_);
  column_->setSpacing(tunnels::screens::kDetailSectionGap);
  // The stretch takes the spare height and keeps the sections at the top. It must stay the last
  // item, because placeActivity() counts back from the end.
  column_->addStretch(1);
  setWidget(body_);
  // With a parent already in the tree this binds and builds at once. Otherwise both calls return
  // early and showEvent() does the work later.
  bindModels();
  rebuild();
}

// Takes effect once, on the first call that finds a scope; later calls return, so no signal is
// connected twice. A model the scope lacks stays null, and the code below has a default for it.
void CorporateDetailScreen::bindModels() {
  if (bound_ || shell::scopeOf(this) == nullptr) return;
  bound_ = true;
  corporate_ = shell::findModel<CorporateController>(this);
  appState_ = shell::findModel<shell::AppStateModel>(this);
  tunnel_ = shell::findModel<tunnels::ActiveZaviraController>(this);
  appearance_ = shell::findModel<shell::AppearanceModel>(this);
  clock_ = corporate_detail_screen_detail::clockOf(this);
  if (corporate_) connect(corporate_.data(), &CorporateController::changed, this, [this] { scheduleRebuild(); });
  if (appState_) connect(appState_.data(), &shell::AppStateModel::changed, this, [this] { scheduleRebuild(); });
  if (tunnel_) connect(tunnel_.data(), &tunnels::ActiveZaviraController::changed, this, [this] { scheduleRebuild(); });
  if (appearance_) connect(appearance_.data(), &shell::AppearanceModel::changed, this, [this] { scheduleRebuild(); });
}

// Several changes in one loop turn cost one rebuild: the first sets the flag and queues the call,
// the others return here. With `this` as context, Qt drops the queued call if the screen is
// destroyed first.
void CorporateDetailScreen::scheduleRebuild() {
  if (rebuildQueued_) return;
  rebuildQueued_ = true;
  QMetaObject::invokeMethod(
      this,
      [this] {
        // Cleared before rebuilding, so that a change raised during the rebuild queues another one
        // instead of being lost.
        rebuildQueued_ = false;
        rebuild();
      },
      Qt::QueuedConnection);
}

void CorporateDetailScreen::showEvent(QShowEvent* event) {
  QScrollArea::showEvent(event);
  // The rebuild is needed only on the show that achieves the binding; afterwards the change
  // signals keep the content current.
  const bool wasBound = bound_;
  bindModels();
  if (!wasBound && bound_) rebuild();
}

// Compares the layout the live part was last given with the one that fits now, so dragging the
// window within one layout causes no rebuild. Before the first successful build there is no live
// part and nothing to compare.
void CorporateDetailScreen::resizeEvent(QResizeEvent* event) {
  QScrollArea::resizeEvent(event);
  // The compact layout changes the card's sizes and the margins.
  if (live_ != nullptr && live_->inputs().compact != common::useCompactLayout(this)) scheduleRebuild();
}

void CorporateDetailScreen::rebuild() {
  if (!corporate_) return;
  const CorporateConnection* found = corporate_->profileById(id_);
  if (found == nullptr) return;  // the page shows "Zavira not found"
  // Copied, because the pointer leads into the controller's own data and the steps below should
  // not depend on it staying put.
  const CorporateConnection connection = *found;
  const bridge::CorpState state = corporate_->stateOf(id_);
  const bool compact = common::useCompactLayout(this);
  const int side = compact ? tunnels::screens::kDetailCompactMargin : tunnels::screens::kDetailWideMargin;
  column_->setContentsMargins(side, tunnels::screens::kDetailTopInset, side, tunnels::screens::kDetailBottomInset);
  const bool mainConnected = tunnel_ && std::holds_alternative<tunnels::PhaseConnected>(tunnel_->phase());
  // The one decision about which sections exist; the place functions below read parts_, so it must
  // be set before them. A missing appearance model counts as activity shown, and a missing tunnel
  // is passed on as such.
  parts_ = corpDetailParts(connection, state, mainConnected, appearance_ ? appearance_->showActivity() : true,
                           tunnel_ != nullptr);

  // mainConnected receives the decision about the note from parts_, not the raw tunnel phase
  // computed above.
  CorporateLiveInputs live{.connection = connection,
                           .state = state,
                           .tunEnabled = appState_ ? appState_->tunEnabled : true,
                           .switchedOn = corporate_->isSwitchedOn(id_),
                           .mainConnected = parts_.regularVpnNote,
                           .compact = compact};
  // The live part is created once and then fed new inputs, so the widget and its callbacks survive
  // every later rebuild.
  if (live_ == nullptr) {
    CorporateHeaderActions actions;
    actions.power = [this](CorpSwitchAction action) { power(action); };
    actions.settings = [this] { openSettings(); };
    actions.release = [this] { power(CorpSwitchAction::switchOff); };
    actions.trust = [this](const std::string& pin) { trust(pin); };
    // The reader holds a guarded pointer: once the controller is gone it returns no figures
    // instead of reaching into a dead object.
    QPointer<CorporateController> controller = corporate_;
    live_ = new CorporateLivePart(
        std::move(live),
        [controller](const std::string& id) {
          return controller ? controller->corpStats(id) : std::optional<bridge::CorpStats>{};
        },
        std::move(actions), clock_ ? clock_ : common::systemClock(), body_);
    column_->insertWidget(0, live_);
  } else {
    live_->setInputs(std::move(live));
  }
  // The order matters: the notice is positioned after the routes widget if there is one, so
  // routes_ must be settled first.
  placeRoutes(connection, state);
  placeFullNotice(state);
  placeActivity();
}

void CorporateDetailScreen::placeRoutes(const CorporateConnection& connection, const bridge::CorpState& state) {
  const bridge::CorpConnectedInfo* session = corpSession(state);
  // Empty means no section at all, which differs from a section with no groups. The flag is false
  // without a session.
  std::optional<std::pair<std::vector<CorpRouteGroup>, bool>> shown;
  if (parts_.routes)
    shown.emplace(corpRouteGroups(shell::localizedTexts(this), connection, session), session && session->ipv6_ignored);
  // Rebuilt only when what it lists changes: its view and expanded lists
  // survive the controller's other changes.
  if (shown == routesShown_) return;
  routesShown_ = shown;
  QWidget* next = nullptr;
  if (shown) {
    CorporateRoutesSection::Inputs in;
    in.groups = shown->first;
    in.ipv6Ignored = shown->second;
    in.onAdd = [this] { openSettings(); };
    in.profileId = QString::fromStdString(id_);
    in.clock = clock_ ? clock_ : common::systemClock();
    next = new CorporateRoutesSection(std::move(in), body_);
  }
  // The index counts only when there was no section before; it is then the place right below the
  // live part.
  corporate_detail_screen_detail::replaceIn(column_, routes_, next, column_->indexOf(live_) + 1);
}

// Three states are told apart: no notice, and a notice with `everything` true or false. The
// session is dereferenced unchecked, so parts_ may ask for the notice only while a session exists.
void CorporateDetailScreen::placeFullNotice(const bridge::CorpState& state) {
  std::optional<bool> shown;
  if (parts_.fullZaviraNotice) shown = corpSession(state)->everything;
  if (shown == fullNoticeShown_) return;
  fullNoticeShown_ = shown;
  QWidget* next = shown ? new FullZaviraNotice(*shown, body_) : nullptr;
  // With the live part at 0 and routes at 1 the notice goes to 2; without routes it goes to 1.
  const int after = routes_ != nullptr ? column_->indexOf(routes_) : column_->indexOf(live_);
  corporate_detail_screen_detail::replaceIn(column_, fullNotice_, next, after + 1);
}

void CorporateDetailScreen::placeActivity() {
  // Only presence is compared, so an existing card is kept as it is. For a new card, count() - 1
  // is the stretch's own index: with live part, routes and stretch that is 2, and inserting there
  // pushes the stretch to 3.
  if (parts_.activity == (activity_ != nullptr)) return;
  QWidget* next = nullptr;
  if (parts_.activity && tunnel_) {
    auto* card = new tunnels::screens::ActivityCard(tunnel_->connections(), "corp-" + id_, {}, body_);
    card->setRowContext(tunnels::screens::activityRowContext(*tunnel_, this));
    next = card;
  }
  // Last, before the stretch.
  corporate_detail_screen_detail::replaceIn(column_, activity_, next, column_->count() - 1);
}

// Serves the power button and the release action. Actions other than the two named here do
// nothing.
void CorporateDetailScreen::power(CorpSwitchAction action) {
  if (!corporate_) return;
  if (action == CorpSwitchAction::switchOff) (void)corporate_->switchOff(id_);
  if (action == CorpSwitchAction::switchOn) switchOn();
}

// Dereferences corporate_ without a check, so the caller must have made sure of it, as power()
// does.
void CorporateDetailScreen::switchOn() {
  // The sign-in's dialogs go on the root router: they outlive this page.
  (void)switchOnAfterOtherVpnCheck(this, *corporate_, id_,
                                   std::make_shared<DialogSignInPresenter>(shell::pageRouter(this)));
}

void CorporateDetailScreen::openSettings() {
  if (shell::Router* router = shell::pageRouter(this))
    router->go(QStringLiteral("/corporate/") + QString::fromStdString(id_) + QStringLiteral("/settings"));
}

// Takes the pin that was presented with the failure. The questions go through a presenter on the
// page router, as in switchOn().
void CorporateDetailScreen::trust(const std::string& pin) {
  if (!corporate_) return;
  (void)trustPresentedFingerprint(this, *corporate_, id_, pin,
                                  std::make_shared<DialogSignInPresenter>(shell::pageRouter(this)));
}

// ---- CorporateDetailPage ----

CorporateDetailPage::CorporateDetailPage(std::string id, bool compact, QWidget* parent)
    : QWidget(parent), id_(std::move(id)), compact_(compact) {
  setObjectName(QStringLiteral("corporate-detail-page-") + QString::fromStdString(id_));
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(0, 0, 0, 0);
  if (compact_) {
    auto* back = new QToolButton(this);
    back->setObjectName(QStringLiteral("corporateBack"));
    back->setArrowType(Qt::LeftArrow);
    back->setAutoRaise(true);
    connect(back, &QToolButton::clicked, this, &CorporateDetailPage::goBack);
    column_->addWidget(back, 0, Qt::AlignLeft);
  } else {
    setAttribute(Qt::WA_TranslucentBackground, true);
  }
  // Found or not is decided once the page stands in the tree (shown).
}

// The connection and the tooltip are made on the first show, because the controller and the texts
// come from the tree. The lookup itself runs on every show.
void CorporateDetailPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!bound_) {
    bound_ = true;
    if (auto* corporate = shell::findModel<CorporateController>(this))
      connect(corporate, &CorporateController::changed, this, &CorporateDetailPage::rebuild);
    if (auto* back = findChild<QToolButton*>(QStringLiteral("corporateBack")))
      back->setToolTip(texts::backToZaviras(shell::localizedTexts(this)));
  }
  rebuild();
}

void CorporateDetailPage::rebuild() {
  const auto* corporate = shell::findModel<CorporateController>(this);
  const bool exists = corporate != nullptr && corporate->profileById(id_) != nullptr;
  // Leaves when the right widget is already there. On the first show of an unknown id both sides
  // are false but no label exists yet, so the code goes on and makes one.
  if (exists == found() && (exists || notFound_ != nullptr)) return;
  if (exists) {
    delete notFound_;
    notFound_ = nullptr;
    // Created with this page as parent, so the screen finds the scope in its constructor and
    // builds immediately.
    screen_ = new CorporateDetailScreen(id_, this);
    column_->addWidget(screen_, 1);
    return;
  }
  delete screen_;
  screen_ = nullptr;
  notFound_ = new QLabel(texts::zaviraNotFound(shell::localizedTexts(this)), this);
  notFound_->setObjectName(QStringLiteral("corporateDetail"));
  notFound_->setTextFormat(Qt::PlainText);
  notFound_->setAlignment(Qt::AlignCenter);
  column_->addWidget(notFound_, 1);
}

// Does nothing when no router is set on the tree.
void CorporateDetailPage::goBack() {
  if (shell::Router* router = shell::pageRouter(this)) router->popOrGo(QStringLiteral("/tunnels"));
}

}  // namespace vexo::app::corporate::screens
