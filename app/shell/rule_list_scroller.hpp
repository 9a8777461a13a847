#pragma once
// The preset page's rule list follows the rule selection: when another part
// of the page selects a rule, the list clears its filter if the rule is
// filtered out and jumps near the rule, up to five times after a frame
// each (the list's rows settle over a few frames), until the selection
// changes again or another follower handled it.

#include <QObject>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <optional>

#include "app/shell/rule_fields.hpp"

class QScrollBar;

namespace vexo::app::shell {

// The selection of the preset page: the rule picked, with a generation that
// grows on every pick, and the newest generation a list already scrolled to.
class RuleSelectionModel : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  void select(std::optional<QString> ruleId);
  const std::optional<QString>& selectedRule() const { return selected_; }
  std::uint64_t generation() const { return generation_; }
  std::uint64_t handledGeneration() const { return handled_; }
  // Keeps the larger of the stored generation and `generation`.
  void markHandled(std::uint64_t generation);

 signals:
  void changed();

 private:
  std::optional<QString> selected_;
  std::uint64_t generation_ = 0;
  std::uint64_t handled_ = 0;
};

// What the scroller asks of the rule list.
class RuleListSurface {
 public:
  virtual ~RuleListSurface() = default;
  virtual bool shown() const = 0;
  // The rule's index in the list as filtered now; none when filtered out.
  virtual std::optional<int> filteredIndexOf(const QString& ruleId) const = 0;
  virtual void clearFilter() = 0;
  virtual int count() const = 0;
  // None: the list has no scroll position yet.
  virtual QScrollBar* scrollBar() const = 0;
  // Where the rows begin (below the list's header), in content pixels.
  virtual int headerEnd() const = 0;
  virtual int viewportHeight() const = 0;
};

class RuleListScroller : public QObject {
 public:
  static constexpr int kMaxJumps = 5;

  RuleListScroller(RuleSelectionModel& model, RuleListSurface& list,
                   FrameScheduler afterFrame = defaultFrameScheduler(), QObject* parent = nullptr);

  // The jump target for the rule at `index` of `count` rows: the header's
  // end plus the rule's share of the rest, minus 30% of the viewport,
  // clamped to the scroll range.
  static int estimateOffset(int index, int count, int headerEnd, int viewport, int minimum, int maximum);

  int jumps() const { return jumps_; }

 private:
  void selectionChanged();
  void step(int round, std::uint64_t generation, QString ruleId);

  QPointer<RuleSelectionModel> model_;
  RuleListSurface& list_;
  FrameScheduler afterFrame_;
  std::uint64_t seen_ = 0;
  int jumps_ = 0;
};

}  // namespace vexo::app::shell
