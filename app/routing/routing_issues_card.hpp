#pragma once
// The routing issues on screen: the card at the top of the routing screen
// (collapsed behind Show, expanded while there are issues the user has not
// hidden; five rows and "{a} more" past five; Retry while one of them can
// be retried; Hide), and the app-wide notice that tells of new issues some
// seconds after they stopped arriving, unless the routing screen is on view.

#include <QPointer>
#include <QString>
#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/common/clock.hpp"
#include "app/routing/routing_issues_model.hpp"
#include "app/shell/model_support.hpp"
#include "app/shell/snack_bar.hpp"

class QPushButton;
class QVBoxLayout;

namespace vexo::app::shell {
class AppStateModel;
}

namespace vexo::app::routing {

class GeoFetchScheduler;

inline constexpr int kRoutingIssuesShownRows = 5;
inline constexpr std::chrono::milliseconds kRoutingIssuesNoticeDelay{15000};
inline constexpr std::chrono::milliseconds kRoutingIssuesNoticeDuration{8000};

// The address under which the free country database's failed download is
// kept among the issues: its own download service retries it.
std::string countryDatabaseIssueKey();

// Download issues (but the country database's) and stale checks can be
// retried here; what the core reported cannot.
bool isRetryableIssue(const RoutingIssue& issue);

// The card's Retry: the stale checks of the active preset and the failed
// checks, and one download per failed source; nothing without a scheduler.
void retryRoutingIssues(GeoFetchScheduler* scheduler, const shell::AppStateModel* appState);

class RoutingIssuesCard final : public QWidget {
  Q_OBJECT

 public:
  // `retry` runs the card's Retry. The card follows the model once per loop
  // turn; without a model or issues it takes no room.
  RoutingIssuesCard(std::shared_ptr<RoutingIssuesModel> issues, std::function<void()> retry, QWidget* textsFrom,
                    QWidget* parent = nullptr);

  bool expanded() const { return expanded_; }
  bool showAll() const { return showAll_; }
  // The rows shown now.
  int shownRows() const { return shownRows_; }
  // Each null when not shown.
  QPushButton* showButton() const { return show_; }
  QPushButton* moreButton() const { return more_; }
  QPushButton* retryButton() const { return retry_; }
  QPushButton* hideButton() const { return hide_; }
  // Builds anew from the model now.
  void rebuild();

 private:
  std::shared_ptr<RoutingIssuesModel> issues_;
  std::function<void()> retryAction_;
  QPointer<QWidget> textsFrom_;
  QVBoxLayout* column_ = nullptr;
  QWidget* content_ = nullptr;
  bool shown_ = false;
  bool showAll_ = false;
  bool expanded_ = false;
  int shownRows_ = 0;
  bool rebuildQueued_ = false;
  QPushButton* show_ = nullptr;
  QPushButton* more_ = nullptr;
  QPushButton* retry_ = nullptr;
  QPushButton* hide_ = nullptr;
};

// Wraps the app: new issues (the model's new-issue counter grew) start a
// 15 s wait on the clock, each further one starts it again; when it ends
// and there are issues the user has not hidden, while the routing screen
// is not on view, "There are problems with the routing lists" shows for
// 8 s with "Details". A notice that waited behind others and is no longer
// the newest goes at once when it comes on screen.
class RoutingIssuesNotice final : public QObject {
  Q_OBJECT

 public:
  // `wrapper` gives the texts and ends the notice's life on screen when it
  // goes; `details` opens the routing screen; `routingScreenShown` tells
  // whether it is on view (a failure counts as not).
  RoutingIssuesNotice(shell::ScaffoldMessengerKey& key, QWidget* wrapper, std::function<void()> details,
                      std::function<bool()> routingScreenShown,
                      std::shared_ptr<common::Clock> clock = common::systemClock(),
                      shell::LogSink log = shell::defaultLogSink(), QObject* parent = nullptr);
  ~RoutingIssuesNotice() override;

  // Moves the listener to `issues` (none: no notices).
  void setModel(std::shared_ptr<RoutingIssuesModel> issues);
  // The model's change: a grown counter (re)starts the wait.
  void onModelChanged();

  bool waiting() const { return timer_.has_value(); }
  bool showing() const { return onScreen_.has_value(); }
  int shownCount() const { return generation_; }

 private:
  void fire();
  void comeOnScreen(int generation, const std::shared_ptr<std::optional<shell::SnackBarHandle>>& handle);

  shell::ScaffoldMessengerKey& key_;
  QPointer<QWidget> wrapper_;
  std::function<void()> details_;
  std::function<bool()> routingScreenShown_;
  std::shared_ptr<common::Clock> clock_;
  shell::LogSink log_;
  std::shared_ptr<RoutingIssuesModel> issues_;
  QMetaObject::Connection connection_;
  int lastSeen_ = 0;
  std::optional<common::Clock::TimerId> timer_;
  int generation_ = 0;
  std::optional<int> onScreen_;
  std::optional<int> staleHandled_;
  std::optional<shell::SnackBarHandle> bar_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vexo::app::routing
