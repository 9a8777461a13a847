#include "app/common/figure_texts.hpp"
#include "app/tunnels/screens/subscription_card.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QPointer>
#include <QVBoxLayout>

#include <array>
#include <limits>
#include <utility>

#include "app/common/display_texts.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/theme.hpp"
#include "app/texts/activity_logs_texts.hpp"
#include "app/texts/connections_texts.hpp"
#include "app/texts/core_errors_network_texts.hpp"
#include "app/texts/routing_issues_logs_texts.hpp"
#include "app/texts/subscriptions_texts.hpp"
#include "app/texts/tunnel_detail_texts.hpp"
#include "app/tunnels/screens/auto_group_views.hpp"
#include "app/tunnels/screens/zavira_row.hpp"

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

QString colored(const QColor& c) { return QStringLiteral("color: %1;").arg(c.name()); }

}  // namespace subscription_card_detail

ExpiryState expiryStateOf(std::int64_t expireEpochSec, std::int64_t nowEpochSec) {
  if (nowEpochSec >= expireEpochSec) return ExpiryState::expired;
  const std::int64_t days = (expireEpochSec - nowEpochSec) / subscription_card_detail::kDay;
  return days > 7 ? ExpiryState::normal : ExpiryState::soon;
}

std::optional<SubscriptionWarning> subscriptionWarningOf(const std::string& lastError) {
  static constexpr std::array<const char*, 15> kNames{
      "clashUnsupported", "noServersSingBox",   "noServersXray", "noServersUnknown", "noServersUriList",
      "urlMissing",       "deviceIdRequired",   "deviceLimitReached", "notFound",    "noServersClash",
      "proxyProvidersOnly", "tooComplex",       "unreadable",    "providerMessage",  "refreshFailed"};
  constexpr std::string_view prefix = "subwarn:";
  if (!lastError.starts_with(prefix)) return std::nullopt;
  const std::string_view name = std::string_view(lastError).substr(prefix.size());
  for (std::size_t i = 0; i < kNames.size(); ++i)
    if (name == kNames[i]) return static_cast<SubscriptionWarning>(i);
  return std::nullopt;
}

QString subscriptionProblemText(const texts::AppLocalizations& l, const imports::Subscription& s) {
  using W = SubscriptionWarning;
  const auto warning = subscriptionWarningOf(s.lastError.value_or(""));
  if (!warning) return texts::couldntRefresh(l);
  switch (*warning) {
    case W::refreshFailed:
      return texts::couldntRefresh(l);
    case W::providerMessage:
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
  return texts::couldntRefresh(l);
}

QString agoText(const texts::AppLocalizations& l, std::int64_t a) {
  if (a < 60) return texts::justNow(l);
  if (a < 3600) return texts::minutesAgoShort(l, a / 60);
  if (a >= subscription_card_detail::kDay) return texts::daysAgoShort(l, a / subscription_card_detail::kDay);
  return texts::hoursAgoShort(l, a / 3600);
}

LatencyTestControl latencyTestControl(const texts::AppLocalizations& l, bool canTest, bool testing,
                                      std::size_t listedServers) {
  LatencyTestControl c;
  c.enabled = canTest && !testing && listedServers > 0;
  if (!canTest)
    c.tooltip = texts::disconnectToTestLatency(l);
  else if (testing)
    c.tooltip = texts::testing(l);
  else if (listedServers == 0)
    c.tooltip = texts::noServersToTest(l);
  else
    c.tooltip = texts::testLatency(l);
  return c;
}

std::uint64_t usedBytes(std::int64_t uploaded, std::int64_t downloaded) {
  const auto up = static_cast<std::uint64_t>(std::max<std::int64_t>(uploaded, 0));
  const auto down = static_cast<std::uint64_t>(std::max<std::int64_t>(downloaded, 0));
  const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  return up > top - down ? top : up + down;
}

double usageFraction(std::uint64_t used, std::int64_t allowance) {
  if (allowance <= 0) return 0.0;
  const double f = static_cast<double>(used) / static_cast<double>(allowance);
  return std::clamp(f, 0.0, 1.0);
}

SubscriptionCard::SubscriptionCard(SubscriptionCardValues values, SubscriptionCardCallbacks callbacks,
                                   QWidget* parent)
    : QFrame(parent), values_(std::move(values)), callbacks_(std::move(callbacks)) {
  using subscription_card_detail::cardPlainLabel;
  using subscription_card_detail::colored;
  const auto& l = shell::localizedTexts(this);
  const shell::AppColors& colors = shell::themeOf(this).colors;
  const auto& s = values_.subscription;
  const QString id = QString::fromStdString(s.id);
  setObjectName(QStringLiteral("subscription-card-") + id);

  std::size_t listed = 0;
  std::optional<ZaviraEntry> activeEntry;
  for (const auto& e : values_.entries) {
    if (!isAutoEntry(e)) ++listed;
    if (!activeEntry && values_.activeId && entryId(e) == *values_.activeId) activeEntry = e;
  }
  active_ = activeEntry.has_value();
  setProperty("active", active_);
  setStyleSheet(QStringLiteral("QFrame#%1 { border: %2px solid %3; border-radius: 10px; }")
                    .arg(objectName(), active_ ? QStringLiteral("1.4") : QStringLiteral("1"),
                         (active_ ? colors.accentPalette.accent : colors.line).name()));

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 2, 0, 2);
  column->setSpacing(0);
  auto* headerLine = new QHBoxLayout;
  headerLine->setContentsMargins(0, 0, 6, 0);

  SubscriptionHeaderFacts facts;
  facts.subscription = s;
  facts.holdsActive = active_;
  facts.activeEntry = activeEntry;
  facts.routingChoice = values_.routingChoice;
  facts.busy = values_.refreshing;
  facts.nowEpochSec = values_.nowEpochSec;
  for (const auto& e : values_.entries)
    if (!isAutoEntry(e)) facts.servers.push_back(e);
  headerLine->addWidget(new SubscriptionHeaderRow(std::move(facts), callbacks_.menu, this), 1);

  const LatencyTestControl test = latencyTestControl(l, values_.canTest, values_.testing, listed);
  auto* testButton = new QToolButton(this);
  testButton->setObjectName(QStringLiteral("subscription-test-") + id);
  testButton->setText(values_.testing ? QStringLiteral("◌") : QStringLiteral("◔"));
  testButton->setMinimumSize(32, 32);
  testButton->setAutoRaise(true);
  testButton->setToolTip(test.tooltip);
  testButton->setEnabled(test.enabled);
  connect(testButton, &QToolButton::clicked, this, [this] {
    if (callbacks_.testLatency) callbacks_.testLatency();
  });
  headerLine->addWidget(testButton, 0, Qt::AlignVCenter);

  auto* refresh = new QToolButton(this);
  refresh->setObjectName(QStringLiteral("subscription-refresh-") + id);
  refresh->setText(QStringLiteral("⟳"));
  refresh->setAutoRaise(true);
  refresh->setEnabled(!values_.refreshing);
  connect(refresh, &QToolButton::clicked, this, [this] { onSubscriptionMenuChoice(callbacks_.menu, "refetch"); });
  headerLine->addWidget(refresh, 0, Qt::AlignVCenter);

  auto* expand = new QToolButton(this);
  expand->setObjectName(QStringLiteral("subscription-expand-") + id);
  expand->setText(values_.expanded ? QStringLiteral("▴") : QStringLiteral("▾"));
  expand->setAutoRaise(true);
  connect(expand, &QToolButton::clicked, this, [this] {
    if (callbacks_.toggleExpanded) callbacks_.toggleExpanded();
  });
  headerLine->addWidget(expand, 0, Qt::AlignVCenter);
  column->addLayout(headerLine);

  if (s.quota) {
    const std::uint64_t used = usedBytes(s.quota->upload, s.quota->download);
    auto* usage = new QHBoxLayout;
    usage->setContentsMargins(14, 0, 6, 2);
    usage->setSpacing(6);
    if (s.quota->total <= 0) {
      usage->addWidget(cardPlainLabel(texts::used(l, common::iecByteText(used)), QStringLiteral("subscription-usage"), this));
    } else {
      auto* bar = new QProgressBar(this);
      bar->setObjectName(QStringLiteral("subscription-usage-bar"));
      bar->setFixedSize(40, 4);
      bar->setTextVisible(false);
      bar->setRange(0, 1000);
      bar->setValue(static_cast<int>(usageFraction(used, s.quota->total) * 1000.0));
      const bool over = s.quota->expireEpochSec && *s.quota->expireEpochSec <= values_.nowEpochSec;
      bar->setStyleSheet(QStringLiteral("QProgressBar::chunk { background: %1; }")
                             .arg((over ? colors.status.danger : colors.accentPalette.accent).name()));
      usage->addWidget(bar, 0, Qt::AlignVCenter);
      usage->addWidget(cardPlainLabel(common::iecByteText(used) + QStringLiteral(" / ") +
                                          common::iecByteText(static_cast<std::uint64_t>(s.quota->total)),
                                      QStringLiteral("subscription-usage"), this));
    }
    usage->addStretch(1);
    column->addLayout(usage);
  }

  if (s.lastError) {
    const QString problem = subscriptionProblemText(l, s);
    auto* line = cardPlainLabel(QStringLiteral("⚠ ") + problem, QStringLiteral("subscription-error-line"), this);
    line->setWordWrap(true);
    line->setToolTip(problem);
    line->setStyleSheet(colored(colors.status.danger) + QStringLiteral(" margin-left: 14px;"));
    column->addWidget(line);
  }

  if (values_.expanded) {
    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setObjectName(QStringLiteral("subscription-divider"));
    column->addWidget(divider);
    list_ = buildServerList();
    column->addWidget(list_);
  }
}

QWidget* SubscriptionCard::buildServerList() {
  using subscription_card_detail::cardPlainLabel;
  using subscription_card_detail::colored;
  const auto& l = shell::localizedTexts(this);
  const shell::AppColors& colors = shell::themeOf(this).colors;
  auto* list = new QWidget(this);
  list->setObjectName(QStringLiteral("subscription-server-list"));
  auto* rows = new QVBoxLayout(list);
  rows->setContentsMargins(6, 3, 6, 3);
  rows->setSpacing(3);
  std::size_t servers = 0;
  for (const auto& e : values_.entries) {
    if (isAutoEntry(e)) continue;
    ++servers;
    const std::string id = entryId(e);
    ZaviraRow::Options options;
    options.selected = values_.highlightedId == id;
    if (values_.latencies) {
      if (const auto it = values_.latencies->find(id); it != values_.latencies->end()) {
        const auto& d = it->second;
        QLabel* badge = makeLatencyBadge(
            colors, d.delay_ms ? std::optional<std::int64_t>(static_cast<std::int64_t>(*d.delay_ms)) : std::nullopt);
        badge->setObjectName(QStringLiteral("latency-badge"));
        if (d.error) badge->setToolTip(QString::fromStdString(*d.error));
        options.trailingOverride = badge;
      }
    }
    QPointer<SubscriptionCard> self(this);
    options.onTap = [self, id] {
      if (self && self->callbacks_.openTunnel) self->callbacks_.openTunnel(id);
    };
    auto* row = new ZaviraRow(e, std::move(options), list);
    row->setProperty("zaviraId", QString::fromStdString(id));
    rows->addWidget(row);
  }
  if (servers == 0) {
    auto* none = cardPlainLabel(texts::noServersSubscription(l), QStringLiteral("no-servers"), list);
    none->setStyleSheet(colored(colors.textSecondary));
    rows->addWidget(none);
  }
  const auto& proxies = values_.subscription.telegramProxies;
  for (std::size_t i = 0; i < proxies.size(); ++i) {
    const auto index = static_cast<std::int64_t>(i);
    auto* card = new QFrame(list);
    card->setObjectName(QStringLiteral("telegram-proxy-%1").arg(index));
    card->setToolTip(texts::telegramConnectsThrough(l));
    auto* line = new QHBoxLayout(card);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    const bool socks = proxies[i].kind == common::TelegramProxyKind::socks;
    auto* title =
        cardPlainLabel(socks ? texts::telegramSocks5Proxy(l) : texts::telegramProxy(l), QStringLiteral("title"), card);
    QFont bold = title->font();
    bold.setWeight(QFont::DemiBold);
    title->setFont(bold);
    titles->addWidget(title);
    auto* server = cardPlainLabel(common::sanitizeSingleLine(QString::fromStdString(proxies[i].server)),
                                  QStringLiteral("server"), card);
    server->setStyleSheet(colored(colors.textSecondary));
    titles->addWidget(server);
    line->addLayout(titles, 1);
    auto* open = new QPushButton(texts::openInTelegram(l), card);
    open->setObjectName(QStringLiteral("telegram-open-%1").arg(index));
    open->setProperty("vexoKind", QStringLiteral("text"));
    connect(open, &QPushButton::clicked, this, [this, index] {
      if (callbacks_.openTelegramProxy) callbacks_.openTelegramProxy(index);
    });
    line->addWidget(open);
    auto* copy = new QToolButton(card);
    copy->setObjectName(QStringLiteral("telegram-copy-%1").arg(index));
    copy->setText(QStringLiteral("❐"));
    copy->setToolTip(texts::copyLink(l));
    connect(copy, &QToolButton::clicked, this, [this, index] {
      if (callbacks_.copyTelegramProxy) callbacks_.copyTelegramProxy(index);
    });
    line->addWidget(copy);
    rows->addWidget(card);
  }
  return list;
}

void SubscriptionCard::mouseReleaseEvent(QMouseEvent* event) {
  // A tap on the header outside its controls folds or unfolds the card.
  QFrame::mouseReleaseEvent(event);
  if (list_ != nullptr && event->position().y() >= list_->y()) return;
  if (event->button() == Qt::LeftButton && callbacks_.toggleExpanded) callbacks_.toggleExpanded();
}

}  // namespace vexo::app::tunnels::screens
