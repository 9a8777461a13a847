#pragma once
// ProxyGroupsCard: the running engine's proxy groups with the delays
// measured there. Under a header ("Proxy groups", with "Test all" from two
// listed groups on) one tile per group: its kind icon, its name, its kind
// and current member, and a progress mark while a member choice is under
// way. An opened tile lists the members (a tap on one of a selector group
// chooses it) and its "Test group" control. "Test all" sweeps every group
// of the snapshot (the automatic server group too, which the card does not
// list), one group after another, at most three probes at a time. Without
// a listed group the card takes no room.
//
// Keys: "proxy-groups-test-all", "proxy-group-tile-" + group name,
// "proxy-group-test-" + group name, "proxy-member-" + group + "/" + member
// on each member row and "proxy-group-delay-" + member name on each delay
// label.
//
// The UI log gets "proxy groups card: <group> <member> <delay>" once per
// measured delay shown, "proxy groups card: now <group> <member>" for each
// listed group's current member (its first and every new one),
// "proxy groups card: selecting <group>" when a tap starts a choice,
// "proxy groups card: opened <group>" / "closed <group>" as a tile opens
// or closes,
// "proxy groups card: Test all at <x>,<y>" (the button's centre in its
// window) whenever that place changes, and "proxy groups card: tile
// <group> at <x>,<y>" / "… member <group>/<member> at <x>,<y>" for each
// shown tile head and member row: names only, never an address.
#include <QFrame>
#include <QPointer>
#include <QPushButton>
#include <QWidget>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/tunnels/control/zavira_proxies_model.hpp"

class QLabel;

namespace vexo::app::shell {
struct AppColors;
class PlaceLog;
}  // namespace vexo::app::shell

namespace vexo::app::tunnels {

class ActiveZaviraController;

// The groups the card lists: the snapshot's, without the engine's
// automatic group (kind other, type "VexoAuto").
std::vector<const ProxyGroupView*> listedProxyGroups(const ProxiesView& view);
// Whether the card shows "Test all".
bool showsTestAll(const ProxiesView& view);
// "Selector", "URLTest", "Fallback", "LoadBalance", or the engine's own
// name of any other kind (not translated).
QString proxyGroupKindLabel(const bridge::ProxyGroupKind& kind);

enum class ProxyGroupGlyph { question, balance, shield, sparkles, person, expandMore, progress };
ProxyGroupGlyph proxyGroupKindGlyph(const bridge::ProxyGroupKind& kind);

// A small drawn icon: the kind of a group, the expand arrow, the progress
// mark or a member's radio mark.
class ProxyGroupKindIcon : public QWidget {
  Q_OBJECT

 public:
  ProxyGroupKindIcon(ProxyGroupGlyph glyph, QColor color, QWidget* parent = nullptr);
  ProxyGroupGlyph glyph() const { return glyph_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  ProxyGroupGlyph glyph_;
  QColor color_;
};

class ProxyMemberRow : public QFrame {
  Q_OBJECT

 public:
  // `colors`: the theme of the card the row goes into (it is built before
  // it is placed there).
  ProxyMemberRow(const ProxyGroupView& group, const std::string& member, const ZaviraProxiesModel& proxies,
                 const shell::AppColors& colors, QWidget* parent = nullptr);
  bool isCurrent() const { return current_; }

 signals:
  void chosen();

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  bool current_ = false;
};

class ProxyGroupsCard : public QFrame {
  Q_OBJECT

 public:
  // `controller` must outlive the card.
  ProxyGroupsCard(const ActiveZaviraController& controller, QWidget* parent = nullptr);

  // The "Test all" action: nothing without a running tunnel.
  void testAll();
  // Opens or closes a group's tile; tiles start closed with each new card.
  void setGroupOpen(const std::string& group, bool open);
  bool groupOpen(const std::string& group) const { return open_.contains(group); }

 protected:
 private:
  void scheduleRebuild();
  void rebuild();
  QWidget* buildTile(const ProxyGroupView& group, QWidget* parent);
  void choose(const std::string& group, const std::string& member);

  const ActiveZaviraController& controller_;
  std::shared_ptr<ZaviraProxiesModel> proxies_;
  bool rebuildPending_ = false;
  QPointer<QPushButton> testAllButton_;
  // What is logged with its place: "Test all", a group, "group/member".
  shell::PlaceLog* places_ = nullptr;
  std::set<std::string> open_;
  // group + member → the delay text last logged.
  std::map<std::pair<std::string, std::string>, QString> loggedDelays_;
  // group → the current member last logged.
  std::map<std::string, std::string> loggedCurrent_;
};

// The name the tunnel pane knows the section by.
using ProxyGroupsSection = ProxyGroupsCard;

}  // namespace vexo::app::tunnels
