#pragma once
// The tunnel list pane of the tunnels page: a lazy column that builds only
// the rows near its viewport, keyed by tunnel id, and scrolls to a tunnel
// on request.
//
// Scrolling to a tunnel whose row is not built yet searches for it: after
// each frame it looks for the row; found, it scrolls the row into view;
// else it jumps one viewport further and tries again after the next frame.
// The search gives up after 50 jumps, at the end of the list, or when the
// list cannot scroll.
//
// An item may take the height its built widget asks for (`measured`): its
// slot follows the widget whenever the widget's layout changes (a card that
// unfolds or gets another line); until it is built it keeps the height it
// had last, else `heightOf`'s.

#include <QScrollArea>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/shell/rule_fields.hpp"
#include "app/shell/rule_highlight.hpp"

namespace vexo::app::shell {

class ZaviraListPane : public QScrollArea {
 public:
  static constexpr int kMaxAttempts = 50;

  struct Options {
    int rowHeight = 56;
    // The height of one item when items differ (section labels, gaps);
    // none: every item is `rowHeight` high.
    std::function<int(const std::string& id)> heightOf{};
    // Items whose height is their built widget's (for its width).
    std::function<bool(const std::string& id)> measured{};
    // Builds the row of one tunnel (the pane owns it).
    std::function<QWidget*(const std::string& id, QWidget* parent)> buildRow{};
    FrameScheduler afterFrame = defaultFrameScheduler();
    ScrollMotion motion = {};
  };

  explicit ZaviraListPane(Options options, QWidget* parent = nullptr);

  void setTunnels(std::vector<std::string> ids);
  // A rebuild with the target tunnel; another id than before starts a
  // search, the same one or none does nothing.
  void setTarget(std::optional<std::string> id);

  QWidget* builtRow(const std::string& id) const;
  // The item's slot height now.
  int itemHeight(const std::string& id) const;
  const std::set<std::string>& revealedIds() const { return revealed_; }
  bool searching() const { return searching_; }
  int jumps() const { return jumps_; }
  bool found() const { return found_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void layoutRows();
  void placeRows();
  void recomputeTops();
  int heightFor(const std::string& id) const;
  bool isMeasured(const std::string& id) const;
  void attempt(int index, std::uint64_t search);

  Options options_;
  std::vector<std::string> ids_;
  std::vector<int> tops_;  // each item's top, and the total height last
  std::vector<int> heights_;
  std::map<std::string, int> measuredHeights_;  // the last height of a measured item's widget
  bool relayoutQueued_ = false;
  std::map<std::string, QWidget*> rows_;
  std::optional<std::string> target_;
  std::set<std::string> revealed_;
  QWidget* content_ = nullptr;
  std::uint64_t search_ = 0;
  bool searching_ = false;
  bool found_ = false;
  int jumps_ = 0;
};

}  // namespace vexo::app::shell
