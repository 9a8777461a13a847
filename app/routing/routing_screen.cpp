/*
 * Builds the routing page's fixed widgets once and refills the changing parts from the models.
 * Signals from the presets list and the app state queue a rebuild, while search input and a fresh
 * install rebuild at once. User actions go the other way: they call a model or the router, and the
 * page changes when the model reports back. A newly installed preset is highlighted in steps:
 * selectInstalled() marks it, its row reports the reveal, and a timer then ends the highlight.
 * Rows and the active card are replaced on each rebuild, so a pointer to one must not be kept
 * across it.
 */
#include "app/routing/routing_screen.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QVBoxLayout>

#include <exception>
#include <utility>

#include "app/common/display_texts.hpp"
#include "app/common/text_styles.hpp"
#include "app/import/subscriptions_model.hpp"
#include "app/routing/geo_fetch_scheduler.hpp"
#include "app/routing/happ_import_dialog.hpp"
#include "app/routing/preset_catalog.hpp"
#include "app/routing/routing_issues_card.hpp"
#include "app/routing/routing_screen_parts.hpp"
#include "app/shell/app_state_model.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/model_support.hpp"
#include "app/shell/next_turn.hpp"
#include "app/shell/preset_actions.hpp"
#include "app/shell/preset_url_dialog.hpp"
#include "app/shell/provider_scope.hpp"
#include "app/shell/shell_pages.hpp"
#include "app/shell/theme.hpp"
#include "app/shell/ui_log.hpp"
#include "app/texts/connections_texts.hpp"
#include "app/texts/core_errors_network_texts.hpp"
#include "app/texts/import_texts.hpp"
#include "app/tunnels/control/action_dialogs.hpp"

namespace vexo::app::routing {

namespace routing_screen_detail {

// What the calls that show nothing on failure leave in the UI log: the
// step and the failure's type, never the preset or its source.
void logQuietFailure(const char* step, const std::exception_ptr& error) {
  shell::uiLog(QStringLiteral("routing screen: %1 failed (%2)")
                   .arg(QString::fromLatin1(step), QString::fromStdString(shell::errorTypeName(error))));
}

// Consumes a future nobody waits for. get() inside the continuation rethrows a stored failure,
// which ends in the log instead of leaving the callback. The step is kept as a bare pointer until
// the work is done, so pass a string literal.
template <class T>
void quietly(bridge::Future<T> work, const char* step) {
  work.then([step](const bridge::Future<T>& done) {
    try {
      done.get();
    } catch (...) {
      logQuietFailure(step, std::current_exception());
    }
  });
}

}  // namespace routing_screen_detail

namespace rsd = routing_screen_detail;

// Matches the id, not the display name, and keeps the order of the entries. Both sides are
// lowered, so the query "AD" finds the id "my-ads".
std::vector<shell::PresetListEntry> visiblePresets(const std::vector<shell::PresetListEntry>& entries,
                                                   const QString& query) {
  if (query.isEmpty()) return entries;
  const QString needle = query.toLower();
  std::vector<shell::PresetListEntry> out;
  for (const auto& e : entries) {
    if (QString::fromStdString(e.id).toLower().contains(needle)) out.push_back(e);
  }
  return out;
}

// The order matters at the end: rebuild() uses the cards, the header, the list and the place log
// without null checks, so all of them must exist before the first call.
RoutingScreen::RoutingScreen(RoutingScreenModels models, QWidget* textsFrom, QWidget* parent)
    : QWidget(parent), models_(std::move(models)), textsFrom_(textsFrom) {
  const auto& l = shell::localizedTexts(textsFrom);
  setObjectName(QStringLiteral("routing-screen"));
  // A caller may pass an empty clock; the age texts and the highlight timer use it unchecked
  // later.
  if (!models_.clock) models_.clock = common::systemClock();
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  setAutoFillBackground(true);

  auto* bar = new QWidget(this);
  bar->setObjectName(QStringLiteral("routing-app-bar"));
  bar->setProperty("vexoKind", QStringLiteral("appBar"));
  auto* barRow = new QHBoxLayout(bar);
  barRow->setContentsMargins(8, 8, 16, 8);
  back_ = new QPushButton(QStringLiteral("←"), bar);
  back_->setObjectName(QStringLiteral("routing-back"));
  back_->setProperty("vexoKind", QStringLiteral("icon"));
  // Tooltips guess at rich text, so the text is escaped; the accessible name is plain and stays as
  // it is.
  back_->setToolTip(texts::back(l).toHtmlEscaped());
  back_->setAccessibleName(texts::back(l));
  connect(back_, &QPushButton::clicked, this, [this] {
    // The router is looked up at the click, since the page may be built before it sits under one.
    // Without a router the click does nothing.
    if (shell::Router* router = shell::pageRouter(this)) router->popOrGo(QStringLiteral("/"));
  });
  barRow->addWidget(back_);
  auto* title = new QLabel(texts::routing(l), bar);
  title->setObjectName(QStringLiteral("routing-title"));
  title->setTextFormat(Qt::PlainText);
  QFont titleFont = title->font();
  titleFont.setPixelSize(18);
  titleFont.setWeight(QFont::DemiBold);
  title->setFont(titleFont);
  barRow->addWidget(title, 1);
  outer->addWidget(bar);

  scroll_ = new QScrollArea(this);
  scroll_->setObjectName(QStringLiteral("routing-scroll"));
  // The content follows the viewport's width, which lets the header below wrap its controls
  // instead of being cut off.
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  auto* content = new QWidget(scroll_);
  content->setObjectName(QStringLiteral("routing-body"));
  body_ = new QVBoxLayout(content);
  body_->setSpacing(0);

  switchCard_ = new RoutingSwitchCard(
      [this](bool on) {
        if (models_.appState != nullptr) rsd::quietly(models_.appState->setRoutingEnabled(on), "the routing switch");
        // The switch shows the model's value until the core accepted.
        queueRebuild();
      },
      textsFrom, content);
  body_->addWidget(switchCard_);
  // This wrapper owns the 18 px gap above the active card. Hiding it removes the gap along with
  // the card.
  activeSlot_ = new QWidget(content);
  auto* activeColumn = new QVBoxLayout(activeSlot_);
  activeColumn->setContentsMargins(0, 18, 0, 0);
  body_->addWidget(activeSlot_);
  issuesCard_ = new RoutingIssuesCard(
      models_.issues, [this] { retryRoutingIssues(models_.geoFetch, models_.appState); }, textsFrom, content);
  body_->addWidget(issuesCard_);
  body_->addSpacing(22);
  PresetsHeaderActions headerActions;
  headerActions.onQueryChanged = [this](const QString& text) { setQuery(text); };
  headerActions.onAddFromUrl = [this] { addFromUrl(); };
  headerActions.onImportHapp = [this] { importHapp(); };
  headerActions.onStarterPacks = [this] { openStarterPacks(); };
  headerActions.onFromClashYaml = [this] { fromClashYaml(); };
  header_ = new PresetsHeader(std::move(headerActions), textsFrom, content);
  body_->addWidget(header_);
  body_->addSpacing(12);
  list_ = new QWidget(content);
  list_->setObjectName(QStringLiteral("routing-presets-list"));
  auto* listColumn = new QVBoxLayout(list_);
  listColumn->setContentsMargins(0, 0, 0, 0);
  listColumn->setSpacing(10);
  body_->addWidget(list_);
  body_->addStretch(1);
  // setWidget() switches the content's background fill on, so the fill must be switched off after
  // this call; in the other order it would come back.
  scroll_->setWidget(content);
  // The page's own ground shows through the area and its content.
  content->setAutoFillBackground(false);
  scroll_->viewport()->setAutoFillBackground(false);
  scroll_->setStyleSheet(QStringLiteral("QScrollArea, QWidget#routing-body { background: %1; }")
                             .arg(shell::themeOf(textsFrom).colors.background.name()));
  outer->addWidget(scroll_, 1);
  placeMargins();
  places_ = new shell::PlaceLog(QStringLiteral("routing screen"), this);

  // Both signals end in the same queued rebuild, so one loop turn that changes presets and app
  // state costs one refill.
  if (models_.presets != nullptr)
    connect(models_.presets, &shell::PresetsListModel::changed, this, &RoutingScreen::queueRebuild);
  if (models_.appState != nullptr)
    connect(models_.appState, &shell::AppStateModel::changed, this, &RoutingScreen::queueRebuild);
  // The first fill is direct, not queued, so the rows are there when the constructor returns.
  rebuild();
}

RoutingScreen::~RoutingScreen() {
  // The timer's callback holds a bare pointer to this screen, and the shared clock can outlive it.
  if (highlightTimer_) models_.clock->cancel(*highlightTimer_);
}

void RoutingScreen::placeMargins() {
  const int side = common::useCompactLayout(this) ? 14 : 28;
  body_->setContentsMargins(side, 4, side, 32);
}

void RoutingScreen::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  placeMargins();
}


void RoutingScreen::queueRebuild() {
  shell::queueOncePerTurn(this, rebuildQueued_, [this] { rebuild(); });
}

// Typing runs from the search field through here to rebuild(), which hands the query back to the
// header. The header finds its text unchanged and leaves the cursor alone, so the round trip ends
// there.
void RoutingScreen::setQuery(const QString& query) {
  if (query == query_) return;
  query_ = query;
  rebuild();
}

// Refills everything that depends on the models, from the switch down to the rows. The steps up to
// the place log run on each call; the list then ends in one of three states: progress, an empty
// view or rows. The models are read afresh, so running it twice without a change gives the same
// page.
void RoutingScreen::rebuild() {
  rebuildQueued_ = false;
  const QWidget* from = textsFrom_ ? textsFrom_.data() : this;
  const auto& l = shell::localizedTexts(from);
  // A local copy, so the pointer to the active entry below stays valid until the function ends.
  const std::vector<shell::PresetListEntry> all = models_.presets != nullptr ? models_.presets->presets()
                                                                             : std::vector<shell::PresetListEntry>{};
  // Without an app state routing counts as on, but no preset can be active, so the card stays
  // away.
  const bool routingOn = models_.appState == nullptr || models_.appState->routingEnabled;
  const std::optional<std::string> activeId = models_.appState != nullptr ? models_.appState->activePresetId
                                                                          : std::nullopt;
  // Stays null when the active id names a preset that is not in the list; the switch is then told
  // that there is no active preset.
  const shell::PresetListEntry* active = nullptr;
  for (const auto& e : all) {
    if (activeId && e.id == *activeId) {
      active = &e;
      break;
    }
  }
  switchCard_->setState(routingOn, active != nullptr);

  // Hiding takes the old card out of the layout at once, while deleteLater() puts off the
  // destruction until the event loop, in case one of the card's own handlers is still running.
  if (activeCard_ != nullptr) {
    activeCard_->hide();
    activeCard_->deleteLater();
    activeCard_ = nullptr;
  }
  if (routingOn && active != nullptr) {
    activeCard_ = new ActivePresetCard(activePresetCardInput(*active), textsFrom_, activeSlot_);
    activeSlot_->layout()->addWidget(activeCard_);
  }
  activeSlot_->setVisible(activeCard_ != nullptr);

  // The count is that of all stored presets, not of those the search lets through.
  header_->update(static_cast<int>(all.size()), query_);

  // The list: rebuilt whole; a row's hover state starts over.
  for (QObject* child : list_->children()) {
    // The children include the layout itself, which must stay, hence the cast. The loop may run
    // over the live child list because deleteLater() does not shorten it here.
    if (auto* w = qobject_cast<QWidget*>(child)) {
      w->hide();
      w->deleteLater();
    }
  }
  // The old rows are about to be destroyed, so the row pointers and the recorded places are
  // dropped now, before any early return below.
  rows_.clear();
  places_->clear();
  places_->add(QStringLiteral("Back"), back_);
  places_->add(QStringLiteral("Starter packs"), header_->starterPacksButton());
  places_->add(QStringLiteral("From Clash YAML"), header_->fromClashButton());
  empty_ = progress_ = nullptr;
  auto* column = static_cast<QVBoxLayout*>(list_->layout());
  // Checked before the list is looked at, so a list still being loaded does not show up as empty.
  if (models_.presets != nullptr && models_.presets->loading()) {
    progress_ = new QWidget(list_);
    progress_->setObjectName(QStringLiteral("routing-presets-progress"));
    auto* box = new QVBoxLayout(progress_);
    box->setContentsMargins(0, 24, 0, 24);
    auto* ring = new QProgressBar(progress_);
    // An equal minimum and maximum turns the bar into a busy indicator.
    ring->setRange(0, 0);
    ring->setTextVisible(false);
    ring->setFixedSize(120, 4);
    box->addWidget(ring, 0, Qt::AlignCenter);
    column->addWidget(progress_);
    return;
  }
  const auto visible = visiblePresets(all, query_);
  // Covers both no presets at all and a search without a match; the view receives the query to go
  // with it.
  if (visible.empty()) {
    empty_ = new PresetsEmptyView(query_, textsFrom_, list_);
    column->addWidget(empty_);
    return;
  }
  // One time for all rows, so their ages are measured from the same moment.
  const auto now = models_.clock->now();
  for (const auto& entry : visible) {
    PresetRow::Look look;
    look.isActive = activeId && entry.id == *activeId;
    look.isHighlighted = highlighted_ && entry.id == *highlighted_;
    look.revealGeneration = revealGeneration_;
    look.ageText = relativeAgeText(l, entry.lastUpdated, now);
    if (entry.subscriptionId && models_.subscriptionName) {
      // An unknown subscription, or a name with nothing left after cleaning, leaves the field
      // unset, and the row then shows no subscription line.
      if (auto name = models_.subscriptionName(*entry.subscriptionId)) {
        const QString clean = common::sanitizeSingleLine(*name);
        if (!clean.isEmpty()) look.subscriptionName = clean;
      }
    }
    PresetRowActions actions;
    // The callbacks outlive the local copy of the list, so each holds its own copy of the id
    // instead of a reference to the entry.
    const std::string id = entry.id;
    actions.onActivate = [this, id] { activate(id); };
    actions.onOpen = [this, id] { open(id); };
    // Without a source address the hook stays empty, and the row then makes no refresh button.
    if (entry.sourceUrl) actions.onRefresh = [this, id] { refreshFromSource(id); };
    actions.onDelete = [this, id] { confirmDelete(id); };
    // A row already revealed for this highlight does not scroll again.
    if (look.isHighlighted && revealedGeneration_ != revealGeneration_) actions.onRevealed = [this] { rowRevealed(); };
    auto* row = new PresetRow(entry, look, std::move(actions), textsFrom_, list_);
    rows_.push_back(row);
    column->addWidget(row);
    // Preset names are names the user or a provider gave, never addresses.
    places_->add(QStringLiteral("activate ") + QString::fromStdString(id), row->activeMark());
    places_->add(QStringLiteral("open ") + QString::fromStdString(id), row);
  }
}

// Ends the reveal that selectInstalled() began. After a first install revealGeneration_ is 1 and
// revealedGeneration_ is 0, so the row gets the hook; here both become 1, and later rebuilds leave
// the hook out.
void RoutingScreen::rowRevealed() {
  revealedGeneration_ = revealGeneration_;
  // A running timer is not extended, and without a highlight there is nothing to end.
  if (!highlighted_ || highlightTimer_) return;
  std::weak_ptr<bool> alive = alive_;
  // The time counts from the reveal, not from the selection, so a row is marked for the full 4000
  // ms after it was brought into view. The weak pointer covers a callback that still arrives after
  // the screen is gone.
  highlightTimer_ = models_.clock->schedule(kPresetHighlightFor, [this, alive] {
    if (alive.expired()) return;
    highlightTimer_.reset();
    highlighted_.reset();
    rebuild();
  });
}

// The search is cleared because a query could filter the new row out, and then no reveal would
// happen.
void RoutingScreen::selectInstalled(const std::string& presetId) {
  query_.clear();
  highlighted_ = presetId;
  ++revealGeneration_;
  // A timer left from an earlier highlight would cut the new one short, and rowRevealed() would
  // not start another while it runs.
  if (highlightTimer_) {
    models_.clock->cancel(*highlightTimer_);
    highlightTimer_.reset();
  }
  rebuild();
}

void RoutingScreen::activate(const std::string& presetId) {
  if (models_.appState == nullptr) return;
  // Nothing is changed here in advance: the new mark and card appear when the app state signals
  // its change.
  rsd::quietly(models_.appState->setActivePreset(presetId), "the activation");
}

void RoutingScreen::open(const std::string& presetId) {
  if (shell::Router* router = shell::pageRouter(this)) router->push(shell::presetLocation(presetId));
}

// The id is taken by value because a coroutine's reference parameter could dangle after the first
// suspension.
bridge::Future<void> RoutingScreen::refreshFromSource(std::string presetId) {
  if (models_.presets == nullptr) co_return;
  QPointer<RoutingScreen> shown(this);
  const auto& l = shell::localizedTexts(textsFrom_ ? textsFrom_.data() : this);
  try {
    auto updating = models_.presets->updatePreset(presetId);
    co_await updating;
  } catch (...) {
    rsd::logQuietFailure("the refresh", std::current_exception());
    co_return;
  }
  // The screen may have been closed during the wait; its members must not be touched then, and no
  // message is shown.
  if (!shown) co_return;
  tunnels::showActionSnack(&shell::appScaffoldMessengerKey(), texts::aktualisiert(l, QString::fromStdString(presetId)));
}

bridge::Future<void> RoutingScreen::confirmDelete(std::string presetId) {
  // The confirmation holds the model and the id but not the screen, so a confirmed delete does not
  // depend on this page still being open.
  QPointer<shell::PresetsListModel> presets = models_.presets;
  auto asking = confirmCatalogueRemoval(this, presetId, [presets, presetId] {
    if (presets) rsd::quietly(presets->deletePreset(presetId), "the delete");
  });
  co_await asking;
}

void RoutingScreen::addFromUrl() {
  shell::Router* router = shell::pageRouter(this);
  if (router == nullptr || models_.presets == nullptr) return;
  router->showDialog(new shell::PresetUrlDialog(*router, *models_.presets, this));
}

void RoutingScreen::importHapp() {
  shell::Router* router = shell::pageRouter(this);
  if (router == nullptr || models_.presets == nullptr) return;
  showHappImportDialog(*router, *models_.presets, this);
}

void RoutingScreen::openStarterPacks() {
  // Whichever child has the focus, such as the search field, gives it up before the catalogue
  // opens.
  if (QWidget* focused = focusWidget()) focused->clearFocus();
  // The catalogue answers later, possibly after this page is gone; the answer is then dropped.
  QPointer<RoutingScreen> self(this);
  openPresetCatalogue(this, [self](const std::string& presetId) {
    if (self) self->selectInstalled(presetId);
  });
}

void RoutingScreen::fromClashYaml() {
  if (shell::Router* router = shell::pageRouter(this)) router->push(QStringLiteral("/preset-import-clash"));
}

// ---- the page ----

RoutingPage::RoutingPage(QWidget* parent) : BuiltOnShowPage(QStringLiteral("routing-page"), parent) {}

// Gathers the screen's models from the provider scope. The presets list is the one model it
// insists on; the others may be null or empty, and the screen copes without them.
RoutingScreen* RoutingPage::build() {
  const shell::ProviderScope* scope = shell::scopeOf(this);
  auto* presets = scope != nullptr ? scope->find<shell::PresetsListModel>() : nullptr;
  // Also covers a missing scope, so the lookups below may use it unchecked.
  if (presets == nullptr) return nullptr;
  RoutingScreenModels models;
  models.presets = presets;
  models.appState = scope->find<shell::AppStateModel>();
  models.issues = scope->share<RoutingIssuesModel>();
  models.geoFetch = scope->find<GeoFetchScheduler>();
  // Replaces the default system clock only when the scope offers one, so the field does not become
  // empty.
  if (auto clock = scope->share<common::Clock>()) models.clock = std::move(clock);
  // The name lookup is stored in the screen and called on later rebuilds, by when this model may
  // be gone; the lookup then answers with no name.
  QPointer<imports::SubscriptionsModel> subscriptions = scope->find<imports::SubscriptionsModel>();
  models.subscriptionName = [subscriptions](const std::string& id) -> std::optional<QString> {
    if (!subscriptions) return std::nullopt;
    const auto found = subscriptions->byId(id);
    if (!found) return std::nullopt;
    return QString::fromStdString(found->displayName);
  };
  return new RoutingScreen(std::move(models), this, this);
}

}  // namespace vexo::app::routing
