#pragma once
// The address check of a preset's rules tab and the matched rule's mark.
//
// RouteCheckField: the field ("rule-check-field"), the "Check" button
// ("rule-check-button", a progress ring while the check runs), a close
// button while an answer is held, and the answer's card under them. Any
// edit of the text drops a shown answer or a running check.
//
// RuleRowHighlight: wraps one rule row; while the held decision names this
// row's rule it draws a 2 px border in the action's colour and, once per new
// match (the model's match counter), scrolls the row into view unless it is
// already visible. A rebuild without a new check does not scroll again.

#include <QFrame>
#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>

#include "app/routing/route_check_model.hpp"
#include "app/shell/rule_highlight.hpp"

class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace vexo::app::routing {

class PresetPageUiState;
class RouteCheckResult;

class RouteCheckField final : public QWidget {
 public:
  explicit RouteCheckField(RouteCheckModel& model, QWidget* parent = nullptr);

  QLineEdit* field() const { return field_; }
  QPushButton* checkButton() const { return check_; }
  QPushButton* closeButton() const { return close_; }
  // The card of the held answer; nullptr without one.
  RouteCheckResult* card() const { return card_; }

 private:
  void runCheck();
  void modelChanged();

  QPointer<RouteCheckModel> model_;
  QLineEdit* field_ = nullptr;
  QPushButton* check_ = nullptr;
  QPushButton* close_ = nullptr;
  QVBoxLayout* column_ = nullptr;
  RouteCheckResult* card_ = nullptr;
  std::uint64_t cardFor_ = 0;
};

class RuleRowHighlight final : public QFrame {
 public:
  static constexpr std::chrono::milliseconds kScrollTime{250};
  static constexpr double kAlignment = 0.3;

  struct Options {
    shell::FrameScheduler afterFrame = shell::defaultFrameScheduler();
    shell::ScrollMotion motion = {.duration = kScrollTime};
    // Told after the row scrolled itself (or found itself) in view, so the
    // list's estimate jumps stop.
    std::function<void()> onInView = {};
  };

  // `model` and `ui` may be absent (no check on the page; the row then
  // remembers its last scroll itself).
  RuleRowHighlight(RouteCheckModel* model, PresetPageUiState* ui, int ruleIndex, QWidget* row, Options options,
                   QWidget* parent = nullptr);

  void setRuleIndex(int ruleIndex);
  int ruleIndex() const { return ruleIndex_; }
  QWidget* row() const { return row_; }
  // The action whose colour the border takes; none when not matched.
  std::optional<common::RuleActionUi> matchedAction() const { return matched_; }
  int scrolls() const { return scrolls_; }

 private:
  void reselect();
  void afterFrameStep(int selected);
  int lastScrolled() const;
  void setLastScrolled(int value);

  QPointer<RouteCheckModel> model_;
  QPointer<PresetPageUiState> ui_;
  int ruleIndex_;
  QWidget* row_;
  Options options_;
  std::optional<common::RuleActionUi> matched_;
  int selectedCounter_ = 0;
  int ownLastScrolled_ = 0;
  int scheduledFor_ = 0;
  int scrolls_ = 0;
};

}  // namespace vexo::app::routing
