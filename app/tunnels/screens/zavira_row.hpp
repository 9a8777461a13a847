#pragma once
// The row of one saved tunnel wherever tunnels are listed: its icon with a
// state dot, its title (with a broken-link mark once its subscription no
// longer lists it), a second line that says the most useful thing right now
// and a trailing element. A tap runs the list's action; a right click or a
// long press opens the row's menu, whose chosen action then runs.
//
// What the row shows is first reduced to `ZaviraRowFacts`; the row redraws
// only when those change, so a statistics tick of the running tunnel (a new
// phase value with the same facts) leaves it alone.
#include <QFrame>
#include <QPointer>
#include <QRect>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "app/bridge/future.hpp"
#include "app/common/clock.hpp"
#include "app/common/press_gesture.hpp"
#include "app/tunnels/auto/auto_member_rows.hpp"
#include "app/tunnels/screens/card_texts.hpp"
#include "app/tunnels/store/zavira_entry.hpp"

class QLabel;

namespace vexo::app::texts {
class AppLocalizations;
}

namespace vexo::app::tunnels {
class ActiveZaviraController;
class ZaviraListModel;
}  // namespace vexo::app::tunnels

namespace vexo::app::tunnels::screens {

// The colour role of a text or mark of the row.
enum class RowTone { error, warning, accent, muted };

enum class RowPhase { none, connecting, connected, disconnecting, failed };

// Everything the row reads of the models, reduced to what it shows.
struct ZaviraRowFacts {
  bool active = false;
  RowPhase phase = RowPhase::none;  // the controller's phase while active
  std::optional<std::int64_t> handshakeMs{};
  std::optional<QString> failureText{};  // a recent connect failure's label
  std::optional<AutoServerState> memberState{};
  std::optional<AutoTime> pausedUntil{};
  bool operator==(const ZaviraRowFacts&) const = default;
};

// The facts of `entry` from the models (each may be null) at `now`.
ZaviraRowFacts zaviraRowFacts(const texts::AppLocalizations& l, const ZaviraEntry& entry,
                              const ActiveZaviraController* controller, const ZaviraListModel* list,
                              const AutoMemberRow* member);

// The entry's kind line: a WireGuard entry's endpoint (else "WireGuard");
// "clash · " and the first three proxy names joined with ", ".
QString zaviraKindText(const ZaviraEntry& entry);
// The failure, the live handshake, connecting or disconnecting; none else.
std::optional<QString> zaviraLiveStatusText(const texts::AppLocalizations& l, const ZaviraRowFacts& facts);
// The automatic group's word on the server; none without a member row, with
// a recent failure or for a state without one.
std::optional<QString> zaviraMemberStateText(const texts::AppLocalizations& l, const ZaviraRowFacts& facts,
                                             AutoTime now);

struct RowLine {
  QString text;
  RowTone tone = RowTone::muted;
  bool operator==(const RowLine&) const = default;
};
// The second line: the first of failure, member state, live handshake,
// connecting / disconnecting, kind.
RowLine zaviraRowSubtitle(const texts::AppLocalizations& l, const ZaviraEntry& entry, const ZaviraRowFacts& facts,
                          AutoTime now);

enum class RowIconBackground { errorContainer, accentFaint, surfaceVariant };
struct RowIconLook {
  bool warningIcon = false;  // else the shield
  RowTone iconTone = RowTone::muted;
  RowIconBackground background = RowIconBackground::surfaceVariant;
  std::optional<RowTone> dot;
  bool operator==(const RowIconLook&) const = default;
};
RowIconLook zaviraRowIconLook(const ZaviraRowFacts& facts);

// The last-used time, "—" when never used; none when the row has a
// trailing override or the tunnel is active and connected.
std::optional<QString> zaviraRowTrailingText(const texts::AppLocalizations& l, const ZaviraEntry& entry,
                                             const ZaviraRowFacts& facts, bool hasOverride, AutoTime now);

// The row's menu values, in order, with a divider before "delete"; what
// each label reads.
QString zaviraRowMenuLabel(const texts::AppLocalizations& l, const QString& value);

// Opens the row's menu as an anchored entry of the row's router; the
// chosen value, none when it closed otherwise. `anchor` is in the
// navigator view's coordinates.
bridge::Future<std::optional<QString>> showZaviraRowMenu(QWidget* row, QRect anchor);

class ZaviraRow : public QFrame {
  Q_OBJECT

 public:
  static constexpr int kIconSide = 36;
  static constexpr int kIconRadius = 10;
  static constexpr int kDotSide = 10;
  static constexpr int kDotOutside = 2;

  struct Options {
    bool selected = false;
    // Shown at the end instead of the last-used time; the row takes it.
    QWidget* trailingOverride = nullptr;
    std::optional<AutoMemberRow> member{};
    std::function<void()> onTap{};
  };

  ZaviraRow(ZaviraEntry entry, Options options, QWidget* parent = nullptr);
  ~ZaviraRow() override;

  const ZaviraEntry& entry() const { return entry_; }
  const ZaviraRowFacts& facts() const { return facts_; }
  // How often the row redrew its pieces (a notification with the same facts
  // does not count).
  int redraws() const { return redraws_; }
  // The icon square and the dot inside the icon box ("zavira-row-icon").
  static QRect iconSquareRect();
  static QRect dotRect();
  // How long a press is held before it opens the menu.
  void setLongPressDelay(std::chrono::milliseconds delay) { gesture_.setDelay(delay); }
  // The clock of the long press and of the times shown.
  void setClock(std::shared_ptr<common::Clock> clock);

  // Reads the models again and redraws when the facts changed.
  void refresh();
  // Opens the menu at `anchor` (navigator view coordinates) and runs the
  // chosen action while the row is shown.
  bridge::Future<void> openMenu(QRect anchor);

 protected:
  void showEvent(QShowEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void scheduleRefresh();
  void apply();
  QRect rectInOverlay() const;

  ZaviraEntry entry_;
  Options options_;
  ZaviraRowFacts facts_;
  bool factsRead_ = false;
  bool refreshQueued_ = false;
  QWidget* icon_ = nullptr;
  QLabel* title_ = nullptr;
  QLabel* removed_ = nullptr;
  QLabel* subtitle_ = nullptr;
  QLabel* trailing_ = nullptr;
  QPointer<ActiveZaviraController> controller_;
  QPointer<ZaviraListModel> list_;
  std::shared_ptr<common::Clock> clock_;
  common::PressGesture gesture_;
  int redraws_ = 0;
};

}  // namespace vexo::app::tunnels::screens
