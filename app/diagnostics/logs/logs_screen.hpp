#pragma once
// The log viewer, the page of "/logs": the `LogsModel` buffer live, parsed
// into time, level, module and message, with level, module and text
// filters, pause and resume, and the buffer's export, copy and clear, and
// the way to the problem report.
//
// Live view: after every rebuild the list follows the newest line while it
// is live and nothing is selected. Scrolling more than 60 pixels away from
// the newest line pauses it: the page then shows a snapshot of the buffer
// while new lines arrive unseen; only the live chip or "Jump to latest"
// resumes. A selection made while live freezes the rows the same way until
// it is cleared.
//
// Rebuilds after the model's notices are coalesced to one per loop turn:
// a burst of core lines redraws the page once.
#include <QPointer>
#include <QString>
#include <QWidget>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/bridge/future.hpp"
#include "app/common/clock.hpp"
#include "app/diagnostics/logs/log_view.hpp"
#include "app/shell/built_on_show_page.hpp"

class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QHBoxLayout;

namespace vexo::app::diagnostics {

class LogListView;
class LogsModel;

// The list pauses beyond this many pixels from the newest line.
inline constexpr int kLatestSlack = 60;

class LogsScreen final : public QWidget {
  Q_OBJECT

 public:
  struct Options {
    // The export's time stamp; none: the system clock.
    std::shared_ptr<common::Clock> clock;
  };

  // `textsFrom` is where the texts and the theme are found.
  LogsScreen(LogsModel& model, QWidget* textsFrom, Options options, QWidget* parent = nullptr);
  ~LogsScreen() override;

  const LogViewFilter& filter() const { return filter_; }
  bool live() const { return live_; }
  bool atLatest() const { return atLatest_; }
  bool hasSelection() const { return hasSelection_; }
  bool hasSnapshot() const { return snapshot_.has_value(); }
  const LogView& view() const { return view_; }
  bool narrowToolbar() const { return narrow_; }
  LogListView* list() const { return list_; }

  void setLevel(std::optional<LogLineLevel> level);
  // A tap on a row's target: sets it, or clears it when it is the filter.
  void toggleModule(const QString& target);
  void setModule(std::optional<QString> module);
  void setQuery(const QString& query);
  void pause();
  void resume();

  // The buffer as it is (filters and snapshot aside) through the shared
  // save-as; the result or the failure in a snack bar while the page is open.
  bridge::Future<void> exportLogsToFile();
  void copyLogsToClipboard();
  void clearLogs();
  void openReport();

  // Rebuilds now (the model's notices do it once per loop turn).
  void rebuild();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void scheduleRebuild();
  void onScrolled();
  void onRangeChanged();
  void onSelectionPresence(bool present);
  void updateForm();
  void layoutToolbar();
  void updateLiveChip();
  void updateChips();
  void placeJumpButton();

  LogsModel& model_;
  QPointer<QWidget> textsFrom_;
  std::shared_ptr<common::Clock> clock_;

  LogViewFilter filter_;
  bool live_ = true;
  bool atLatest_ = true;
  bool hasSelection_ = false;
  std::optional<std::vector<std::string>> snapshot_;
  LogView view_;
  bool rebuildPending_ = false;
  bool adjusting_ = false;
  bool narrow_ = false;
  bool formKnown_ = false;

  QWidget* toolbar_ = nullptr;
  QScrollArea* chipsScroll_ = nullptr;
  QWidget* chipsHolder_ = nullptr;
  std::array<QPushButton*, 6> levelChips_{};  // All, then error … trace
  QLineEdit* search_ = nullptr;
  QPushButton* moduleChip_ = nullptr;
  QPushButton* liveChip_ = nullptr;
  QPushButton* report_ = nullptr;
  QPushButton* export_ = nullptr;
  QPushButton* copy_ = nullptr;
  QPushButton* clear_ = nullptr;
  QStackedWidget* body_ = nullptr;
  LogListView* list_ = nullptr;
  QLabel* empty_ = nullptr;
  QPushButton* jump_ = nullptr;
  QLabel* status_ = nullptr;
  QLabel* unparsed_ = nullptr;
  QLabel* levelNote_ = nullptr;
};

// The routed page: the screen over the provider scope's `LogsModel` (and
// its clock), made at the first show.
class LogsPage final : public shell::BuiltOnShowPage<LogsScreen> {
 public:
  explicit LogsPage(QWidget* parent = nullptr);

 protected:
  LogsScreen* build() override;
};

}  // namespace vexo::app::diagnostics
