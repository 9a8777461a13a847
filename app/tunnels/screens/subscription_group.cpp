/*
 * Builds the header row of a subscription card and runs the actions started from it. Facts about
 * the subscription become an info line and a list of menu entries; SubscriptionHeaderRow draws
 * them and sends presses as text ids through one handler map. runSubscriptionAction turns such an
 * id into the matching action. The actions are coroutines that work on a copied record and a
 * SubscriptionActionContext of callbacks, and they watch the starting widget with a QPointer
 * because it may be deleted while they wait. Changes go through SubscriptionsModel, which is then
 * loaded again or refreshed.
 */
#include "app/tunnels/screens/subscription_group.hpp"

#include <QDateTime>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QLabel>
#include <QClipboard>
#include <QFrame>
#include <QGuiApplication>
#include <QUrlQuery>
#include <QPushButton>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <any>
#include <utility>

#include "app/common/display_texts.hpp"
#include "app/common/figure_texts.hpp"
#include "app/import/skipped_servers_dialog.hpp"
#include "app/import/subscriptions_model.hpp"
#include "app/shell/app_state_model.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/place_log.hpp"
#include "app/shell/refresh_result_button.hpp"
#include "app/shell/provider_scope.hpp"
#include "app/shell/router.hpp"
#include "app/shell/theme.hpp"
#include "app/shell/snack_bar.hpp"
#include "app/shell/link_inbox.hpp"
#include "app/shell/ui_log.hpp"
#include "app/texts/active_connection_texts.hpp"
#include "app/texts/connections_texts.hpp"
#include "app/texts/core_errors_network_texts.hpp"
#include "app/texts/reports_statistics_texts.hpp"
#include "app/texts/routing_issues_logs_texts.hpp"
#include "app/texts/shell_texts.hpp"
#include "app/texts/subscriptions_texts.hpp"
#include "app/tunnels/control/action_dialogs.hpp"
#include "app/tunnels/control/active_zavira_controller.hpp"
#include "app/common/text_with_trailing_action.hpp"
#include "app/tunnels/screens/subscription_card.hpp"
#include "app/tunnels/screens/subscription_card_parts.hpp"
#include "app/tunnels/store/zavira_list_model.hpp"
#include "uikit/plugins/url_launcher.hpp"

namespace vexo::app::tunnels::screens {

namespace subscription_group_detail {

constexpr std::int64_t kSecondsPerDay = 86400;

inline constexpr common::AdaptiveRowSpacing kHeaderSpacing{8, 4, 140, 0};

// Has to match the 12 pixel font that infoLineView sets: the header row hands this style over
// together with the info text for measuring, so a different size here would describe a text other
// than the one shown.
common::TextStyle smallStyle() {
  common::TextStyle style;
  style.fontSize = 12;
  return style;
}

// Any state other than expired or soon gets the muted tone.
QColor expiryColor(const shell::AppColors& colors, ExpiryState state) {
  const StatusTone tone = state == ExpiryState::expired ? StatusTone::error
                          : state == ExpiryState::soon  ? StatusTone::warning
                                                        : StatusTone::muted;
  return statusToneColor(colors, tone);
}

// The info line in the small body style; the name "subscription-info".
QWidget* infoLineView(const SubscriptionInfoLine& info, const shell::AppColors& colors, QWidget* parent) {
  using Kind = SubscriptionInfoLine::Kind;
  // Picks one of three widgets: a rich text label for an expiry, a wrapping plain label when the
  // text must not be cut, and otherwise text clamped to one line. The expiry case is tested first,
  // so its wraps flag plays no part here.
  QWidget* view = nullptr;
  QFont small = parent->font();
  small.setPixelSize(12);
  if (info.kind == Kind::expiry) {
    // Two colours on one wrapped line; every piece is the catalogue's.
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::RichText);
    label->setWordWrap(true);
    // The text is cut from its right end, so info.text has to end with info.expiryText. With 20
    // characters in all and 8 in the expiry part, the first 12 get the neutral colour and the last
    // 8 the state's colour. Both pieces are escaped because the label reads HTML, and the single
    // arg call fills the four places in one pass, so a percent sign inside a piece is not taken
    // for a place.
    label->setText(QStringLiteral("<span style=\"color:%1\">%2</span><span style=\"color:%3\">%4</span>")
                       .arg(colors.textSecondary.name(),
                            info.text.left(info.text.size() - info.expiryText.size()).toHtmlEscaped(),
                            expiryColor(colors, info.expiry).name(), info.expiryText.toHtmlEscaped()));
    // Qt detects markup in tooltips by itself, hence the escaping here as well.
    label->setToolTip(info.tooltip.toHtmlEscaped());
    view = label;
  } else if (info.wraps) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);  // a server's title from the provider
    label->setWordWrap(true);
    label->setText(info.text);
    view = label;
  } else {
    view = new ClampedText(info.text, 1, parent);
  }
  view->setFont(small);
  setCardTextColor(view, info.kind == Kind::connected ? colors.accentPalette.accent : colors.textSecondary);
  view->setObjectName(QStringLiteral("subscription-info"));
  // Keeps the whole plain text readable from outside, even where the label holds markup or the
  // clamped view cuts it.
  view->setProperty("infoText", info.text);
  return view;
}

void notice(const SubscriptionActionContext& context, const QString& text) { showActionSnack(context.messenger, text); }

// One record change through the file, then the model's list read again;
// false when the subscription is gone.
bridge::Future<bool> updateAndReload(imports::SubscriptionsModel& model, std::string id,
                                     std::function<void(imports::Subscription&)> change) {
  // The stored record arrives const, so the change is made on a copy that is returned as the new
  // record. The id and the change are held by value across the waits, while the model is only a
  // reference and has to outlive this coroutine.
  auto updating = model.update(std::move(id), [change](const imports::Subscription& r) {
    imports::Subscription next = r;
    change(next);
    return next;
  });
  const std::optional<imports::Subscription> stored = co_await updating;
  // Without a stored record nothing was changed, so the list is not read again.
  if (!stored) co_return false;
  auto loading = model.load();
  co_await loading;
  co_return true;
}

}  // namespace subscription_group_detail

// Counts whole 24 hour spans, rounded down, not calendar days. With 0 seconds left the text is
// expired, with 86399 it is today, with 86400 it is 1 day, and with 200000 it is 2 days (200000 /
// 86400 = 2.3). Something that ends early tomorrow can therefore still read as today.
QString quotaExpiryText(const texts::AppLocalizations& l, std::int64_t expireEpochSec, std::int64_t nowEpochSec) {
  if (expireEpochSec <= nowEpochSec) return texts::expired(l);
  const std::int64_t days = (expireEpochSec - nowEpochSec) / subscription_group_detail::kSecondsPerDay;
  if (days < 1) return texts::today(l);
  return texts::daysLeftShort(l, days);
}

// Chooses by priority: a live connection hides the quota, a known expiry hides the age of the last
// refresh, and the server count alone is what remains when neither an expiry nor a refresh time is
// known.
SubscriptionInfoLine subscriptionInfoLine(const texts::AppLocalizations& l, const SubscriptionHeaderFacts& facts,
                                          const QLocale& locale) {
  using Kind = SubscriptionInfoLine::Kind;
  SubscriptionInfoLine line;
  if (facts.holdsActive && facts.activeEntry && facts.connected) {
    // Any active entry, a plain server too, once it is up (a connect on its
    // way or a failed one is no "Connected"); an automatic entry's title
    // (the server it chose) is never cut.
    line.kind = Kind::connected;
    line.text = texts::connected(l, zaviraEntryTitle(l, *facts.activeEntry));
    line.wraps = isAutoEntry(*facts.activeEntry);
    return line;
  }
  const QString count = texts::serverCount(l, static_cast<std::int64_t>(facts.servers.size()));
  const auto& quota = facts.subscription.quota;
  if (quota && quota->expireEpochSec) {
    const std::int64_t at = *quota->expireEpochSec;
    line.kind = Kind::expiry;
    line.expiry = expiryStateOf(at, facts.nowEpochSec);
    line.expiryText = quotaExpiryText(l, at, facts.nowEpochSec);
    // The expiry text must stay last: infoLineView finds the part to colour by its length, counted
    // from the end.
    line.text = count + QStringLiteral(" \u00B7 ") + line.expiryText;
    line.wraps = true;
    // The tooltip's date is in the local time zone, while the days left above come from plain
    // seconds, so the two need not change at the same moment.
    const QDate day = QDateTime::fromSecsSinceEpoch(at).toLocalTime().date();
    const QString date = common::yearMonthDayText(day, locale);
    line.tooltip = line.expiry == ExpiryState::expired ? texts::expiredAlt(l, date) : texts::expires(l, date);
    return line;
  }
  line.text = count;
  if (const auto& fetched = facts.subscription.lastFetchedAt) {
    // Without an expiry the age of the last refresh is the second fact.
    const auto fetchedSec = std::chrono::duration_cast<std::chrono::seconds>(fetched->time_since_epoch()).count();
    // The age is now minus the refresh time in seconds: now at 10000 and a refresh at 9400 give
    // 600. A clock set back since the refresh makes it negative, and that value goes to agoText as
    // it is.
    line.text += QStringLiteral(" \u00B7 ") + agoText(l, facts.nowEpochSec - fetchedSec);
  }
  return line;
}

// The ids are a contract: the row looks them up in its handler map, showSubscriptionMenu builds
// object names from them, and runSubscriptionAction compares them as text. Renaming one here alone
// leaves a menu item that does nothing. The order of the entries is the order on screen.
std::vector<SubscriptionMenuEntry> subscriptionMenuEntries(const texts::AppLocalizations& l,
                                                           const SubscriptionHeaderFacts& facts) {
  const auto& s = facts.subscription;
  std::vector<SubscriptionMenuEntry> entries;
  entries.push_back({.id = "rename", .text = texts::rename(l)});
  const auto hours = s.refreshIntervalHours();
  entries.push_back({.id = "auto", .text = hours ? texts::autoRefreshEveryH(l, *hours) : texts::autoRefreshOff(l)});
  // Greyed out while the subscription is busy, since switching it on starts a refresh of its own.
  entries.push_back({.id = "deviceId",
                     .text = texts::sendDeviceID(l),
                     .checkable = true,
                     .checked = s.sendDeviceId,
                     .enabled = !facts.busy});
  // Three states in one optional: no value leaves the item out, false shows it without a tick,
  // true shows it ticked.
  if (facts.routingChoice)
    entries.push_back({.id = "routing",
                       .text = texts::applyTheSubscriptionsRouting(l),
                       .checkable = true,
                       .checked = *facts.routingChoice});
  // openRenewPage applies the same test before it opens the page, so the item appears just for
  // addresses that action accepts.
  if (s.webPageUrl && common::isHttpUrl(QString::fromStdString(*s.webPageUrl)))
    entries.push_back({.id = "renew", .text = texts::renew(l)});
  if (!s.skipped.empty())
    entries.push_back({.id = "skipped", .text = texts::notLoaded(l, static_cast<std::int64_t>(s.skipped.size()))});
  entries.push_back({.id = "delete", .text = texts::delete_(l), .enabled = !facts.busy});
  return entries;
}

// Ids without a handler, or with an empty function, are ignored, so a page may leave out the
// actions it does not support.
void onSubscriptionMenuChoice(const SubscriptionMenuHandlers& handlers, const std::string& id) {
  const auto it = handlers.find(id);
  if (it == handlers.end() || !it->second) return;
  auto handler = it->second;  // the handler may rebuild the page and delete the row
  handler();
}

// The widgets are filled once from the facts given here. Besides the menu ids, the buttons use
// test, refetch and expand, which are looked up in the same handler map but are not menu entries.
SubscriptionHeaderRow::SubscriptionHeaderRow(SubscriptionHeaderFacts facts, SubscriptionMenuHandlers handlers,
                                             QWidget* parent)
    : QWidget(parent), facts_(std::move(facts)), handlers_(std::move(handlers)) {
  namespace d = subscription_group_detail;
  const auto& l = shell::localizedTexts(this);
  const shell::AppColors& colors = shell::themeOf(this).colors;
  const auto& s = facts_.subscription;
  const QString id = QString::fromStdString(s.id);
  // The name comes from the stored record and is brought to a single line before it is shown or
  // logged.
  const QString name = common::sanitizeSingleLine(QString::fromStdString(s.displayName));
  setObjectName(QStringLiteral("subscription-header-") + id);
  // Kept as a member because openMenu shows these same entries later, so the menu agrees with the
  // facts the row was built from.
  entries_ = subscriptionMenuEntries(l, facts_);
  auto* places = new shell::PlaceLog(QStringLiteral("subscription card"), this);

  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(12, 8, 6, 8);
  row->setSpacing(10);
  row->addWidget(new SubscriptionAvatar(facts_.holdsActive, this), 0, Qt::AlignTop);

  // The name with the info line under it.
  auto* names = new QWidget;
  names->setObjectName(QStringLiteral("subscription-names"));
  auto* column = new QVBoxLayout(names);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(2);
  auto* title = new ClampedText(name, 1, names);
  title->setObjectName(QStringLiteral("title"));
  // The bold font starts from the title's own font, so family and size stay as inherited and just
  // the weight changes.
  QFont bold = title->font();
  bold.setWeight(QFont::DemiBold);
  title->setFont(bold);
  setCardTextColor(title, colors.textPrimary);
  column->addWidget(title);
  const SubscriptionInfoLine info = subscriptionInfoLine(l, facts_, QLocale(l.localeName()));
  column->addWidget(d::infoLineView(info, colors, names));

  QWidget* mainPart = names;
  const std::vector<common::MeasuredText> measured{{info.text, d::smallStyle()}};
  // A null result means there is no usage to show, and the names then stand alone as the main
  // part.
  if (QWidget* usage = makeSubscriptionUsage(s, facts_.nowEpochSec, this)) {
    mainPart = new common::TextWithTrailingAction(names, usage, measured, d::kHeaderSpacing);
    mainPart->setObjectName(QStringLiteral("subscription-main"));
  }

  auto* controls = new QWidget;
  controls->setObjectName(QStringLiteral("subscription-controls"));
  auto* buttons = new QHBoxLayout(controls);
  buttons->setContentsMargins(0, 0, 0, 0);
  buttons->setSpacing(0);
  // Text, tooltip and enabled state of the test button follow from whether a test is possible,
  // whether one is running, and how many servers there are.
  const LatencyTestControl test = latencyTestControl(l, facts_.canTest, facts_.testing, facts_.servers.size());
  auto* testButton = new QToolButton(controls);
  testButton->setObjectName(QStringLiteral("subscription-test-") + id);
  testButton->setText(facts_.testing ? QStringLiteral("\u25CC") : QStringLiteral("\u25D4"));
  testButton->setFixedSize(32, 32);
  testButton->setAutoRaise(true);
  testButton->setToolTip(test.tooltip);
  testButton->setEnabled(test.enabled);
  testButton->setStyleSheet(QStringLiteral("color: %1;").arg(colors.textSecondary.name(QColor::HexArgb)));
  connect(testButton, &QToolButton::clicked, this, [this] { onSubscriptionMenuChoice(handlers_, "test"); });
  buttons->addWidget(testButton);
  auto* refresh = new shell::RefreshResultButton(
      shell::RefreshResultButton::Inputs{.busy = facts_.busy,
                                         .lastResult = facts_.lastRefresh,
                                         .onRefresh = [this] { onSubscriptionMenuChoice(handlers_, "refetch"); }},
      common::systemClock(), controls);
  refresh->setObjectName(QStringLiteral("subscription-refresh-") + id);
  refresh->setFixedSize(shell::RefreshResultButton::kMinSize, shell::RefreshResultButton::kMinSize);
  buttons->addWidget(refresh);
  auto* menu = new QToolButton(controls);
  menu->setObjectName(QStringLiteral("subscription-menu-") + id);
  menu->setText(QStringLiteral("\u22EE"));
  menu->setFixedSize(32, 32);
  menu->setAutoRaise(true);
  connect(menu, &QToolButton::clicked, this, [this] { (void)openMenu(); });
  buttons->addWidget(menu);
  // openMenu places the menu under this button.
  menuButton_ = menu;

  // Nests the layout: names and usage may already form a pair, and that pair is now set beside the
  // controls. Both levels use the same measured text and spacing, so a change to either affects
  // both.
  auto* parts = new common::TextWithTrailingAction(mainPart, controls, measured, d::kHeaderSpacing);
  parts->setObjectName(QStringLiteral("subscription-header-parts"));
  row->addWidget(parts, 1);

  auto* expand = new QToolButton(this);
  expand->setObjectName(QStringLiteral("subscription-expand-") + id);
  expand->setText(facts_.expanded ? QStringLiteral("\u25B4") : QStringLiteral("\u25BE"));
  expand->setAutoRaise(true);
  expand->setFixedSize(28, 32);
  connect(expand, &QToolButton::clicked, this, [this] { onSubscriptionMenuChoice(handlers_, "expand"); });
  row->addWidget(expand, 0, Qt::AlignVCenter);

  places->add(QStringLiteral("header ") + name, names);
  places->add(QStringLiteral("test ") + name, testButton);
  places->add(QStringLiteral("refresh ") + name, refresh);
  places->add(QStringLiteral("menu ") + name, menu);
  places->add(QStringLiteral("expand ") + name, expand);
}

void SubscriptionHeaderRow::mouseReleaseEvent(QMouseEvent* event) {
  // The controls take their own presses; anywhere else folds or unfolds.
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
    event->accept();
    onSubscriptionMenuChoice(handlers_, "expand");
    return;
  }
  QWidget::mouseReleaseEvent(event);
}

bridge::Future<std::optional<std::string>> showSubscriptionMenu(QWidget* row,
                                                                std::vector<SubscriptionMenuEntry> entries,
                                                                QRect anchor) {
  shell::Router* router = actionRouterOf(row);
  // Without a router there is nowhere to show the menu, which counts as no choice made.
  if (router == nullptr) co_return std::nullopt;
  const shell::AppTheme& theme = shell::themeOf(row);
  auto* menu = new QFrame;
  menu->setObjectName(QStringLiteral("subscription-menu"));
  menu->setProperty("vexoKind", QStringLiteral("card"));
  auto* column = new QVBoxLayout(menu);
  column->setContentsMargins(4, 4, 4, 4);
  column->setSpacing(0);
  for (const auto& e : entries) {
    const QString id = QString::fromStdString(e.id);
    // The gap is added before the delete item, setting it apart from the entries above it.
    if (e.id == "delete") {
      auto* divider = new QFrame(menu);
      divider->setFixedHeight(16);
      column->addWidget(divider);
    }
    // A check item shows its state as a tick before the text.
    const QString mark = e.checkable ? (e.checked ? QStringLiteral("✓  ") : QStringLiteral("    ")) : QString();
    auto* item = new QPushButton(mark + e.text, menu);
    item->setObjectName(QStringLiteral("subscription-menu-") + id);
    item->setProperty("vexoKind", QStringLiteral("text"));
    item->setProperty("ticked", e.checked);
    item->setEnabled(e.enabled);
    item->setStyleSheet(QStringLiteral("text-align: left; padding: 6px 12px;"));
    // Makes the item wide enough for its text plus 40 pixels, of which the left and right padding
    // take 24. A text 160 pixels wide gives a minimum of 200.
    item->setMinimumWidth(item->fontMetrics().horizontalAdvance(item->text()) + 40);
    // A second style sheet replaces the first one instead of adding to it, so alignment and
    // padding are repeated next to the danger colour. A disabled delete item keeps the plain look.
    if (e.id == "delete" && e.enabled)
      item->setStyleSheet(
          QStringLiteral("text-align: left; padding: 6px 12px; color: %1;").arg(theme.colors.status.danger.name()));
    // The dialog's answer is a QString wrapped in std::any, and the any_cast below asks for
    // exactly that type; popping a std::string here would read as no choice. The id is captured by
    // value because the entries are gone once the menu has been answered.
    QObject::connect(item, &QPushButton::clicked, menu, [router, id] { router->pop(std::any(id)); });
    column->addWidget(item);
  }
  auto* places = new shell::PlaceLog(QStringLiteral("subscription menu"), menu);
  for (const auto& e : entries)
    if (auto* item = menu->findChild<QPushButton*>(QStringLiteral("subscription-menu-") + QString::fromStdString(e.id)))
      places->add(QString::fromStdString(e.id), item);
  auto choosing = router->showDialog(menu, shell::Router::DialogOptions{.barrierDismissible = true, .anchor = anchor});
  const std::any answer = co_await choosing;
  // The pointer form of any_cast gives null instead of throwing when the answer is empty or of
  // another type, as when the menu is closed without a choice.
  const QString* value = std::any_cast<QString>(&answer);
  co_return value == nullptr ? std::nullopt : std::optional<std::string>(value->toStdString());
}

bridge::Future<void> SubscriptionHeaderRow::openMenu() {
  QRect anchor;
  if (shell::Router* router = actionRouterOf(this)) {
    QWidget* view = router->view();
    // An empty rectangle at the button's lower left corner, carried through global coordinates
    // into the router view's own. For this 32 pixel high button the starting point is (0, 32).
    anchor = QRect(view->mapFromGlobal(menuButton_->mapToGlobal(QPoint(0, menuButton_->height()))), QSize(0, 0));
  }
  // The handlers run on the page: the row may be built anew (a model the
  // list follows changed) while the menu is open, and the choice still counts.
  SubscriptionMenuHandlers handlers = handlers_;
  auto choosing = showSubscriptionMenu(this, entries_, anchor);
  const std::optional<std::string> chosen = co_await choosing;
  if (!chosen) co_return;
  // Uses the local copy and not handlers_, since the row itself may already be deleted at this
  // point.
  onSubscriptionMenuChoice(handlers, *chosen);
}

// ---- the actions ----

SubscriptionActionDialogs routerSubscriptionDialogs() {
  SubscriptionActionDialogs d;
  d.rename = [](QWidget* row, QString name) {
    const auto& l = shell::localizedTexts(row);
    return askForText(row, TextFieldDialog{.name = QStringLiteral("subscription-rename"),
                                           .title = texts::renameSubscription(l),
                                           .text = name,
                                           .fieldLabel = texts::displayName(l),
                                           .cancelLabel = texts::cancelAlt(l),
                                           .confirmLabel = texts::saveAlt(l),
                                           // Only the Save button renames.
                                           .enterConfirms = false});
  };
  d.autoRefresh = [](QWidget* row, imports::Subscription s) { return imports::askAutoRefresh(row, std::move(s)); };
  d.deviceIdConsent = [](QWidget* row) {
    const auto& l = shell::localizedTexts(row);
    return askQuestion(row, QuestionDialog{.name = QStringLiteral("subscription-device-id"),
                                           .title = texts::providerLimitsNumber(l),
                                           .text = texts::handOutServers(l),
                                           .cancelLabel = texts::cancelAlt(l),
                                           .confirmLabel = texts::send(l),
                                           .scrollText = true});
  };
  // The name is made single line because it becomes part of the question. The rename dialog above
  // takes it unchanged, since there it is the text to edit.
  d.confirmDelete = [](QWidget* row, QString name) {
    const auto& l = shell::localizedTexts(row);
    return askQuestion(row, QuestionDialog{.name = QStringLiteral("subscription-delete"),
                                           .title = texts::deleteAlt(l, common::sanitizeSingleLine(name)),
                                           .text = texts::removesSubscriptionAll(l),
                                           .cancelLabel = texts::cancelAlt(l),
                                           .confirmLabel = texts::delete_(l),
                                           .destructive = true});
  };
  return d;
}

// Looks everything up from the row once and packs it into callbacks, so an action no longer needs
// the row to reach the controller, the list or the app state. Those three are held in QPointers
// and checked at each call: when one is gone the answer is an empty value, an empty list or a
// finished future.
SubscriptionActionContext subscriptionActionContextOf(QWidget* row) {
  SubscriptionActionContext c;
  c.model = shell::findModel<imports::SubscriptionsModel>(row);
  const SubscriptionActionDialogs* provided = shell::findModel<SubscriptionActionDialogs>(row);
  // A provided set of dialogs replaces the default one as a whole, and it is copied, so the
  // context does not depend on its owner.
  c.dialogs = provided != nullptr ? *provided : routerSubscriptionDialogs();
  QPointer<ActiveZaviraController> controller = shell::findModel<ActiveZaviraController>(row);
  QPointer<ZaviraListModel> list = shell::findModel<ZaviraListModel>(row);
  QPointer<shell::AppStateModel> appState = shell::findModel<shell::AppStateModel>(row);
  c.activeZaviraId = [controller]() -> std::optional<std::string> {
    return controller ? controller->activeZaviraId() : std::nullopt;
  };
  c.entries = [list] { return list ? list->entries() : std::vector<ZaviraEntry>{}; };
  c.disconnect = [controller]() -> bridge::Future<void> {
    // Returns a future that is already finished, so a caller can wait on it in the same way with
    // or without a controller.
    if (!controller) {
      bridge::Promise<void> done;
      done.set_value();
      return done.future();
    }
    return controller->disconnect();
  };
  // Held as a plain pointer, unlike the models above, so the launcher has to outlive the context
  // and its copies. A missing launcher counts as a link that did not open.
  uikit::UrlLauncher* links = shell::findModel<uikit::UrlLauncher>(row);
  c.openLink = [links](const std::string& url) { return links != nullptr && links->open(url).has_value(); };
  c.activePreset = [appState]() -> std::optional<std::string> {
    return appState ? appState->activePresetId : std::nullopt;
  };
  c.copyText = [](const QString& text) { QGuiApplication::clipboard()->setText(text); };
  // Without a routing source the callback stays empty, and toggleSubscriptionRoutingAction then
  // returns at once.
  if (const auto* routing = shell::findModel<SubscriptionRoutingSource>(row); routing != nullptr && routing->toggle)
    c.toggleRouting = routing->toggle;
  // The one list of servers not loaded, from the menu and from the refresh
  // notice alike.
  c.showSkipped = [](QWidget* row, imports::Subscription s) {
    imports::showSkippedServersDialog(row, QString::fromStdString(s.displayName), std::move(s.skipped));
  };
  c.messenger = &shell::appScaffoldMessengerKey();
  return c;
}

bridge::Future<void> renameSubscription(QWidget* row, imports::Subscription s, SubscriptionActionContext context) {
  QPointer<QWidget> host = row;
  if (!context.dialogs.rename || context.model == nullptr) co_return;
  auto asking = context.dialogs.rename(row, QString::fromStdString(s.displayName));
  const std::optional<QString> answer = co_await asking;
  // A row deleted while the dialog was open, a cancelled dialog and a name made of spaces all
  // leave the record as it was. Otherwise the trimmed name is stored, so "  Home " becomes "Home".
  if (host.isNull() || !answer || answer->trimmed().isEmpty()) co_return;
  const std::string name = answer->trimmed().toStdString();
  auto updating = subscription_group_detail::updateAndReload(
      *context.model, s.id, [name](imports::Subscription& r) { r.displayName = name; });
  co_await updating;
}

bridge::Future<void> changeAutoRefresh(QWidget* row, imports::Subscription s, SubscriptionActionContext context) {
  QPointer<QWidget> host = row;
  if (!context.dialogs.autoRefresh || context.model == nullptr) co_return;
  auto asking = context.dialogs.autoRefresh(row, s);
  // An empty choice is a cancelled dialog. Switching refresh off is itself a choice and goes on to
  // be stored.
  const std::optional<imports::AutoRefreshChoice> choice = co_await asking;
  if (host.isNull() || !choice) co_return;
  auto storing = imports::storeAutoRefresh(*context.model, s.id, *choice);
  const bool stored = co_await storing;
  // The list is read again only after the choice was stored.
  if (!stored) co_return;
  auto loading = context.model->load();
  co_await loading;
}

bridge::Future<void> toggleDeviceId(QWidget* row, imports::Subscription s, SubscriptionActionContext context) {
  QPointer<QWidget> host = row;
  if (context.model == nullptr) co_return;
  // The new value is the opposite of the one in the copied record, meaning what the user saw when
  // the menu was opened, not what the file may hold by now.
  const bool on = !s.sendDeviceId;
  if (on) {
    // Sending the identity is the user's consent, asked every time it is
    // switched on; switching off never asks.
    if (!context.dialogs.deviceIdConsent) co_return;
    auto asking = context.dialogs.deviceIdConsent(row);
    const bool agreed = co_await asking;
    if (!agreed || host.isNull()) co_return;
  }
  // Asked after the consent dialog and not before, because the connection may have changed while
  // the question was open.
  const std::optional<std::string> keep = context.activeZaviraId ? context.activeZaviraId() : std::nullopt;
  auto updating = subscription_group_detail::updateAndReload(*context.model, s.id,
                                                             [on](imports::Subscription& r) { r.sendDeviceId = on; });
  const bool stored = co_await updating;
  // Switching on is followed by a refresh, which has to come after the record is stored so that it
  // runs with the new setting. Switching off just stores the flag and keeps the servers already
  // loaded.
  if (!stored || !on) co_return;
  auto refreshing = context.model->refresh(s.id, keep);
  co_await refreshing;
}

bridge::Future<void> toggleSubscriptionRoutingAction(QWidget* row, imports::Subscription s,
                                                     SubscriptionActionContext context) {
  QPointer<QWidget> host = row;
  if (!context.toggleRouting) co_return;
  auto toggling = context.toggleRouting(s);
  const SubscriptionRoutingResult result = co_await toggling;
  // The texts below are read from the widget, so without it there is no notice, though the toggle
  // itself has already run.
  if (host.isNull()) co_return;
  const auto& l = shell::localizedTexts(host);
  switch (result.outcome) {
    case SubscriptionRoutingOutcome::applied:
      break;
    case SubscriptionRoutingOutcome::appliedNextConnect: {
      // The notice names the active preset when there is one and falls back to the subscription's
      // own name.
      const std::optional<std::string> preset = context.activePreset ? context.activePreset() : std::nullopt;
      const QString name = QString::fromStdString(preset.value_or(s.displayName));
      subscription_group_detail::notice(context, texts::activeAppliesNext(l, common::sanitizeSingleLine(name)));
      break;
    }
    case SubscriptionRoutingOutcome::noProfile:
      subscription_group_detail::notice(context, texts::subscriptionNoRouting(l));
      break;
    case SubscriptionRoutingOutcome::failed:
      // A failure that carries an exception is put into words for the user; without one the
      // general save error is shown.
      subscription_group_detail::notice(context, result.failure ? common::userErrorText(l, result.failure)
                                                                : texts::saveFailed(l));
      break;
  }
}

void openRenewPage(QWidget* row, const imports::Subscription& s, const SubscriptionActionContext& context) {
  // The address is checked again here because this function can be called without going through
  // the menu.
  if (!s.webPageUrl || !common::isHttpUrl(QString::fromStdString(*s.webPageUrl))) return;
  bool opened = false;
  try {
    // A missing callback, a false result and an exception all end in the same notice below.
    opened = context.openLink && context.openLink(*s.webPageUrl);
  } catch (...) {
    opened = false;
  }
  if (!opened) subscription_group_detail::notice(context, texts::couldntOpenAccount(shell::localizedTexts(row)));
}

bridge::Future<void> refetchSubscription(QWidget* row, imports::Subscription s, SubscriptionActionContext context) {
  // `row` is the page: the list's slots are rebuilt while the refresh runs.
  QPointer<QWidget> host = row;
  if (context.model == nullptr) co_return;
  // The id of the active entry goes along with the refresh, as it does in toggleDeviceId.
  const std::optional<std::string> keep = context.activeZaviraId ? context.activeZaviraId() : std::nullopt;
  auto refreshing = context.model->refresh(s.id, keep);
  bool refreshed = false;
  // An exception is treated like a false result: the failure is logged and the action ends without
  // a snack bar of its own.
  try {
    refreshed = co_await refreshing;
  } catch (...) {
    refreshed = false;
  }
  // The parameter s is the record from before the refresh, so the servers not loaded this time
  // have to be read from the model. If the subscription was deleted meanwhile, nothing is found
  // and no notice appears.
  std::optional<imports::Subscription> now;
  for (const auto& r : context.model->visible())
    if (r.id == s.id) now = r;
  if (!refreshed) {
    shell::uiLog(QStringLiteral("subscription refresh: failed"));
    co_return;
  }
  if (!now || now->skipped.empty()) {
    shell::uiLog(QStringLiteral("subscription refresh: done"));
    co_return;
  }
  shell::uiLog(QStringLiteral("subscription refresh: not loaded %1").arg(now->skipped.size()));
  // Checked this late because the logging above needs no widget, while the texts below do.
  if (host.isNull()) co_return;
  const auto& l = shell::localizedTexts(host);
  auto* messenger = context.messenger != nullptr ? context.messenger->currentState() : nullptr;
  if (messenger == nullptr) co_return;
  shell::SnackBar bar;
  bar.text = texts::subscriptionUpdatedNotLoaded(l, static_cast<std::int64_t>(now->skipped.size()));
  bar.duration = kActionNoticeShownFor;
  bar.showCloseIcon = true;
  if (context.showSkipped) {
    // The callback and the record are copied into the button's action, since the snack bar
    // outlives this coroutine and its context.
    auto show = context.showSkipped;
    bar.actionLabel = texts::notLoaded(l, static_cast<std::int64_t>(now->skipped.size()));
    // Over the root navigator: the page may have gone in the 4 s.
    bar.onAction = [show, host, record = *now] {
      // The root view is preferred. The page is the fallback and is itself watched, so if both are
      // gone the press does nothing.
      shell::Router* root = shell::globalRouter();
      QWidget* over = root != nullptr ? root->view() : host.data();
      if (over != nullptr) show(over, record);
    };
  }
  messenger->showSnackBar(std::move(bar));
}

bridge::Future<void> disconnectIfActiveServer(std::string subscriptionId, SubscriptionActionContext context) {
  const std::optional<std::string> active = context.activeZaviraId ? context.activeZaviraId() : std::nullopt;
  // Nothing to stop without an active entry, and nothing can be decided when the list or the
  // disconnect callback is absent.
  if (!active || !context.entries || !context.disconnect) co_return;
  bool holds = false;
  // Both conditions must hold for the same entry: it is the active one and it belongs to this
  // subscription. Deleting one subscription therefore leaves a connection through another one, or
  // through a plain server, running.
  for (const auto& e : context.entries())
    if (entryId(e) == *active && entrySubscriptionId(e) == subscriptionId) holds = true;
  if (!holds) co_return;
  try {
    auto stopping = context.disconnect();
    co_await stopping;
  } catch (...) {
    // The deletion goes on; the controller reports its own failure.
  }
}

bridge::Future<void> deleteSubscription(QWidget* row, imports::Subscription s, SubscriptionActionContext context) {
  QPointer<QWidget> host = row;
  if (!context.dialogs.confirmDelete || context.model == nullptr) co_return;
  auto asking = context.dialogs.confirmDelete(row, QString::fromStdString(s.displayName));
  const bool confirmed = co_await asking;
  if (!confirmed || host.isNull()) co_return;
  const std::string id = s.id;
  // The disconnect is handed to the model as a step of the removal instead of being run here
  // first. The lambda copies the id and the context, so it does not depend on this function's
  // variables.
  auto removing = context.model->remove(id, [id, context] { return disconnectIfActiveServer(id, context); });
  co_await removing;
}

// Accepts a stored link only when it agrees with the proxy shown to the user: the tg scheme, the
// host word for the proxy's kind, the same server and the same port. For a socks proxy on port
// 1080, a link with host socks and port 1080 passes; one with host proxy or port 1081 gives
// nothing.
std::optional<QUrl> checkedTelegramProxyLink(const imports::TelegramProxy& proxy, const std::string& link) {
  const QUrl url(QString::fromStdString(link), QUrl::StrictMode);
  if (!url.isValid() || url.scheme() != QLatin1String("tg")) return std::nullopt;
  const QString host = proxy.kind == common::TelegramProxyKind::socks ? QStringLiteral("socks")
                                                                      : QStringLiteral("proxy");
  if (url.host() != host) return std::nullopt;
  const QUrlQuery query(url);
  if (query.queryItemValue(QStringLiteral("server"), QUrl::FullyDecoded) != QString::fromStdString(proxy.server))
    return std::nullopt;
  // Compared as text, so a missing port (an empty string) or one written as 01080 does not match
  // 1080.
  if (query.queryItemValue(QStringLiteral("port"), QUrl::FullyDecoded) != QString::number(proxy.port))
    return std::nullopt;
  return url;
}

bridge::Future<std::optional<QUrl>> telegramProxyLink(imports::SubscriptionsFile& file, std::string subscriptionId,
                                                      std::int64_t index) {
  // The id is copied into this call and not moved, because the links are read with it afterwards.
  auto reading = file.readById(subscriptionId);
  const std::optional<imports::Subscription> record = co_await reading;
  // The negative test comes before the cast, since -1 as an unsigned size would turn into a huge
  // number.
  if (!record || index < 0 || static_cast<std::size_t>(index) >= record->telegramProxies.size()) co_return std::nullopt;
  auto readingLinks = file.readTelegramLinks(subscriptionId);
  const std::vector<std::string> links = co_await readingLinks;
  // Proxies and links are separate lists joined by position, so the index is checked against each.
  // With three proxies but two links, index 2 passes the first check and stops here.
  if (static_cast<std::size_t>(index) >= links.size()) co_return std::nullopt;
  co_return checkedTelegramProxyLink(record->telegramProxies[static_cast<std::size_t>(index)],
                                     links[static_cast<std::size_t>(index)]);
}

namespace subscription_group_detail {

// The checked link; none after the "missing" notice, or when the row went.
bridge::Future<std::optional<QUrl>> shownTelegramLink(QPointer<QWidget> host, std::string subscriptionId,
                                                      std::int64_t index, SubscriptionActionContext context) {
  // An empty result means the caller has nothing left to say: either the notice was already shown
  // here, or there is no model or no widget to show it for.
  if (context.model == nullptr) co_return std::nullopt;
  auto finding = telegramProxyLink(context.model->file(), std::move(subscriptionId), index);
  const std::optional<QUrl> link = co_await finding;
  if (host.isNull()) co_return std::nullopt;
  if (!link) notice(context, texts::proxysLinkMissing(shell::localizedTexts(host)));
  co_return link;
}

}  // namespace subscription_group_detail

bridge::Future<void> copyTelegramProxyLink(QWidget* row, std::string subscriptionId, std::int64_t index,
                                           SubscriptionActionContext context) {
  QPointer<QWidget> host = row;
  auto finding = subscription_group_detail::shownTelegramLink(host, std::move(subscriptionId), index, context);
  const std::optional<QUrl> link = co_await finding;
  if (!link || host.isNull()) co_return;
  // The fully encoded form keeps special characters in the parameters escaped, so the copied text
  // can be read back as the same link.
  if (context.copyText) context.copyText(link->toString(QUrl::FullyEncoded));
  subscription_group_detail::notice(context, texts::proxyLinkCopied(shell::localizedTexts(host)));
}

bridge::Future<void> openTelegramProxy(QWidget* row, std::string subscriptionId, std::int64_t index,
                                       SubscriptionActionContext context) {
  QPointer<QWidget> host = row;
  auto finding = subscription_group_detail::shownTelegramLink(host, std::move(subscriptionId), index, context);
  const std::optional<QUrl> link = co_await finding;
  if (!link || host.isNull()) co_return;
  bool opened = false;
  try {
    opened = context.openLink && context.openLink(link->toString(QUrl::FullyEncoded).toStdString());
  } catch (...) {
    opened = false;
  }
  if (!opened) subscription_group_detail::notice(context, texts::couldntOpenTelegram(shell::localizedTexts(host)));
}

// Tests in up to two steps: first the running group's own probe, if the active entry is connected
// and a session exists, then the member tester for the servers still left. The page is reached
// only through callbacks, since it may be gone before the end.
bridge::Future<void> testSubscriptionServers(std::string subscriptionId, std::vector<ZaviraEntry> servers,
                                             std::optional<ZaviraEntry> activeServer, GroupTestSources sources,
                                             GroupTestPage page) {
  // Automatic entries are left out, because they stand for a choice among servers and not for one
  // server.
  std::vector<std::string> ids;
  for (const auto& e : servers)
    if (!isAutoEntry(e)) ids.push_back(entryId(e));
  // Stays empty when there is no tunnel handle, and the tester receives it in that state.
  MemberDelayTester::TunnelProbe probe;
  if (sources.tunnelHandle)
    if (auto handle = sources.tunnelHandle()) probe = MemberDelayTester::throughTunnel(std::move(*handle));
  // The connection check is made on the active entry itself; an active entry that is not connected
  // skips the group step.
  const bool runningHere = activeServer && sources.isConnectedEntry && sources.isConnectedEntry(*activeServer);
  const auto session = runningHere && sources.runningSession ? sources.runningSession() : nullptr;
  const bool busy = session != nullptr && sources.testRunningGroup;
  std::exception_ptr failure;
  if (busy) {
    if (page.setBusy) page.setBusy(true);
    try {
      auto probing = sources.testRunningGroup(session, "PROXY");
      co_await probing;
    } catch (...) {
      // The running group's probe never fails; the member test goes on.
    }
    if (sources.groups != nullptr && isAutoEntry(*activeServer)) {
      const auto measured = sources.groups->memberTestInput(*activeServer).first;
      // Drops the servers the group probe has just covered, so they are not measured twice. With
      // a, b, c and d listed and a and b in the automatic entry's group, c and d remain.
      std::erase_if(ids, [&](const std::string& id) {
        return std::find(measured.begin(), measured.end(), id) != measured.end();
      });
    }
  }
  // Skipped when the group probe covered everything. An empty list without that probe still goes
  // to the tester.
  if (sources.tester != nullptr && !(busy && ids.empty())) {
    try {
      auto testing = sources.tester->testMembers(subscriptionId, ids, probe, {});
      co_await testing;
    } catch (...) {
      // Kept for later so that the busy mark is cleared before the failure is reported.
      failure = std::current_exception();
    }
  }
  // A page that gives no shown callback counts as visible.
  const bool shown = !page.shown || page.shown();
  // Undone only if this run set it, and not on a page that is no longer shown.
  if (busy && page.setBusy && shown) page.setBusy(false);
  if (failure && shown && page.notice && page.texts != nullptr)
    page.notice(texts::latencyTestFailed(*page.texts, common::userErrorText(*page.texts, failure)));
}

// Not a coroutine itself: it passes on the future of the chosen action, moving the record and the
// context into it. Renewing and the list of skipped servers finish at once, so they fall through
// to the completed future at the end, as does an id that is not known here, such as expand or
// test.
bridge::Future<void> runSubscriptionAction(QWidget* row, std::string id, imports::Subscription s,
                                           SubscriptionActionContext context) {
  if (id == "rename") return renameSubscription(row, std::move(s), std::move(context));
  if (id == "auto") return changeAutoRefresh(row, std::move(s), std::move(context));
  if (id == "deviceId") return toggleDeviceId(row, std::move(s), std::move(context));
  if (id == "routing") return toggleSubscriptionRoutingAction(row, std::move(s), std::move(context));
  if (id == "delete") return deleteSubscription(row, std::move(s), std::move(context));
  if (id == "refetch") return refetchSubscription(row, std::move(s), std::move(context));
  if (id == "renew") openRenewPage(row, s, context);
  if (id == "skipped" && context.showSkipped) context.showSkipped(row, s);
  bridge::Promise<void> done;
  done.set_value();
  return done.future();
}

}  // namespace vexo::app::tunnels::screens
