/*
 * Decides what to tell the user about a server in trouble and builds the widgets that say it. The
 * free functions choose the automatic entry to offer, the number of other servers, the text and
 * buttons of a status and the location to open; the views' `build()` methods read the models, ask
 * those functions and lay out the answer. A view that follows models calls `follow()` ahead of its
 * first early return, so a notice that is hidden now still gets rebuilt when a model changes. The
 * buttons act on a model, on the page's router, or on both.
 */
#include "app/tunnels/screens/server_notices.hpp"

#include <algorithm>
#include <functional>
#include <utility>

#include <QBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QUrl>

#include "app/common/text_styles.hpp"
#include "app/shell/app_state_model.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/provider_scope.hpp"
#include "app/shell/router.hpp"
#include "app/shell/shell_pages.hpp"
#include "app/texts/active_connection_texts.hpp"
#include "app/texts/connections_texts.hpp"
#include "app/texts/core_errors_network_texts.hpp"
#include "app/texts/reports_statistics_texts.hpp"
#include "app/texts/routing_issues_logs_texts.hpp"
#include "app/texts/shell_texts.hpp"
#include "app/tunnels/auto/auto_entries.hpp"
#include "app/tunnels/auto/auto_group_model.hpp"
#include "app/tunnels/auto/auto_resolution.hpp"
#include "app/tunnels/control/active_zavira_controller.hpp"
#include "app/diagnostics/recovery/recovery_status_map.hpp"
#include "app/tunnels/screens/card_summary_cache.hpp"
#include "app/tunnels/screens/notice_row.hpp"
#include "app/common/wrap_row_layout.hpp"
#include "app/tunnels/store/zavira_list_model.hpp"

namespace vexo::app::tunnels::screens {

namespace server_notices_detail {

// There are two levels of absence: null for an entry that is not a Clash one, and a pointer to an
// empty optional for a Clash entry without a group. Callers check both. The pointer leads into
// `entry` and is good only as long as that entry lives.
const std::optional<AutoGroupInfo>* snGroupOf(const ZaviraEntry& entry) {
  const auto* clash = std::get_if<ClashZaviraEntry>(&entry);
  return clash != nullptr ? &clash->autoGroup : nullptr;
}

// True guarantees that `snGroupOf(entry)` is non-null and holds a group; `autoGroupMemberCount`
// dereferences both on the strength of this.
bool snIsBalancer(const ZaviraEntry& entry) {
  const auto* group = snGroupOf(entry);
  return group != nullptr && *group && (*group)->kind == AutoGroupKind::balancer;
}

// An automatic entry without a group stands for every server.
bool snListsServer(const ZaviraEntry& autoEntry, const std::string& serverId) {
  const auto* group = snGroupOf(autoEntry);
  if (group == nullptr || !*group) return true;
  const auto& members = (*group)->members;
  return std::find(members.begin(), members.end(), serverId) != members.end();
}

// HexArgb puts the alpha first, the form Qt style sheets read: half-transparent red becomes
// "#80ff0000". The plain `name()` would drop the alpha.
QString snCss(const QColor& c) { return c.name(QColor::HexArgb); }

// Server names and titles come from providers: never markup.
QLabel* snPlainLabel(const QString& text, const QColor& colour, QWidget* parent) {
  auto* label = new QLabel(parent);
  // Without this the label would use Qt's automatic detection, and a server named "<b>x</b>" would
  // show as a bold x.
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setText(text);
  label->setStyleSheet(QStringLiteral("color: %1;").arg(snCss(colour)));
  return label;
}

// Turns the exception for missing texts into null. A view builds from its constructor, possibly
// before it has a parent, so missing texts are an ordinary state there and the builders just show
// nothing.
const texts::AppLocalizations* snTextsOf(const QWidget* w) {
  try {
    return &shell::localizedTexts(w);
  } catch (const shell::NoLocalizedTexts&) {
    return nullptr;
  }
}

// Returns a list of its own, empty when no list model is in scope, so callers need no null check.
ServerEntries snSavedEntries(const QWidget* w) {
  if (const ZaviraListModel* list = shell::findModel<ZaviraListModel>(w)) return list->entries();
  return {};
}

// The automatic alternative of the notices: only with the switch on, on a
// platform that runs automatic entries.
std::optional<ZaviraEntry> snAutoAlternative(const QWidget* w, const ZaviraEntry& server) {
  // A missing app state counts as the switch being off.
  const shell::AppStateModel* app = shell::findModel<shell::AppStateModel>(w);
  if (app == nullptr || !app->autoSelectOn()) return std::nullopt;
  return autoEntryForServer(snSavedEntries(w), server);
}

// Gives an empty string for `progress`, for which the notice draws a busy bar instead of a glyph.
QString snIconGlyph(ServerProblemIcon icon) {
  switch (icon) {
    case ServerProblemIcon::globeOff:
      return QStringLiteral("\u2298");
    case ServerProblemIcon::errorOutline:
      return QStringLiteral("\u24D8");
    case ServerProblemIcon::progress:
      break;
  }
  return {};
}

}  // namespace server_notices_detail

namespace snd = server_notices_detail;

// Reads only the id and the subscription of `server`, which need not be in `entries` itself. With
// "auto-s1" over a and b and "auto-s1~g" over c, server c gets "auto-s1~g", while an unlisted z
// falls back to "auto-s1".
std::optional<ZaviraEntry> autoEntryForServer(const ServerEntries& entries, const ZaviraEntry& server) {
  const auto& subscription = entrySubscriptionId(server);
  if (!subscription) return std::nullopt;
  std::vector<ZaviraEntry> candidates = liveAutoEntriesOf(entries, *subscription);
  // Balancers go before the emptiness check. That way a subscription with nothing but a balancer
  // yields none, and the fallback to `front()` below can neither meet an empty vector nor pick a
  // balancer.
  std::erase_if(candidates, snd::snIsBalancer);
  if (candidates.empty()) return std::nullopt;
  const std::string& id = entryId(server);
  for (const ZaviraEntry& candidate : candidates)
    if (snd::snListsServer(candidate, id)) return candidate;
  return candidates.front();
}

int autoGroupMemberCount(const ServerEntries& entries, const ZaviraEntry& autoEntry) {
  // The balancer's own list is counted as it stands, without looking its ids up in `entries`; the
  // other branch goes through the saved entries.
  if (snd::snIsBalancer(autoEntry)) return static_cast<int>((*snd::snGroupOf(autoEntry))->members.size());
  return static_cast<int>(autoEntryMembers(entries, autoEntry).size());
}

// With an automatic entry the count is its members less the server itself; without one it is the
// subscription's plain servers less the server. For server a in a group of a and b that gives 2 -
// 1 = 1, and with 3 usable members reported it gives 3 - 1 = 2.
int otherServersCount(const ServerEntries& entries, const ZaviraEntry& server,
                      const std::optional<ZaviraEntry>& autoEntry, std::optional<int> usable) {
  const std::string& id = entryId(server);
  if (!autoEntry) {
    const auto& subscription = entrySubscriptionId(server);
    // Automatic entries and servers that left the subscription are no alternatives and stay out.
    // With a, b and a removed c, server a is left with b alone: 1.
    return static_cast<int>(std::count_if(entries.begin(), entries.end(), [&](const ZaviraEntry& e) {
      return entrySubscriptionId(e) == subscription && !isAutoEntry(e) && !entryRemovedFromSubAt(e) && entryId(e) != id;
    }));
  }
  // The test is on the optional, not on the number: a reported 0 is an answer and must not fall
  // back to the saved member count.
  int count = usable ? *usable : autoGroupMemberCount(entries, *autoEntry);
  // A server that left its subscription was never counted among the members.
  if (!entryRemovedFromSubAt(server) && snd::snListsServer(*autoEntry, id)) --count;
  // A reported 0 less the listed server gives -1. Clamped to 0, it makes `serverTroubleMessage`
  // leave out its second sentence.
  return std::max(count, 0);
}

QString serverTroubleMessage(const texts::AppLocalizations& t, const ZaviraEntry& server, AutoPauseCause cause,
                             int others) {
  const QString title = zaviraEntryTitle(t, server);
  // Any cause other than `freeze` gets the handshake wording, so a new cause would need a branch
  // here.
  QString message = cause == AutoPauseCause::freeze ? texts::serverNotAnsweringConnections(t, title)
                                                    : texts::serverNotAnsweringHandshake(t, title);
  if (others > 0) message += QLatin1Char(' ') + texts::subscriptionMoreServers(t, others);
  return message;
}

// The order of `buttons` is the order on screen, with `pickAnotherServer` first wherever there are
// buttons. `canRefresh` matters only for `notAnswering`, and `hasAutoEntry` only for
// `notAnswering` and `gone`; the other states ignore both flags.
std::optional<ServerProblemLook> serverProblemLook(const texts::AppLocalizations& t, ServerRecoveryState status,
                                                   bool canRefresh, bool hasAutoEntry) {
  using B = ServerProblemButton;
  switch (status) {
    case ServerRecoveryState::idle:
    case ServerRecoveryState::noInternet:
      return std::nullopt;
    case ServerRecoveryState::refreshing:
      // The empty list leaves the notice with the progress icon and its text, and nothing to press
      // during the update.
      return ServerProblemLook{ServerProblemIcon::progress, texts::serverNotAnsweringUpdating(t), {}};
    case ServerRecoveryState::notAnswering: {
      ServerProblemLook look{
          ServerProblemIcon::errorOutline, texts::theServerIsNotAnswering(t), {B::pickAnotherServer}};
      if (canRefresh) look.buttons.push_back(B::updateSubscription);
      if (hasAutoEntry) look.buttons.push_back(B::switchToAuto);
      return look;
    }
    case ServerRecoveryState::gone: {
      ServerProblemLook look{ServerProblemIcon::errorOutline, texts::serverNoLonger(t), {B::pickAnotherServer}};
      if (hasAutoEntry) look.buttons.push_back(B::switchToAuto);
      return look;
    }
    case ServerRecoveryState::whitelist:
      return ServerProblemLook{ServerProblemIcon::globeOff, texts::looksLikeOnly(t), {B::pickAnotherServer}};
  }
  // Reached only by a value that no case names; it then shows no notice.
  return std::nullopt;
}

QString otherServersLocation(const ZaviraEntry& entry, bool compact) {
  const auto& subscription = entrySubscriptionId(entry);
  if (!subscription) return QStringLiteral("/tunnels");
  // The id is percent-encoded because it becomes a single path segment: "a/b" turns into
  // "/zavira/a%2Fb" and still matches one segment, where a raw slash would split it in two.
  const QString path = compact ? QStringLiteral("/tunnels")
                               : QStringLiteral("/zavira/") +
                                     QString::fromUtf8(QUrl::toPercentEncoding(QString::fromStdString(entryId(entry))));
  // Encoded as well, so that a "&" or "#" inside the subscription id cannot end the query value
  // early.
  return path + QStringLiteral("?sub=") +
         QString::fromUtf8(QUrl::toPercentEncoding(QString::fromStdString(*subscription)));
}

void showOtherServers(QWidget* context, const ZaviraEntry& entry) {
  shell::Router* router = shell::pageRouter(context);
  if (router == nullptr) return;
  // The layout is asked for at the click and not at the build, so a window resized in between
  // still leads to the location that fits it.
  router->go(otherServersLocation(entry, common::useCompactLayout(context)));
}

// The entry comes by value so that the coroutine keeps its own copy across the wait. `context` is
// a plain pointer and must not be touched after `router->go()`, which may take its page away.
bridge::Future<void> switchToAutoEntry(QWidget* context, ZaviraEntry autoEntry) {
  // Everything is taken before the move: the page goes with the location.
  QPointer<ActiveZaviraController> controller = shell::findModel<ActiveZaviraController>(context);
  QPointer<shell::AppStateModel> app = shell::findModel<shell::AppStateModel>(context);
  shell::Router* router = shell::pageRouter(context);
  // Without a controller nothing happens at all, not even the move to the entry's page. A missing
  // router, by contrast, only skips the move.
  if (!controller) co_return;
  // Started before the move and awaited after it, so the entry's page is on screen while the
  // connect is still running. Awaiting here would hold the page back until the connect ends.
  auto connecting = controller->connect(autoEntry, app.data(), /*automatic=*/false);
  if (router != nullptr)
    router->go(QStringLiteral("/zavira/") +
               QString::fromUtf8(QUrl::toPercentEncoding(QString::fromStdString(entryId(autoEntry)))));
  co_await connecting;
}

// ---- ServerTroubleBanner ----

ServerTroubleBanner::ServerTroubleBanner(ZaviraEntry entry, QWidget* parent)
    : ModelFollowingView(parent), entry_(std::move(entry)) {
  // `entry_` is a copy made at construction and stays as it was. A rebuild looks its id up in the
  // models again but keeps this title and subscription, so a changed entry needs a new banner.
  setObjectName(QStringLiteral("server-trouble-banner"));
  rebuildNow();
}

void ServerTroubleBanner::build() {
  QPointer<AutoGroupModel> groups = shell::findModel<AutoGroupModel>(this);
  shell::AppStateModel* app = shell::findModel<shell::AppStateModel>(this);
  ZaviraListModel* list = shell::findModel<ZaviraListModel>(this);
  // Must stay above the early return below: a banner hidden for want of a pause learns of a later
  // pause only through this connection. On later builds the call returns at once.
  follow(groups.data(), app, list);
  // The flag is set only once both models are found, so a build outside the tree does not use up
  // the one try. It is set before the load, and a rebuild caused by the load's own notices
  // therefore starts no second one. The load does not wait for the switch or for a pause.
  if (!autoLoadTried_ && groups && list != nullptr) {
    autoLoadTried_ = true;
    if (const auto chosen = autoEntryForServer(list->entries(), entry_)) (void)groups->loadEntryMemory(*chosen);
  }
  const texts::AppLocalizations* t = snd::snTextsOf(this);
  const std::optional<MemberPauseEvent> pause = groups ? groups->serverPause(entryId(entry_)) : std::nullopt;
  // A pause can only come from a non-null `groups`, so past the return below `groups`, `t` and
  // `pause` are used without further checks.
  const bool shown = t != nullptr && app != nullptr && app->autoSelectOn() && pause.has_value();
  setVisible(shown);
  if (!shown) return;

  const ServerEntries entries = snd::snSavedEntries(this);
  const std::optional<ZaviraEntry> autoEntry = autoEntryForServer(entries, entry_);
  // Stays empty without an automatic entry, in which case `otherServersCount` counts the
  // subscription's plain servers.
  const std::optional<int> usable = autoEntry ? groups->usableMemberCount(entryId(*autoEntry)) : std::nullopt;
  const int others = otherServersCount(entries, entry_, autoEntry, usable);

  const shell::AppTheme& theme = shell::themeOf(this);
  auto* box = new QFrame(this);
  box->setObjectName(QStringLiteral("serverTroubleBox"));
  // The selector names this one frame. A bare rule would be inherited by the labels and buttons
  // inside, and each would draw its own rounded background.
  box->setStyleSheet(QStringLiteral("QFrame#serverTroubleBox { background: %1; border-radius: 12px; }")
                         .arg(snd::snCss(theme.scheme.errorContainer)));
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(14, 12, 14, 10);
  column->setSpacing(8);
  auto* line = new QHBoxLayout;
  line->setSpacing(10);
  auto* icon = snd::snPlainLabel(QStringLiteral("\u26A0"), theme.scheme.onErrorContainer, box);
  icon->setWordWrap(false);
  line->addWidget(icon, 0, Qt::AlignTop);
  auto* text = snd::snPlainLabel(serverTroubleMessage(*t, entry_, pause->cause, others), theme.scheme.onErrorContainer,
                                 box);
  text->setObjectName(QStringLiteral("server-trouble-text"));
  // The stretch gives the text all the remaining width, so that it wraps within it while the glyph
  // stays beside the first line.
  line->addWidget(text, 1);
  column->addLayout(line);

  // The buttons stand at the end and go on to a further line when narrow.
  auto* buttonRow = new QWidget(box);
  buttonRow->setObjectName(QStringLiteral("server-trouble-buttons"));
  auto* buttons = new common::WrapRowLayout(8, buttonRow);
  buttons->setAlignment(Qt::AlignRight);
  // Captures a guarded model pointer and a copy of the id, so the click needs neither this view
  // nor its entry. Clearing the pause makes the model announce a change, and the rebuild scheduled
  // by that hides the banner.
  auto* keep = new CompactTextButton(texts::keep(*t), [groups, id = entryId(entry_)] {
    if (groups) groups->clearServerPause(id);
  });
  keep->setObjectName(QStringLiteral("server-trouble-keep"));
  buttons->addWidget(keep);
  if (autoEntry) {
    // `autoEntry` is a local of this build, so the click needs its own copy. The future is
    // dropped: the button does not wait for the connect.
    auto* toAuto = new CompactTextButton(texts::switchToAuto(*t),
                                         [this, target = *autoEntry] { (void)switchToAutoEntry(this, target); });
    toAuto->setObjectName(QStringLiteral("server-trouble-auto"));
    buttons->addWidget(toAuto);
  }
  column->addWidget(buttonRow);
  // `this->` is needed because the local `box` hides the method of the same name.
  this->box()->addWidget(box);
}

// ---- ServerProblemNotice ----

ServerProblemNotice::ServerProblemNotice(ZaviraEntry entry, QWidget* parent)
    : ModelFollowingView(parent), entry_(std::move(entry)) {
  setObjectName(QStringLiteral("server-problem-notice"));
  rebuildNow();
}

void ServerProblemNotice::build() {
  QPointer<diagnostics::RecoveryStatusMap> board = shell::findModel<diagnostics::RecoveryStatusMap>(this);
  shell::AppStateModel* app = shell::findModel<shell::AppStateModel>(this);
  ZaviraListModel* list = shell::findModel<ZaviraListModel>(this);
  // As in the banner, this stands before the early return, so that a notice hidden while the
  // status is idle appears when the status changes.
  follow(board.data(), app, list);
  const texts::AppLocalizations* t = snd::snTextsOf(this);
  const std::optional<ZaviraEntry> autoEntry = snd::snAutoAlternative(this, entry_);
  // Without a status board or texts there is no look, which hides the notice. The update button
  // depends on whether the board has a retry action, not on the entry.
  const std::optional<ServerProblemLook> look = board && t != nullptr
                                                    ? serverProblemLook(*t, board->statusOf(entryId(entry_)),
                                                                        board->hasRetryAction(), autoEntry.has_value())
                                                    : std::nullopt;
  setVisible(look.has_value());
  if (!look) return;

  const shell::AppTheme& theme = shell::themeOf(this);
  QWidget* icon = nullptr;
  if (look->icon == ServerProblemIcon::progress) {
    auto* busy = new QProgressBar;
    // An equal minimum and maximum puts the Qt bar into its busy state, which moves without
    // showing a percentage.
    busy->setRange(0, 0);
    busy->setTextVisible(false);
    busy->setFixedSize(14, 14);
    busy->setStyleSheet(
        QStringLiteral("QProgressBar::chunk { background: %1; }").arg(snd::snCss(theme.colors.status.danger)));
    icon = busy;
  } else {
    icon = snd::snPlainLabel(snd::snIconGlyph(look->icon), theme.colors.status.danger, nullptr);
  }
  icon->setObjectName(QStringLiteral("server-problem-icon"));
  std::vector<QWidget*> actions;
  for (const ServerProblemButton b : look->buttons) {
    // Each of the three button kinds assigns this pointer, so no null is pushed below. A new kind
    // needs its own case here.
    CompactTextButton* button = nullptr;
    switch (b) {
      case ServerProblemButton::pickAnotherServer:
        button = new CompactTextButton(texts::pickAnotherServer(*t), [this] { showOtherServers(this, entry_); });
        button->setObjectName(QStringLiteral("server-problem-pick"));
        break;
      case ServerProblemButton::updateSubscription:
        button = new CompactTextButton(texts::updateSubscription(*t), [board, id = entryId(entry_)] {
          if (board) board->retryServerRecovery(id);
        });
        button->setObjectName(QStringLiteral("server-problem-update"));
        break;
      case ServerProblemButton::switchToAuto:
        // Dereferencing `autoEntry` holds because `serverProblemLook` lists this button only when
        // told that there is an automatic entry.
        button = new CompactTextButton(texts::switchToAuto(*t),
                                       [this, target = *autoEntry] { (void)switchToAutoEntry(this, target); });
        button->setObjectName(QStringLiteral("server-problem-auto"));
        break;
    }
    actions.push_back(button);
  }
  auto* row = new NoticeRow(icon, look->text, std::move(actions), this);
  row->textLabel()->setObjectName(QStringLiteral("server-problem-text"));
  box()->addWidget(row);
}

// ---- PickAnotherServerButton ----

PickAnotherServerButton::PickAnotherServerButton(ZaviraEntry entry, QWidget* parent)
    : AutoViewFrame(parent), entry_(std::move(entry)) {
  rebuildNow();
}

// Follows no model, since nothing it shows depends on one, and never hides itself: whether the
// button appears is up to the page that places it.
void PickAnotherServerButton::build() {
  const texts::AppLocalizations* t = snd::snTextsOf(this);
  if (t == nullptr) return;
  auto* line = new QHBoxLayout;
  line->setContentsMargins(0, 0, 0, 0);
  auto* button = new CompactTextButton(
      texts::pickAnotherServer(*t), [this] { showOtherServers(this, entry_); }, this);
  button->setObjectName(QStringLiteral("pick-another-server"));
  line->addWidget(button);
  // The stretch takes up the rest of the row, so the button keeps its natural width at the left.
  line->addStretch(1);
  box()->addLayout(line);
}

// ---- MultiProxyYamlBanner ----

MultiProxyYamlBanner::MultiProxyYamlBanner(QWidget* parent) : AutoViewFrame(parent) {
  setObjectName(QStringLiteral("multi-proxy-yaml-banner"));
  rebuildNow();
}

// Shows the warning wherever it is placed; the condition for it lies with the owner, such as
// `MultiProxyHint`.
void MultiProxyYamlBanner::build() {
  const texts::AppLocalizations* t = snd::snTextsOf(this);
  if (t == nullptr) return;
  const shell::AppTheme& theme = shell::themeOf(this);
  auto* frame = new QFrame(this);
  frame->setObjectName(QStringLiteral("multiProxyYamlBox"));
  frame->setStyleSheet(
      QStringLiteral("QFrame#multiProxyYamlBox { background: %1; border: 1px solid %2; border-radius: 12px; }")
          .arg(snd::snCss(theme.colors.status.warningSoft), snd::snCss(theme.colors.status.warningMid)));
  auto* line = new QHBoxLayout(frame);
  line->setContentsMargins(14, 10, 14, 10);
  line->setSpacing(10);
  auto* icon = snd::snPlainLabel(QStringLiteral("\u26A0"), theme.colors.status.warning, frame);
  icon->setWordWrap(false);
  line->addWidget(icon, 0, Qt::AlignTop);
  auto* text = snd::snPlainLabel(texts::multiProxyYaml(*t), theme.colors.textPrimary, frame);
  text->setObjectName(QStringLiteral("multi-proxy-yaml-text"));
  line->addWidget(text, 1);
  box()->addWidget(frame);
}

// ---- MultiProxyHint ----

bool multiProxyHintShown(const std::optional<std::string>& text, std::optional<std::int64_t> proxyCount) {
  // A missing text or count means not known, which gives no warning. The text is searched for a
  // group last, after the cheap checks. "proxies: [a, b]" with a count of 2 warns; the same count
  // with a url-test group in the text does not.
  return text && !text->empty() && proxyCount && *proxyCount > 1 && !hasAutoGroup(*text);
}

MultiProxyHint::MultiProxyHint(ZaviraEntry entry, QWidget* parent)
    : ModelFollowingView(parent), entry_(std::move(entry)) {
  setObjectName(QStringLiteral("multi-proxy-hint"));
  rebuildNow();
}

void MultiProxyHint::build() {
  shell::AppStateModel* app = shell::findModel<shell::AppStateModel>(this);
  CardSummaryCache* cache = shell::findModel<CardSummaryCache>(this);
  follow(app, cache);
  // Nothing is read before the app state is loaded with a preset active:
  // without routing rules there is nothing to warn about.
  bool shown = app != nullptr && app->stateRead && app->activePresetId.has_value() && cache != nullptr;
  if (shown) {
    // Kept in a local so that `proxyCountFor` runs before `textFor`: C++ does not fix the order in
    // which two arguments of one call are evaluated.
    const std::optional<std::int64_t> count = cache->proxyCountFor(entry_);
    shown = multiProxyHintShown(cache->textFor(entryId(entry_)), count);
  }
  setVisible(shown);
  // The banner builds from its constructor, so it needs this view as its parent to find the texts
  // and the theme up the tree.
  if (shown) box()->addWidget(new MultiProxyYamlBanner(this));
}

}  // namespace vexo::app::tunnels::screens
