#pragma once
// AutoGroupEventsCard: the collapsible card that tells, in plain
// sentences, what the automatic group of one entry did today (the server it
// chose, its moves and why, pauses, returns, subscription changes). It only
// reads the AutoGroupModel's day log of its entry key; its "all" button
// opens the log viewer ("/logs"). It keeps its open and show-all states
// while scrolled out of view, and takes no space without a group model.
//
// The sentences and today's selection are free functions so that other
// views (and tests) get the same words without the widget.
#include <QFrame>
#include <QLocale>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/common/clock.hpp"
#include "app/texts/app_localizations.hpp"
#include "app/tunnels/auto/auto_group_events.hpp"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace vexo::app::tunnels {
class AutoGroupModel;
}

namespace vexo::app::diagnostics::cards {

using tunnels::AutoGroupDayEvent;
using tunnels::AutoTime;

// The order of two (position in the day log, item) pairs: the later time
// first; of equal times the one recorded later (higher position) first.
// True when `a` goes before `b`.
bool compareGroupEvents(const std::pair<std::size_t, AutoGroupDayEvent>& a,
                        const std::pair<std::size_t, AutoGroupDayEvent>& b);

// The items of `log` recorded on the local day of `now`, in the order of
// compareGroupEvents.
std::vector<AutoGroupDayEvent> todaysGroupEvents(const std::vector<AutoGroupDayEvent>& log, AutoTime now);

// The sentence of one item; a pause's end time is written against `now`
// (hours and minutes alone on the same day, else with the date).
QString groupEventSentence(const texts::AppLocalizations& l, const AutoGroupDayEvent& item, AutoTime now,
                           const QLocale& locale = QLocale());
// The time column of an item against `now` (the moment the rows were
// built): hours and minutes, with the date only when the day differs.
QString groupEventTime(const AutoGroupDayEvent& item, AutoTime now, const QLocale& locale = QLocale());

// Rows listed while the list is not expanded; from one more on the
// "more today" button appears.
inline constexpr std::size_t kGroupEventsCollapsedRows = 6;
// The body's open and close animation.
inline constexpr std::chrono::milliseconds kGroupEventsBodyAnimation{200};

// 1 - (1 - t)^3 for t in [0, 1].
double easeOutCubic(double t);

class AutoGroupEventsCard : public QFrame {
  Q_OBJECT

 public:
  // `reducedMotion`: the body opens and closes at once.
  explicit AutoGroupEventsCard(std::string entryKey, std::shared_ptr<common::Clock> clock = common::systemClock(),
                               bool reducedMotion = false, QWidget* parent = nullptr);
  ~AutoGroupEventsCard() override;

  const std::string& entryKey() const { return key_; }
  bool panelOpen() const { return panelOpen_; }
  bool listExpanded() const { return listExpanded_; }
  // The chevron's and the more/fewer button's actions.
  void togglePanel();
  void toggleListExpanded();
  // Reads the model's day log again (the model's changes and each local
  // midnight do this too).
  void refresh();

  // ---- what is shown, for tests and screenshots ----
  // False when no AutoGroupModel is in the provider tree (the card then
  // takes no space).
  bool hasModel() const;
  QStringList rowTimes() const;
  QStringList rowSentences() const;
  // The more/fewer button's text; empty when there is none.
  QString moreButtonText() const;
  // The height the body is shown at now (animated while it opens or closes).
  int bodyHeight() const;
  // The body's full height when open.
  int bodyFullHeight() const;
  bool emptyNoteShown() const;
  QPushButton* allButton() const { return allButton_; }

 protected:
  bool event(QEvent* event) override;

 private:
  void findModel();
  void rebuildBody();
  void startBodyAnimation(bool opening);
  void stepBodyAnimation(std::uint64_t run);
  void openLogs();
  void scheduleMidnight(AutoTime now);

  std::string key_;
  std::shared_ptr<common::Clock> clock_;
  bool reducedMotion_ = false;
  bool panelOpen_ = true;
  bool listExpanded_ = false;
  QPointer<tunnels::AutoGroupModel> model_;
  QWidget* card_ = nullptr;
  QLabel* title_ = nullptr;
  QLabel* today_ = nullptr;
  bool rebuilding_ = false;
  QWidget* chevron_ = nullptr;
  QPushButton* allButton_ = nullptr;
  QWidget* clip_ = nullptr;  // the body's animated frame
  QWidget* body_ = nullptr;
  QVBoxLayout* bodyLayout_ = nullptr;
  QLabel* emptyNote_ = nullptr;
  QPushButton* moreButton_ = nullptr;
  std::vector<QLabel*> timeLabels_;
  std::vector<QLabel*> sentenceLabels_;
  // The running animation: its start, direction and run number (a newer
  // run makes the older one's steps do nothing).
  std::optional<common::Clock::TimePoint> animationStart_;
  bool animationOpening_ = true;
  std::uint64_t animationRun_ = 0;
  std::optional<common::Clock::TimerId> animationTimer_;
  std::optional<common::Clock::TimerId> midnightTimer_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vexo::app::diagnostics::cards
