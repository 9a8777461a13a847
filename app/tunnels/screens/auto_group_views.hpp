#pragma once
// The small views of the automatic server choice: the recovery notice of an
// active automatic entry, the line that explains the current member, one
// member row with its mark switch, the card of a balancer group, the snack
// bar content of a member switch, the automatic entry's card, and the
// coloured state dot they share.
//
// What each view says is decided by free functions (tested without
// widgets); the widgets only lay the answers out. Member titles, server
// names and hosts come from subscriptions and servers, so every label that
// shows one is plain text.
#include <QColor>
#include <QFrame>
#include <QLocale>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/common/enums.hpp"
#include "app/shell/theme.hpp"
#include "app/texts/app_localizations.hpp"
#include "app/tunnels/auto/auto_group_events.hpp"
#include "app/tunnels/auto/auto_group_model.hpp"
#include "app/tunnels/auto/auto_member_rows.hpp"
#include "app/tunnels/store/zavira_entry.hpp"
#include "app/tunnels/store/zavira_list_model.hpp"

class QLabel;
class QHBoxLayout;
class QVBoxLayout;
class QToolButton;
class QAbstractButton;

namespace vexo::app::tunnels::screens {

using common::AutoFlowState;

// ---- colours ----

// The colour of a member state: working the accent; ready and slow muted;
// paused, awaiting a check and on probation the warning colour; not
// answering and without an address the error colour.
QColor autoServerStateColor(const shell::AppColors& colors, AutoServerState state);


// A frame that lays its content out again (once per loop turn) when it
// gets a new parent or theme: colours and texts come from the page above.
class AutoViewFrame : public QFrame {
 public:
  explicit AutoViewFrame(QWidget* parent = nullptr);

 protected:
  void changeEvent(QEvent* event) override;
  // Fills `box()`, which is empty when it is called.
  virtual void build() = 0;
  void rebuildNow();
  void scheduleRebuild();
  QVBoxLayout* box() const { return box_; }

 private:
  QVBoxLayout* box_ = nullptr;
  bool rebuilding_ = false;
  bool queued_ = false;
};

// ---- recovery notice ----

enum class RecoveryIcon { progress, wifiOff, globeOff, errorOutline };
enum class RecoveryButton { updateSubscription, allowAllServers, operatorsPage };

struct RecoveryNoticeLook {
  RecoveryIcon icon = RecoveryIcon::progress;
  QString text;
  std::vector<RecoveryButton> buttons;
  bool operator==(const RecoveryNoticeLook&) const = default;
};

// None (the notice takes no space) while idle. `marked`: the group has a
// marks filter for the entry; `hasOperatorPage`: the subscription's page is
// an http or https address.
std::optional<RecoveryNoticeLook> recoveryNoticeLook(const texts::AppLocalizations& l, AutoFlowState state, bool marked,
                                                     bool hasOperatorPage);
QString recoveryButtonText(const texts::AppLocalizations& l, RecoveryButton button);

// What the notice reads and does; start-up's models behind it
// (`recoverySourcesFromScope`), or a test's script.
struct RecoverySources {
  std::function<AutoFlowState(const std::string& key)> state;
  std::function<bool(const ZaviraEntry& entry)> marked;
  // The subscription's operator page; any text, checked before use.
  std::function<std::optional<std::string>(const ZaviraEntry& entry)> operatorPage;
  std::function<void(const ZaviraEntry& entry)> updateSubscription;               // the flow's forced run
  std::function<bridge::Future<void>(const ZaviraEntry& entry)> allowAllServers;  // only-marked off
  std::function<void(const std::string& key)> setIdle;
  // false when the page could not be opened.
  std::function<bool(const std::string& url)> openLink;
  // Calls the function after each change of the flow or the group model
  // while the widget `owner` lives.
  std::function<void(QObject* owner, std::function<void()>)> listen;
};

// The sources over the scope's ServerRecovery and AutoGroupModel (either
// may be missing: no flow means no notice, no model means not marked).
RecoverySources recoverySourcesFromScope(const QWidget* widget,
                                         std::function<std::optional<std::string>(const ZaviraEntry&)> operatorPage,
                                         std::function<bool(const std::string&)> openLink);

// A checked web page: http or https with a host.
std::optional<std::string> webPageOf(const std::optional<std::string>& text);

class RecoveryNotice : public AutoViewFrame {
  Q_OBJECT

 public:
  RecoveryNotice(ZaviraEntry entry, RecoverySources sources, QWidget* parent = nullptr);

  const std::optional<RecoveryNoticeLook>& look() const { return look_; }
  // Rebuilds now (the widget also rebuilds once per loop turn after a change).
  void refresh() { rebuildNow(); }
  void press(RecoveryButton button);

 protected:
  void build() override;

 private:
  void allowAll();

  ZaviraEntry entry_;
  RecoverySources sources_;
  std::optional<RecoveryNoticeLook> look_;
};

// ---- switch reason ----

// "Since {a} on {b}: ...": {a} the switch time against now, {b} the member
// switched to, {c} the member left; without a member left always "chosen
// at connect".
QString switchReasonText(const texts::AppLocalizations& l, const MemberSwitchEvent& event, AutoTime now,
                         const QLocale& locale = QLocale());

class SwitchReasonLine : public AutoViewFrame {
  Q_OBJECT

 public:
  SwitchReasonLine(MemberSwitchEvent event, AutoTime now, QWidget* parent = nullptr);
  QString text() const;

 protected:
  void build() override;

 private:
  MemberSwitchEvent event_;
  AutoTime now_;
  QLabel* text_ = nullptr;
};

// What an active automatic entry's status card shows under its body
// (`ZaviraStatusCard::setBottom`): the recovery notice and, when the group
// has switched to its current member, the reason. Null for an entry that
// is not automatic.
QWidget* makeAutoStatusNotices(const ZaviraEntry& entry, RecoverySources sources,
                               const std::optional<MemberSwitchEvent>& lastSwitch, AutoTime now,
                               QWidget* parent = nullptr);

// ---- state dot and latency badge ----

// An 8 by 8 circle in the state's colour centred in a 10-pixel box; the
// working state glows.
class StateDot : public QWidget {
  Q_OBJECT

 public:
  explicit StateDot(AutoServerState state, QWidget* parent = nullptr);
  AutoServerState state() const { return state_; }
  QSize sizeHint() const override { return {10, 10}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  AutoServerState state_;
};


// ---- member row ----

struct MemberRowTileData {
  AutoMemberRow row;
  std::optional<std::int64_t> delayMs;  // as memberDelayToShow gives it
  std::optional<MemberDetails> details;
  std::optional<QString> note;
  QString speedText;
  bool withSwitch = false;
  std::function<void()> onToggle;  // none: the switch is disabled
};

class MemberRowTile : public AutoViewFrame {
  Q_OBJECT

 public:
  explicit MemberRowTile(MemberRowTileData data, QWidget* parent = nullptr);
  QAbstractButton* markSwitch() const { return switch_; }
  QString titleText() const;

 protected:
  void build() override;

 private:
  MemberRowTileData data_;
  QLabel* title_ = nullptr;
  QAbstractButton* switch_ = nullptr;
};

// ---- balancer group card ----

struct BalancerMember {
  std::string name;
  std::string title;
  std::string subtitle;
};

struct BalancerGroupCardData {
  std::string title;
  std::vector<BalancerMember> members;
  std::map<std::string, LatencyResult> delays;
  std::optional<std::string> selected;
  bool expanded = false;
  std::function<void()> onExpand;
  std::function<void()> onTest;  // none: no latency button
  bool testing = false;
  std::function<void()> onOpen;
};

class BalancerGroupCard : public AutoViewFrame {
  Q_OBJECT

 public:
  explicit BalancerGroupCard(BalancerGroupCardData data, QWidget* parent = nullptr);
  // Null when the card has none (no test callback, or testing).
  QAbstractButton* testButton() const { return test_; }
  QWidget* progressMark() const { return progress_; }
  QAbstractButton* expandButton() const { return expand_; }
  int memberRowCount() const { return memberRows_; }

 protected:
  void build() override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  BalancerGroupCardData data_;
  QAbstractButton* test_ = nullptr;
  QWidget* progress_ = nullptr;
  QAbstractButton* expand_ = nullptr;
  int memberRows_ = 0;
};

// ---- member switch snack bar ----

class SwitchSnackContent : public QWidget {
  Q_OBJECT

 public:
  SwitchSnackContent(const QString& text, const QString& actionLabel, std::function<void()> action,
                     QWidget* parent = nullptr);
  QAbstractButton* actionButton() const { return action_; }

 private:
  QAbstractButton* action_ = nullptr;
};

// ---- automatic entry card ----

enum class StatusTone { error, warning, muted, accent };

// The controller's phase as far as the card tells it apart.
enum class EntryPhase { other, connecting, connected, disconnecting };

struct AutoEntryStatusInputs {
  std::optional<QString> failure;  // the failure text of a mark under 300 s old
  bool active = false;
  EntryPhase phase = EntryPhase::other;
  std::int64_t serverCount = 0;
  std::optional<std::string> currentServer;  // used only while connected
  std::optional<AutoTime> lastSwitchAt;
  AutoTime now;
};

struct AutoEntryStatus {
  QString text;
  StatusTone tone = StatusTone::muted;
  // The server name inside the text, shortened in the middle when too long.
  std::optional<QString> serverName;
  // The line with an empty server: what the card's layout measures.
  QString measureLine;
  bool operator==(const AutoEntryStatus&) const = default;
};

// The status line, first match wins: failure, connecting, disconnecting,
// the server count, "now {a}", "now {a} · switched {b}".
AutoEntryStatus autoEntryStatus(const texts::AppLocalizations& l, const AutoEntryStatusInputs& in,
                                const QLocale& locale = QLocale());
QColor statusToneColor(const shell::AppColors& colors, StatusTone tone);

// The failure text of the entry's mark while the list still shows it
// (under 300 s).
std::optional<QString> autoEntryFailureText(const texts::AppLocalizations& l, const ZaviraListModel& list,
                                            const std::string& id);

// The trailing figures of a connected entry: the ping with " ms", the speed
// text; of one not connected its last use (`lastUsed`, "—" when never).
std::vector<QString> autoEntryFigures(const texts::AppLocalizations& l, bool connected,
                                      std::optional<std::int64_t> pingMs, std::optional<std::int64_t> speedBps,
                                      const std::optional<QString>& lastUsed, const QLocale& locale = QLocale());

struct AutoEntryCardData {
  ZaviraEntry entry;
  AutoEntryStatus status;
  std::vector<QString> figures;
  bool selected = false;
  std::function<void()> onTap;
};

class AutoEntryCard : public AutoViewFrame {
  Q_OBJECT

 public:
  explicit AutoEntryCard(AutoEntryCardData data, QWidget* parent = nullptr);
  QString statusText() const;

 protected:
  void build() override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  AutoEntryCardData data_;
  QLabel* status_ = nullptr;
};

}  // namespace vexo::app::tunnels::screens
