#pragma once
// The texts of one connection row of the activity card, derived from the
// engine's connection record: which rule sent it where, through which
// outbounds, how long it lasted. Pure functions, so the card and its tests
// (and the fuzz target) share them; `ConnectionRow` lays them out.
//
// Hosts, rule payloads and outbound names come from the configuration and
// the network: every label showing them is plain text.
//
// Also what the throughput card beside the activity card shows of its own:
// the series legend (`ChartLegendItem`) and the chevron that opens and
// closes a card (`ExpandToggleButton`).
#include <QFrame>
#include <QLabel>
#include <QString>
#include <QToolButton>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/common/clock.hpp"
#include "app/common/text_styles.hpp"
#include "app/tunnels/control/connections_model.hpp"

namespace vexo::app::texts {
class AppLocalizations;
}
namespace vexo::app::shell {
struct AppColors;
}

namespace vexo::app::tunnels::screens {

// Every "xn--" label (any case) decoded to Unicode; when one does not
// decode, or decodes to nothing, the host comes back as it was.
std::string decodePunycodeLabels(const std::string& host);

enum class RuleKind { entry, list, everythingElse };
struct RuleDescription {
  RuleKind kind = RuleKind::entry;
  std::string text;  // the entry's text, or the list's source host
  bool operator==(const RuleDescription&) const = default;
};
// `sourceNames`: rule-provider name → the display host of its source.
RuleDescription describeRule(const std::string& ruleType, const std::string& payload,
                             const std::map<std::string, std::string>& sourceNames);
QString ruleDescriptionText(const texts::AppLocalizations& l, const RuleDescription& rule);

// What the row knows of the tunnel running now.
struct ActiveEntryFacts {
  std::string id;
  bool automatic = false;
  bool fromSubscription = false;
};
struct RouteTargetContext {
  std::optional<ActiveEntryFacts> active;
  // Saved entry id → its title; none for an unknown id.
  std::function<std::optional<QString>(const std::string& id)> savedTitle;
  // (automatic entry id, outbound name) → the member's name; unset without
  // the automatic group model.
  std::function<std::string(const std::string& autoId, const std::string& outbound)> memberName;
  // Corporate profile id → its name; unset without the corporate controller.
  std::function<std::optional<QString>(const std::string& profileId)> corporateName;
};

// "—" for no chain; the outbounds joined with " → " but where the chain
// names the running entry's own proxy group.
QString routeTargetText(const texts::AppLocalizations& l, const std::vector<std::string>& chain,
                        const RouteTargetContext& context);
// The corporate profile a connection went to, "Corporate network" when
// that profile is gone; none when it did not go to one.
std::optional<QString> corporateTargetName(const texts::AppLocalizations& l, const ConnectionRecord& record,
                                           const RouteTargetContext& context);
// The row's second line.
QString connectionDetailText(const texts::AppLocalizations& l, const ConnectionRecord& record,
                             const std::map<std::string, std::string>& sourceNames, const RouteTargetContext& context);
// "host:port", the host, or the id's first 8 characters and "…".
QString connectionHostText(const ConnectionRecord& record);
// "↑… ↓…", on a wide window with " · " and the sum.
QString connectionTrafficText(const ConnectionRecord& record, bool compact);
// "12s" while open, "closed" for a closed one under a minute, else "5m",
// "3h", "2d" (whole units, truncated).
QString connectionAgeText(const texts::AppLocalizations& l, const ConnectionRecord& record,
                          common::Clock::TimePoint now);
// The badge: "CORP", "PROXY", "DIRECT" or "BLOCK".
QString routeBadgeText(RouteKind route, bool corporate);

// The badge's colour and glow: the route colour pair of its target (the
// accent pair for a corporate one); a closed connection at 45 % and
// without its glow.
struct RouteBadgeLook {
  QColor ink;
  std::optional<QColor> glow;
  bool operator==(const RouteBadgeLook&) const = default;
};
RouteBadgeLook routeBadgeLook(const shell::AppColors& colors, RouteKind route, bool corporate, bool closed);

// One line of text cut at its end with "…" when the width runs out; the
// whole text stays the label's text.
class EllipsisLabel : public QLabel {
  Q_OBJECT

 public:
  explicit EllipsisLabel(const QString& text = {}, QWidget* parent = nullptr);
  // The text as drawn at the current width.
  QString shownText() const;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// The route badge: one line, as wide as the widest of the four badges in
// its style (monospace 10.5 px, weight 600, letter spacing 0.525), so the
// hosts beside it line up.
class RouteKindBadge : public QWidget {
  Q_OBJECT

 public:
  RouteKindBadge(QString text, RouteBadgeLook look, QWidget* parent = nullptr);
  static common::TextStyle textStyle();
  const QString& text() const { return text_; }
  const RouteBadgeLook& look() const { return look_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  QFont badgeFont() const;
  QString text_;
  RouteBadgeLook look_;
};

// A chart series' legend: a small bar glowing in the series' colour, 6 px,
// then the label (monospace 11.5 px, muted, one line, ellipsis).
class ChartLegendItem : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kGap = 6;
  explicit ChartLegendItem(QWidget* parent = nullptr);
  void setColor(const QColor& color);
  void setText(const QString& text);
  QColor color() const { return color_; }
  QString text() const;
  EllipsisLabel* label() const { return label_; }

 private:
  void styleLabel();
  QColor color_;
  QWidget* bar_ = nullptr;
  EllipsisLabel* label_ = nullptr;
};

// The 32 px button that opens and closes a card: a downward chevron
// (18 px, muted) that turns half a turn once expanded, over 200 ms with the
// ease-out cubic curve on the injected clock (at once with reduced
// motion); its tooltip says what a click does, "Expand" or "Collapse".
class ExpandToggleButton : public QToolButton {
  Q_OBJECT

 public:
  static constexpr int kSize = 32;
  static constexpr std::chrono::milliseconds kTurn{200};

  ExpandToggleButton(bool expanded, std::shared_ptr<common::Clock> clock, bool reducedMotion,
                     QWidget* parent = nullptr);
  ~ExpandToggleButton() override;

  bool expanded() const { return expanded_; }
  void setExpanded(bool expanded);
  // The chevron's turn now: 0 pointing down, 180 pointing up.
  double turnDegrees() const { return turn_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void updateTip();
  void step(std::uint64_t run);

  bool expanded_;
  double turn_;
  double from_ = 0;
  std::shared_ptr<common::Clock> clock_;
  bool reducedMotion_;
  std::optional<common::Clock::TimePoint> start_;
  std::optional<common::Clock::TimerId> timer_;
  std::uint64_t run_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// One row: the badge, host over detail, traffic over age. A row with a host
// copies it on a click and says so in a snack bar for 2 s.
class ConnectionRow : public QFrame {
  Q_OBJECT

 public:
  struct Texts {
    QString badge, host, detail, traffic, age;
  };
  ConnectionRow(const ConnectionRecord& record, const std::map<std::string, std::string>& sourceNames,
                const RouteTargetContext& context, common::Clock::TimePoint now, bool compact,
                const shell::AppColors& colors, QWidget* parent = nullptr);

  const Texts& texts() const { return texts_; }

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  Texts texts_;
  std::string host_;
};

}  // namespace vexo::app::tunnels::screens
