/*
 * Builds the card of one subscription from values the page hands over, together with the functions
 * that work out its texts, states and sums. The card keeps its own copy of the values, and build()
 * throws away the child widgets and lays them out again from that copy, once at construction and
 * again when the theme's colours change. An expanded card also gets the server list, where
 * groupCardInputs() feeds autoEntryCardData() for the group cards. Clicks go back to the page
 * through the stored callbacks, and an unset callback is skipped. Times are measured against the
 * clock value the page passed in, so ages stand still until new values come.
 */
#include "app/common/display_controls.hpp"
#include "app/common/figure_texts.hpp"
#include "app/tunnels/screens/subscription_card.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QPointer>
#include <QVBoxLayout>

#include <set>

#include <limits>
#include <utility>

#include "app/common/display_texts.hpp"
#include "app/common/enums.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/next_turn.hpp"
#include "app/shell/theme.hpp"
#include "app/texts/activity_logs_texts.hpp"
#include "app/texts/connections_texts.hpp"
#include "app/texts/core_errors_network_texts.hpp"
#include "app/texts/routing_issues_logs_texts.hpp"
#include "app/texts/subscriptions_texts.hpp"
#include "app/texts/tunnel_detail_texts.hpp"
#include "app/tunnels/screens/auto_group_views.hpp"
#include "app/tunnels/auto/auto_entries.hpp"
#include "app/tunnels/auto/auto_member_rows.hpp"
#include "app/tunnels/auto/auto_resolution.hpp"
#include "app/tunnels/screens/card_texts.hpp"
#include "app/tunnels/screens/server_notices.hpp"
#include "app/tunnels/screens/subscription_card_parts.hpp"
#include "app/tunnels/screens/zavira_row.hpp"
#include "app/tunnels/store/zavira_list_model.hpp"

namespace vexo::app::tunnels::screens {

namespace subscription_card_detail {

constexpr std::int64_t kDay = 86400;

QLabel* cardPlainLabel(const QString& text, const QString& name, QWidget* parent) {
  auto* label = new QLabel(parent);
  // Names, messages and hosts come from the provider.
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
  label->setObjectName(name);
  return label;
}

// QColor::name() without a format gives #RRGGBB, so any alpha is dropped here; the borders in
// build() ask for HexArgb to keep it.
QString colored(const QColor& c) { return QStringLiteral("color: %1;").arg(c.name()); }

}  // namespace subscription_card_detail

// The moment of expiry already counts as expired. Days are cut to whole ones, so "normal" needs at
// least eight full days: 691200 seconds left give 8 and normal, 691199 give 7 and soon. There is
// no case for a missing expiry; a 0 reads as expired under any clock from 1970 on.
ExpiryState expiryStateOf(std::int64_t expireEpochSec, std::int64_t nowEpochSec) {
  if (nowEpochSec >= expireEpochSec) return ExpiryState::expired;
  const std::int64_t days = (expireEpochSec - nowEpochSec) / subscription_card_detail::kDay;
  return days > 7 ? ExpiryState::normal : ExpiryState::soon;
}

QString subscriptionProblemText(const texts::AppLocalizations& l, const imports::Subscription& s) {
  using W = common::SubImportWarning;
  const auto warning = common::subImportWarningOf(s.lastError.value_or(""));
  // A code that subImportWarningOf() does not know, or no stored error at all, ends in the general
  // text.
  if (!warning) return texts::couldntRefresh(l);
  switch (*warning) {
    case W::refreshFailed:
      return texts::couldntRefresh(l);
    case W::providerMessage:
      // An empty message would leave the provider "saying" nothing, so it is treated like a
      // missing one.
      if (s.providerMessage && !s.providerMessage->empty())
        return texts::theProviderSays(l, QString::fromStdString(*s.providerMessage));
      return texts::subscriptionReturnedNo(l);
    case W::clashUnsupported:
    case W::noServersClash:
      return texts::subscriptionReturnedNo(l);
    case W::proxyProvidersOnly:
      return texts::subscriptionsServersCome(l);
    case W::tooComplex:
      return texts::subscriptionsAnswerToo(l);
    case W::unreadable:
      return texts::subscriptionsAnswerBroken(l);
    case W::deviceIdRequired:
      return texts::providerAsksDevice(l);
    case W::deviceLimitReached: {
      QString text = texts::providersDeviceLimit(l);
      // The provider's own announcement goes on a second line under the fixed text, and is left
      // out when empty.
      if (s.deviceLimitAnnounce && !s.deviceLimitAnnounce->empty())
        text += QLatin1Char('\n') + QString::fromStdString(*s.deviceLimitAnnounce);
      return text;
    }
    case W::notFound:
      return texts::providerDidntFind(l);
    case W::noServersSingBox:
      return texts::serversRecognizedSing(l);
    case W::noServersXray:
      return texts::serversRecognizedXray(l);
    case W::noServersUnknown:
      return texts::serversRecognizedURL(l);
    case W::noServersUriList:
      return texts::serversInTheSubscription(l);
    case W::urlMissing:
      return texts::urlMissingRe(l);
  }
  // Reached only by a value outside the cases above. The switch has no default, so a compiler can
  // warn when an enumerator is added without a text.
  return texts::couldntRefresh(l);
}

// Values are cut, not rounded: 3599 gives 59 minutes, 86399 gives 23 hours and 86400 gives 1 day.
// The day test must come before the last line, which takes whatever is left as hours.
QString agoText(const texts::AppLocalizations& l, std::int64_t a) {
  if (a < 60) return texts::justNow(l);
  if (a < 3600) return texts::minutesAgoShort(l, a / 60);
  if (a >= subscription_card_detail::kDay) return texts::daysAgoShort(l, a / subscription_card_detail::kDay);
  return texts::hoursAgoShort(l, a / 3600);
}

// When several reasons block the test, the tooltip names the first of them: not allowed, then
// already running, then no servers. The button is enabled exactly when the last branch is taken,
// so a new condition belongs in both places.
LatencyTestControl latencyTestControl(const texts::AppLocalizations& l, bool canTest, bool testing,
                                      std::size_t listedServers) {
  LatencyTestControl c;
  c.enabled = canTest && !testing && listedServers > 0;
  if (!canTest) c.tooltip = texts::disconnectToTestLatency(l);
  else if (testing) c.tooltip = texts::testing(l);
  else if (listedServers == 0) c.tooltip = texts::noServersToTest(l);
  else c.tooltip = texts::testLatency(l);
  return c;
}

std::uint64_t usedBytes(std::int64_t uploaded, std::int64_t downloaded) {
  // A negative counter becomes 0 before the cast, which would otherwise turn -1 into 2^64 - 1.
  const auto up = static_cast<std::uint64_t>(std::max<std::int64_t>(uploaded, 0));
  const auto down = static_cast<std::uint64_t>(std::max<std::int64_t>(downloaded, 0));
  const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  return up > top - down ? top : up + down;
}

double usageFraction(std::uint64_t used, std::int64_t allowance) {
  // Also keeps out a division by zero, where 0 of 0 would give NaN. Above the allowance the clamp
  // holds the bar full: 150 of 100 gives 1.0.
  if (allowance <= 0) return 0.0;
  const double f = static_cast<double>(used) / static_cast<double>(allowance);
  return std::clamp(f, 0.0, 1.0);
}

GroupCardInputs groupCardInputs(const ZaviraEntry& entry, const std::vector<ZaviraEntry>& entries,
                                const SubscriptionCardValues& values) {
  GroupCardInputs in;
  const std::string id = entryId(entry);
  // Read ahead of the active check, so an idle entry gets its usable count too. The remaining
  // fields stay empty for it.
  if (values.groups != nullptr) in.usableMembers = values.groups->usableMemberCount(id);
  if (!values.activeId || *values.activeId != id) return in;
  // The member the running group "PROXY" uses now, by its saved title.
  if (values.proxies != nullptr && values.proxies->snapshot()) {
    for (const auto& group : values.proxies->snapshot()->groups) {
      if (group.name != "PROXY") continue;
      const std::string& member = group.current;
      constexpr std::string_view prefix = "PROXY-";
      std::optional<std::string> title;
      // A member named "PROXY-abc" is looked up as the saved entry with id "abc".
      if (member.starts_with(prefix)) {
        const std::string saved = member.substr(prefix.size());
        for (const auto& e : entries)
          if (entryId(e) == saved) title = entryTitle(e);
      }
      // Asked only when no saved entry matched. An entry with an empty title does match, so
      // currentServer then stays unset and no other name is tried.
      if (!title && values.groups != nullptr) title = values.groups->memberTitle(id, member);
      if (title && !title->empty()) in.currentServer = *title;
      break;
    }
  }
  if (values.groups != nullptr) {
    if (const auto last = values.groups->lastSwitchToCurrent(id); last && last->reason != AutoSwitchReason::connect)
      in.lastSwitchAt = last->at;
    // Ping and speed come from the same row, the first one in the working state, so the two
    // figures belong to one server.
    for (const AutoMemberRow& row : memberRows(*values.groups, entry)) {
      if (row.state != AutoServerState::working) continue;
      in.pingMs = row.pingMs;
      in.speedBps = row.speedBps;
      break;
    }
  }
  return in;
}

// Leaves onTap unset; the server list adds it before it makes the card.
AutoEntryCardData autoEntryCardData(const texts::AppLocalizations& l, const ZaviraEntry& entry,
                                    const std::vector<ZaviraEntry>& entries, const SubscriptionCardValues& values,
                                    const GroupCardInputs& inputs, AutoTime now) {
  const std::string id = entryId(entry);
  // An empty activeId equals no id, so no entry is active then. The connected flag speaks of the
  // active tunnel alone, hence the check on the next line.
  const bool active = values.activeId == id;
  const bool connected = active && values.connected;
  AutoEntryStatusInputs status;
  if (values.list != nullptr) status.failure = autoEntryFailureText(l, *values.list, id);
  status.active = active;
  status.phase = connected ? EntryPhase::connected : EntryPhase::other;
  // Without a count from the group model, the members are counted from the subscription's own
  // entries.
  status.serverCount = inputs.usableMembers.value_or(autoGroupMemberCount(entries, entry));
  status.currentServer = inputs.currentServer;
  status.lastSwitchAt = inputs.lastSwitchAt;
  status.now = now;
  std::optional<QString> lastUsed;
  if (const auto used = entryLastUsedAt(entry))
    lastUsed = relativeTimeText(l, *used, std::chrono::time_point_cast<std::chrono::microseconds>(now));
  AutoEntryCardData card;
  card.entry = entry;
  card.status = autoEntryStatus(l, status);
  card.figures = autoEntryFigures(l, connected, inputs.pingMs, inputs.speedBps, lastUsed);
  card.selected = values.highlightedId == id;
  return card;
}

SubscriptionCard::SubscriptionCard(SubscriptionCardValues values, SubscriptionCardCallbacks callbacks, QWidget* parent)
    : QFrame(parent), values_(std::move(values)), callbacks_(std::move(callbacks)) {
  build();
}

void SubscriptionCard::changeEvent(QEvent* event) {
  QFrame::changeEvent(event);
  if (event->type() != QEvent::StyleChange && event->type() != QEvent::ParentChange) return;
  // build() sets a style sheet, which itself raises StyleChange. The colours were recorded before
  // that, so the event ends here and does not start another build.
  if (shell::themeOf(this).colors == builtWith_) return;
  // The rebuild waits for a later turn because it deletes the child widgets, which should not
  // happen while an event is still being delivered. Several events before that turn share one
  // rebuild.
  shell::queueOncePerTurn(this, rebuildQueued_, [this] {
    rebuildQueued_ = false;
    // The colours are compared again, since the theme may have gone back to the old ones while the
    // rebuild was queued.
    if (shell::themeOf(this).colors != builtWith_) build();
  });
}

void SubscriptionCard::build() {
  // Built anew: the old pieces go first.
  for (QWidget* child : findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) delete child;
  // A widget takes no second layout while it has one, so the old one must go before the new column
  // is made.
  delete layout();
  // The old list was among the deleted children. The pointer stays null while the card is
  // collapsed.
  list_ = nullptr;
  builtWith_ = shell::themeOf(this).colors;
  const auto& l = shell::localizedTexts(this);
  const shell::AppColors& colors = shell::themeOf(this).colors;
  const auto& s = values_.subscription;
  const QString id = QString::fromStdString(s.id);
  setObjectName(QStringLiteral("subscription-card-") + id);

  std::optional<ZaviraEntry> activeEntry;
  for (const auto& e : values_.entries)
    if (!activeEntry && values_.activeId && entryId(e) == *values_.activeId) activeEntry = e;
  active_ = activeEntry.has_value();
  setProperty("active", active_);
  // The selector names this frame, because a plain QFrame rule would also draw the border around
  // child frames and labels. The values are passed in one arg() call, so a percent sign inside the
  // name is not taken for a placeholder.
  setStyleSheet(QStringLiteral("QFrame#%1 { border: %2px solid %3; border-radius: 10px; }")
                    .arg(objectName(), active_ ? QStringLiteral("1.4") : QStringLiteral("1"),
                         (active_ ? colors.accentPalette.accent : colors.line).name(QColor::HexArgb)));

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  SubscriptionHeaderFacts facts;
  facts.subscription = s;
  facts.holdsActive = active_;
  facts.activeEntry = activeEntry;
  facts.connected = values_.connected;
  facts.routingChoice = values_.routingChoice;
  facts.busy = values_.refreshing;
  facts.canTest = values_.canTest;
  facts.testing = values_.testing;
  facts.expanded = values_.expanded;
  facts.lastRefresh = values_.lastRefresh;
  facts.nowEpochSec = values_.nowEpochSec;
  // Automatic entries are left out, so the header gets the saved servers alone.
  for (const auto& e : values_.entries)
    if (!isAutoEntry(e)) facts.servers.push_back(e);
  // A copy, since it is moved into the header row below and the next build() needs the original.
  // "test" and "expand" are set after it and replace page handlers under the same keys.
  SubscriptionMenuHandlers handlers = callbacks_.menu;
  QPointer<SubscriptionCard> self(this);
  handlers["test"] = [self] {
    if (self && self->callbacks_.testLatency) self->callbacks_.testLatency();
  };
  handlers["expand"] = [self] {
    if (self && self->callbacks_.toggleExpanded) self->callbacks_.toggleExpanded();
  };
  column->addWidget(new SubscriptionHeaderRow(std::move(facts), std::move(handlers), this));

  // Does not depend on the expanded state, so a collapsed card shows the problem too.
  if (s.lastError) {
    // Under the row, starting under the name (after the avatar).
    auto* holder = new QWidget(this);
    auto* indent = new QHBoxLayout(holder);
    indent->setContentsMargins(12 + SubscriptionAvatar::kSide + 10, 0, 10, 8);
    auto* line = new WarningLine(subscriptionProblemText(l, s), holder);
    line->setObjectName(QStringLiteral("subscription-error-line"));
    indent->addWidget(line);
    column->addWidget(holder);
  }

  if (values_.expanded) {
    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setObjectName(QStringLiteral("subscription-divider"));
    divider->setFixedHeight(1);
    divider->setStyleSheet(QStringLiteral("background: %1; border: none;").arg(colors.line.name(QColor::HexArgb)));
    column->addWidget(divider);
    list_ = buildServerList();
    column->addWidget(list_);
  }
  // Pieces added to a card on screen show only when told to.
  if (isVisible())
    for (QWidget* child : findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) child->show();
}

// Lays the rows out in a fixed order: live automatic entries, dropped ones, saved servers,
// Telegram proxies. With none of these the list holds just the "no servers" note.
QWidget* SubscriptionCard::buildServerList() {
  using subscription_card_detail::cardPlainLabel;
  using subscription_card_detail::colored;
  const auto& l = shell::localizedTexts(this);
  const shell::AppColors& colors = shell::themeOf(this).colors;
  const auto& sub = values_.subscription;
  const std::vector<ZaviraEntry>& entries = values_.entries;
  auto* list = new QWidget(this);
  list->setObjectName(QStringLiteral("subscription-server-list"));
  auto* rows = new QVBoxLayout(list);
  rows->setContentsMargins(6, 3, 6, 3);
  rows->setSpacing(3);
  QPointer<SubscriptionCard> self(this);
  // The id is copied into the handler and the card is held by a QPointer, so a click that comes
  // after the card is gone does nothing.
  const auto open = [self](const std::string& id) {
    return [self, id] {
      if (self && self->callbacks_.openTunnel) self->callbacks_.openTunnel(id);
    };
  };
  const AutoTime now = std::chrono::system_clock::from_time_t(static_cast<std::time_t>(values_.nowEpochSec));
  const auto groupCard = [&](const ZaviraEntry& e) {
    AutoEntryCardData data = autoEntryCardData(l, e, entries, values_, groupCardInputs(e, entries, values_), now);
    data.onTap = open(entryId(e));
    auto* card = new AutoEntryCard(std::move(data), list);
    card->setProperty("zaviraId", QString::fromStdString(entryId(e)));
    return card;
  };
  const auto noServers = [&] {
    auto* none = cardPlainLabel(texts::noServersSubscription(l), QStringLiteral("no-servers"), list);
    none->setStyleSheet(colored(colors.textSecondary));
    rows->addWidget(none);
  };

  std::vector<ZaviraEntry> servers;
  std::vector<ZaviraEntry> autos;
  for (const auto& e : entries) (isAutoEntry(e) ? autos : servers).push_back(e);
  const auto& proxies = sub.telegramProxies;
  if (servers.empty() && proxies.empty() && autos.empty()) {
    noServers();
    return list;
  }
  // Holds the id a balancer entry would have for each saved server. Automatic entries with such an
  // id get no card in the two loops below; the server loop looks them up and puts their card in
  // the server's place.
  std::set<std::string> balancerIds;
  for (const auto& e : servers) balancerIds.insert(balancerEntryId(sub.id, entryId(e)));
  // The live automatic entries first, then those the subscription dropped.
  for (const auto& e : liveAutoEntriesOf(entries, sub.id))
    if (!balancerIds.contains(entryId(e))) rows->addWidget(groupCard(e));
  for (const auto& e : autos)
    if (entryRemovedFromSubAt(e) && !balancerIds.contains(entryId(e))) rows->addWidget(groupCard(e));
  // The early return covers a wholly empty list only, so a subscription with just group cards or
  // proxies still gets the note here.
  if (servers.empty()) noServers();

  // The member rows of the subscription's automatic groups, by server id.
  std::map<std::string, AutoMemberRow> memberOf;
  // emplace() keeps the first row it sees, so a server that belongs to two groups shows the data
  // of the first. Rows without an entry id are skipped.
  if (values_.groups != nullptr)
    for (const auto& a : autos)
      for (const AutoMemberRow& row : memberRows(*values_.groups, a))
        if (row.entryId) memberOf.emplace(*row.entryId, row);
  // The engine's delays are used only when the running tunnel matches this subscription; otherwise
  // runningDelays stays empty. A name with no measured delay keeps its key with an empty value.
  const bool ownGroupRuns = values_.connected && matchesItemKey(values_.activeId, sub.id);
  GroupDelays runningDelays;
  if (ownGroupRuns && values_.proxies != nullptr)
    for (const auto& [name, ms] : values_.proxies->delays())
      runningDelays[name] = ms ? std::optional<std::int64_t>(*ms) : std::nullopt;
  LatencyResults results;
  if (values_.latencies)
    for (const auto& [key, d] : *values_.latencies)
      results[key] = LatencyResult{d.delay_ms ? std::optional<std::int64_t>(static_cast<std::int64_t>(*d.delay_ms))
                                              : std::nullopt,
                                   d.error, key};

  for (const auto& e : servers) {
    const std::string id = entryId(e);
    // The active server keeps its own row even when it has a balancer entry. A server replaced by
    // a group card gets no latency badge and is not reported through latencyShown.
    if (values_.activeId != id)
      if (const auto balancer = balancerEntryFor(entries, e, values_.activeId)) {
        rows->addWidget(groupCard(*balancer));
        continue;
      }
    ZaviraRow::Options options;
    options.selected = values_.highlightedId == id;
    std::optional<std::int64_t> shownMs;
    std::optional<std::string> error;
    bool hasBadge = false;
    // Group data comes before the server's own test result. The delay is chosen by
    // memberDelayToShow(), while the error is looked up under the member's name and not under the
    // server id.
    if (const auto member = memberOf.find(id); member != memberOf.end()) {
      options.member = member->second;
      // Without test results this passes null rather than an empty map, so the two cases can be
      // told apart.
      shownMs = memberDelayToShow(member->second, runningDelays, values_.latencies ? &results : nullptr);
      if (const auto r = results.find(member->second.name); r != results.end()) error = r->second.error;
      hasBadge = true;
    } else if (const auto r = results.find(id); r != results.end()) {
      shownMs = r->second.delayMs;
      error = r->second.error;
      hasBadge = true;
    }
    // A failed or missing measurement still gets a badge; a server with neither a member row nor a
    // result gets none.
    if (hasBadge) {
      QLabel* badge = new common::LatencyBadge(shownMs);
      badge->setObjectName(QStringLiteral("latency-badge"));
      // The core's error text: plain, never markup.
      if (error) badge->setToolTip(Qt::convertFromPlainText(QString::fromStdString(*error)));
      options.trailingOverride = badge;
      // Reported only for a result stored under the server's own id; one stored only under a
      // member name is shown but not reported. The call runs inside build(), so it can come during
      // construction and again, with the same values, after a theme change.
      if (values_.latencies && results.contains(id) && callbacks_.latencyShown)
        callbacks_.latencyShown(id, zaviraEntryTitle(l, e), common::latencyText(shownMs));
    }
    options.onTap = open(id);
    auto* row = new ZaviraRow(e, std::move(options), list);
    row->setProperty("zaviraId", QString::fromStdString(id));
    rows->addWidget(row);
  }
  for (std::size_t i = 0; i < proxies.size(); ++i) {
    // The index is the position in the subscription's proxy list and is copied into both handlers,
    // so whoever handles the click must count in that same order.
    const auto index = static_cast<std::int64_t>(i);
    rows->addWidget(new TelegramProxyRow(
        proxies[i], index,
        [self, index] {
          if (self && self->callbacks_.openTelegramProxy) self->callbacks_.openTelegramProxy(index);
        },
        [self, index] {
          if (self && self->callbacks_.copyTelegramProxy) self->callbacks_.copyTelegramProxy(index);
        },
        list));
  }
  rows->addSpacing(3);
  return list;
}

}  // namespace vexo::app::tunnels::screens
