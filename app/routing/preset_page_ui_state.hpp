#pragma once
// PresetPageUiState: what the preset page's frame shares with everything
// below it for the life of the page: whether a rule is being edited in place
// (the Save button reads it) and the bookkeeping of bringing the address
// check's matched rule into view, which must outlive the rows and the rule
// list that are built anew. Each setter notifies only on a change.

#include <QObject>

namespace vexo::app::routing {

class PresetPageUiState : public QObject {
  Q_OBJECT

 public:
  explicit PresetPageUiState(QObject* parent = nullptr) : QObject(parent) {}

  // True while a rule of the rules section is being edited in place.
  bool ruleEditing() const { return ruleEditing_; }
  void setRuleEditing(bool on);

  // The route check's reveal request the rules section last handled.
  int lastRevealRequest() const { return lastRevealRequest_; }
  void setLastRevealRequest(int value);
  // The reveal request the match scroller last performed.
  int lastPerformedReveal() const { return lastPerformedReveal_; }
  void setLastPerformedReveal(int value);
  // The route check's match counter the matched row last scrolled for.
  int lastScrolledMatch() const { return lastScrolledMatch_; }
  void setLastScrolledMatch(int value);
  // The matched row reported that it scrolled itself into view for the
  // current request; the scroller stops jumping.
  bool matchRowInView() const { return matchRowInView_; }
  void setMatchRowInView(bool on);

 signals:
  void changed();

 private:
  template <class T>
  void update(T& field, T value) {
    if (field == value) return;
    field = value;
    emit changed();
  }

  bool ruleEditing_ = false;
  int lastRevealRequest_ = 0;
  int lastPerformedReveal_ = 0;
  int lastScrolledMatch_ = 0;
  bool matchRowInView_ = false;
};

}  // namespace vexo::app::routing
