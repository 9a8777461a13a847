#pragma once
// The two live cards of the running tunnel: `ThroughputCard` (the last
// 60 s of the traffic history, the current rates and the chart) and
// `ActivityCard` (the newest connection events with the number still open).
// Both only read long-lived models and rebuild once per loop turn after
// one of them changes; each can be collapsed, its body's height animated
// on the injected clock (at once with reduced motion).
//
// The UI log gets the throughput card's rates once per change; the
// activity card's rows ("activity card: <badge> <host> <detail>", once per
// change of what a row shows) only while `shell::uiTestLog()`.
//
//   auto* card = new ThroughputCard(controller.trafficHistory(), {.clock = clock});

#include <QFrame>
#include <QPointer>
#include <QString>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/common/clock.hpp"
#include "app/tunnels/control/connections_model.hpp"
#include "app/tunnels/control/traffic_history_model.hpp"
#include "app/tunnels/screens/connection_rows.hpp"

class QLabel;
class QBoxLayout;

namespace vexo::app::tunnels::screens {

// "512 B", "1.5 KB", "2.0 MB": below 1024 bytes, below 1 MiB, above.
QString byteSizeText(std::uint64_t bytes);

// Cards narrower than this put the rates on a line of their own.
inline constexpr int kTrafficCardWideFrom = 540;
inline bool trafficCardCompact(int width) { return width < kTrafficCardWideFrom; }

inline constexpr std::size_t kActivityCardMaxEvents = 8;
inline constexpr std::chrono::milliseconds kTrafficCardBodyAnimation{200};

// What the activity card lists: open events first, newest start first in
// each group; with a filter only events whose chain ends in that proxy;
// at most 8. `open` counts the open ones among them.
struct ActivityPick {
  std::vector<ConnectionRecord> shown;
  int open = 0;
};
ActivityPick pickActivityEvents(const std::map<std::string, ConnectionRecord>& events,
                                const std::optional<std::string>& proxyFilter);

struct TrafficCardMotion {
  std::shared_ptr<common::Clock> clock = common::systemClock();
  bool reducedMotion = false;
};

// The frame both cards share: a header row, an optional second header
// line, and a body that the toggle collapses.
class CollapsibleTrafficCard : public QFrame {
  Q_OBJECT

 public:
  ~CollapsibleTrafficCard() override;

  bool expanded() const { return expanded_; }
  void toggle();
  // The height the body shows now (animated while it opens or closes).
  int bodyHeight() const;
  ExpandToggleButton* toggleButton() const { return toggle_; }

 protected:
  CollapsibleTrafficCard(const QString& name, TrafficCardMotion motion, QWidget* parent);
  // Refills the header and the body (texts and colours too: the card may
  // be built before it is placed below the app root); called once per loop
  // turn after a model changed, and once after it was built.
  virtual void refresh() = 0;
  void scheduleRefresh();
  void showEvent(QShowEvent* event) override;

  QBoxLayout* headerRow() const { return header_; }
  const std::shared_ptr<common::Clock>& clock() const { return motion_.clock; }
  QWidget* secondLine() const { return secondLine_; }
  QWidget* body() const { return body_; }

 private:
  void startAnimation();
  void stepAnimation(std::uint64_t run);

  TrafficCardMotion motion_;
  bool expanded_ = true;
  bool refreshQueued_ = false;
  QBoxLayout* header_ = nullptr;
  QWidget* secondLine_ = nullptr;
  QWidget* clip_ = nullptr;
  QWidget* body_ = nullptr;
  ExpandToggleButton* toggle_ = nullptr;
  std::optional<common::Clock::TimePoint> animationStart_;
  std::optional<common::Clock::TimerId> animationTimer_;
  std::uint64_t animationRun_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class ThroughputCard : public CollapsibleTrafficCard {
  Q_OBJECT

 public:
  static constexpr int kChartHeight = 120;

  explicit ThroughputCard(std::shared_ptr<TrafficHistoryModel> history, TrafficCardMotion motion = {},
                          QWidget* parent = nullptr);

  bool compactLayout() const { return compact_; }
  QString receiveRateText() const;
  QString sendRateText() const;
  // The peak the chart is drawn against (at least 1).
  std::uint64_t chartPeak() const;

 protected:
  void refresh() override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void placeRates();

  std::shared_ptr<TrafficHistoryModel> history_;
  QLabel* title_ = nullptr;
  QLabel* caption_ = nullptr;
  QWidget* rates_ = nullptr;
  ChartLegendItem* rx_ = nullptr;
  ChartLegendItem* tx_ = nullptr;
  bool compact_ = false;
};

class ActivityCard : public CollapsibleTrafficCard {
  Q_OBJECT

 public:
  explicit ActivityCard(std::shared_ptr<ConnectionsModel> events, std::optional<std::string> proxyFilter = {},
                        TrafficCardMotion motion = {}, QWidget* parent = nullptr);

  // The rows' host texts as shown, and their detail lines.
  QStringList rowTexts() const;
  QStringList rowDetails() const;
  // What the rows know of the running entry (none: no entry running).
  void setRowContext(RouteTargetContext context);
  QString countText() const;
  // Empty when nothing is shown.
  QString openCountText() const;
  bool emptyNoteShown() const;

 protected:
  void refresh() override;

 private:
  std::shared_ptr<ConnectionsModel> events_;
  std::optional<std::string> filter_;
  RouteTargetContext context_;
  // Connection id → the row's line last written to the UI log.
  std::map<std::string, QString> loggedRows_;
  QLabel* title_ = nullptr;
  QLabel* count_ = nullptr;
  QLabel* open_ = nullptr;
};

}  // namespace vexo::app::tunnels::screens
