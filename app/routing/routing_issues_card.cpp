/*
 * Shows the routing issues of a model in two ways: a card that lists them, and a delayed snack bar
 * that points to them. The card throws its content away and builds it anew on a change, keeping
 * only whether the user opened it and whether the full list is wanted. The notice starts a timer
 * when the count of new issues rises, checks again when it fires whether there is still something
 * to say, and numbers its bars so that late callbacks can tell the newest from an outdated one.
 */
#include "app/routing/routing_issues_card.hpp"

#include <QHBoxLayout>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include <utility>

#include "app/routing/country_database_download.hpp"
#include "app/routing/geo_fetch_scheduler.hpp"
#include "app/routing/routing_problem_views.hpp"
#include "app/shell/app_state_model.hpp"
#include "app/shell/after_frame.hpp"
#include "app/shell/general_settings_actions.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/next_turn.hpp"
#include "app/shell/theme.hpp"
#include "app/shell/ui_log.hpp"
#include "app/texts/active_connection_texts.hpp"
#include "app/texts/connections_texts.hpp"
#include "app/texts/routing_issues_logs_texts.hpp"

namespace vexo::app::routing {

namespace routing_issues_card_detail {

QPushButton* cardButton(const QString& text, const QString& key, const char* kind, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  b->setObjectName(key);
  b->setProperty("vexoKind", QString::fromLatin1(kind));
  return b;
}

// The card's frame in the theme's warning colours.
class IssuesFrame final : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    const auto& status = shell::themeOf(this).colors.status;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(status.warningMid, 1));
    p.setBrush(status.warningSoft);
    // The half-pixel inset keeps the one-pixel border inside the widget and on pixel centres; on
    // the plain rectangle half of it would be clipped.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
  }
};

}  // namespace routing_issues_card_detail

namespace ricd = routing_issues_card_detail;

std::string countryDatabaseIssueKey() { return CountryDatabaseEndpoints{}.sourceAddress; }

// Decides whether the card offers a retry. A failed or missing download counts unless it is the
// country database, and a failed check counts only if its key starts with the stale-check prefix.
bool isRetryableIssue(const RoutingIssue& issue) {
  switch (issue.kind) {
    case RoutingIssueKind::downloadFailed:
    case RoutingIssueKind::missingAtConnect:
      return issue.key != countryDatabaseIssueKey();
    case RoutingIssueKind::checkFailed:
      return issue.key.starts_with("stale-check:");
    case RoutingIssueKind::failedInCore:
    case RoutingIssueKind::entrySkipped:
    case RoutingIssueKind::cleanupFailed:
      return false;
  }
  return false;
}

// Without a scheduler nothing happens. Without the app state the retry goes out with no preset,
// and the database key is passed along either way.
void retryRoutingIssues(GeoFetchScheduler* scheduler, const shell::AppStateModel* appState) {
  if (scheduler == nullptr) return;
  scheduler->retryIssues(appState != nullptr ? appState->activePresetId : std::nullopt, countryDatabaseIssueKey());
}

// ---- the card ----

RoutingIssuesCard::RoutingIssuesCard(std::shared_ptr<RoutingIssuesModel> issues, std::function<void()> retry,
                                     QWidget* textsFrom, QWidget* parent)
    : QWidget(parent), issues_(std::move(issues)), retryAction_(std::move(retry)), textsFrom_(textsFrom) {
  setObjectName(QStringLiteral("routing-issues-slot"));
  column_ = new QVBoxLayout(this);
  // Apart from the cards above it only while it shows.
  column_->setContentsMargins(0, 12, 0, 0);
  // The model may be null; the card then counts as empty and stays hidden.
  if (issues_) {
    // Several changes within one turn of the event loop lead to one rebuild, with rebuildQueued_
    // as the shared mark.
    connect(issues_.get(), &RoutingIssuesModel::changed, this,
            [this] { shell::queueOncePerTurn(this, rebuildQueued_, [this] { rebuild(); }); });
  }
  rebuild();
}

void RoutingIssuesCard::rebuild() {
  // Cleared first, so that a change reported from here on can queue another pass.
  rebuildQueued_ = false;
  if (content_ != nullptr) {
    // A rebuild may run inside the click of a button that belongs to this content. Deleting it at
    // once would destroy the sender in the middle of its signal, so it is hidden now and deleted
    // from the event loop.
    content_->hide();
    content_->deleteLater();
    content_ = nullptr;
  }
  // These point into the old content and would dangle once it is deleted.
  show_ = more_ = retry_ = hide_ = nullptr;
  shownRows_ = 0;
  const std::vector<RoutingIssue> list = issues_ ? issues_->issues() : std::vector<RoutingIssue>{};
  if (list.empty()) {
    showAll_ = false;
    expanded_ = false;
    setVisible(false);
    return;
  }
  const QWidget* from = textsFrom_ ? textsFrom_.data() : this;
  const auto& l = shell::localizedTexts(from);
  // Issues not yet acknowledged force the card open; after that only the user's own wish keeps it
  // so.
  expanded_ = issues_->hasUnacknowledged() || shown_;
  if (!expanded_) showAll_ = false;
  auto* card = new ricd::IssuesFrame(this);
  card->setObjectName(QStringLiteral("routing-issues-card"));
  auto* inner = new QVBoxLayout(card);
  inner->setContentsMargins(16, 14, 16, 14);
  inner->setSpacing(8);
  const int count = static_cast<int>(list.size());
  if (!expanded_) {
    show_ = ricd::cardButton(texts::showAlt(l), QStringLiteral("routing-issues-show"), "text", card);
    connect(show_, &QPushButton::clicked, this, [this] {
      shown_ = true;
      rebuild();
    });
    inner->addWidget(new RoutingProblemsHeader(count, show_, card, from));
  } else {
    inner->addWidget(new RoutingProblemsHeader(count, nullptr, card, from));
    // With two issues more than the limit, the limit's number of rows show and the button offers 2
    // more. After a click the same place holds the button for fewer; at or below the limit there
    // is none.
    const bool cut = count > kRoutingIssuesShownRows && !showAll_;
    shownRows_ = cut ? kRoutingIssuesShownRows : count;
    const std::string databaseKey = countryDatabaseIssueKey();
    for (int i = 0; i < shownRows_; ++i) inner->addWidget(new RoutingProblemLine(list[i], databaseKey, card, from));
    if (count > kRoutingIssuesShownRows) {
      more_ = cut ? ricd::cardButton(texts::moreCount(l, count - kRoutingIssuesShownRows),
                                     QStringLiteral("routing-issues-more"), "text", card)
                  : ricd::cardButton(texts::showFewer(l), QStringLiteral("routing-issues-fewer"), "text", card);
      connect(more_, &QPushButton::clicked, this, [this] {
        showAll_ = !showAll_;
        rebuild();
      });
      auto* moreRow = new QHBoxLayout;
      moreRow->addWidget(more_);
      moreRow->addStretch(1);
      inner->addLayout(moreRow);
    }
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    if (std::any_of(list.begin(), list.end(), isRetryableIssue)) {
      retry_ = ricd::cardButton(QStringLiteral("↻  ") + texts::retry(l), QStringLiteral("routing-issues-retry"),
                                "outlined", card);
      connect(retry_, &QPushButton::clicked, this, [this] {
        if (retryAction_) retryAction_();
      });
      buttons->addWidget(retry_);
    }
    hide_ = ricd::cardButton(texts::hide(l), QStringLiteral("routing-issues-hide"), "text", card);
    connect(hide_, &QPushButton::clicked, this, [this] {
      // Both must be reset before the rebuild: the card folds only when shown_ is false and
      // nothing is unacknowledged.
      shown_ = false;
      showAll_ = false;
      // Acknowledging notifies only when something was new; the card
      // folds either way.
      if (issues_) issues_->acknowledgeAll();
      rebuild();
    });
    buttons->addWidget(hide_);
    buttons->addStretch(1);
    inner->addLayout(buttons);
  }
  content_ = card;
  column_->addWidget(card);
  setVisible(true);
}

// ---- the notice ----

RoutingIssuesNotice::RoutingIssuesNotice(shell::ScaffoldMessengerKey& key, QWidget* wrapper,
                                         std::function<void()> details, std::function<bool()> routingScreenShown,
                                         std::shared_ptr<common::Clock> clock, shell::LogSink log, QObject* parent)
    : QObject(parent),
      key_(key),
      wrapper_(wrapper),
      details_(std::move(details)),
      routingScreenShown_(std::move(routingScreenShown)),
      clock_(std::move(clock)),
      log_(std::move(log)) {}

// The timer and the connection can be withdrawn here. The snack bar's callbacks cannot, so they
// hold a weak pointer to alive_ and do nothing once it has expired.
RoutingIssuesNotice::~RoutingIssuesNotice() {
  if (timer_) clock_->cancel(*timer_);
  if (connection_) disconnect(connection_);
}

void RoutingIssuesNotice::setModel(std::shared_ptr<RoutingIssuesModel> issues) {
  // Setting the connected model again, or null after null, changes nothing and must not connect a
  // second time.
  if (issues == issues_ && (connection_ || !issues)) return;
  if (connection_) disconnect(connection_);
  issues_ = std::move(issues);
  if (issues_) {
    connection_ = connect(issues_.get(), &RoutingIssuesModel::changed, this, &RoutingIssuesNotice::onModelChanged);
  }
  // Called by hand because the new model may already hold issues that it will not announce again.
  onModelChanged();
}

void RoutingIssuesNotice::onModelChanged() {
  // Only a rise of the count goes on; other changes, such as an acknowledgement, leave a running
  // timer alone.
  if (!issues_ || issues_->newIssueCount() <= lastSeen_) return;
  lastSeen_ = issues_->newIssueCount();
  // Each rise restarts the delay, so a burst of issues ends in one notice after the last of them.
  if (timer_) clock_->cancel(*timer_);
  std::weak_ptr<bool> alive = alive_;
  timer_ = clock_->schedule(kRoutingIssuesNoticeDelay, [this, alive] {
    if (!alive.expired()) fire();
  });
}

void RoutingIssuesNotice::fire() {
  // The timer has fired, so its id is forgotten first and is not cancelled later.
  timer_.reset();
  if (!wrapper_ || !issues_) return;
  // During the delay the user may have acknowledged the issues, or they may have gone.
  if (!issues_->hasUnacknowledged() || issues_->issues().empty()) return;
  if (!shell::routingIssuesSnackShows(routingScreenShown_, log_)) return;
  shell::ScaffoldMessenger* messenger = key_.currentState();
  if (messenger == nullptr) return;
  const int generation = ++generation_;
  // Closes the previous bar only if it is on screen. One still waiting in the queue is dealt with
  // when its turn comes.
  if (onScreen_ && bar_) bar_->close();
  const auto& l = shell::localizedTexts(wrapper_.data());
  std::weak_ptr<bool> alive = alive_;
  shell::SnackBar bar;
  bar.text = texts::problemsRoutingLists(l);
  bar.duration = kRoutingIssuesNoticeDuration;
  bar.actionLabel = texts::details(l);
  bar.onAction = [this, alive] {
    if (alive.expired()) return;
    shell::uiLog(QStringLiteral("[routing-issues] the notice's Details opens the routing screen"));
    if (details_) details_();
  };
  // The handle reaches the shown hook through a holder: the bar may come
  // on screen only after later ones were made.
  auto holder = std::make_shared<std::optional<shell::SnackBarHandle>>();
  bar.onShown = [this, alive, generation, holder] {
    if (!alive.expired()) comeOnScreen(generation, holder);
  };
  bar_ = messenger->showSnackBar(std::move(bar));
  *holder = bar_;
  shell::uiLog(QStringLiteral("[routing-issues] the notice shows"));
  bar_->closed().then([this, alive, generation](const bridge::Future<shell::SnackBarClosedReason>&) {
    if (alive.expired()) return;
    // A bar that closes late must not clear the mark of its successor, hence the comparison with
    // its own number.
    if (onScreen_ == generation) onScreen_.reset();
  });
}

void RoutingIssuesNotice::comeOnScreen(int generation,
                                       const std::shared_ptr<std::optional<shell::SnackBarHandle>>& handle) {
  // If bar 1 waits behind others while bar 2 is made, it arrives with 1 against a current 2 and is
  // taken away again.
  if (generation == generation_) {
    onScreen_ = generation;
    return;
  }
  // A notice that waited behind others while a newer one was made.
  staleHandled_ = generation;
  // The shown hook can run before showSnackBar has returned and the holder is filled, so the
  // handle is read only after the next frame.
  shell::afterNextFrame([handle] {
    if (*handle) (*handle)->close(shell::SnackBarClosedReason::Remove);
  });
}

}  // namespace vexo::app::routing
