#pragma once
// AutoGroupServersCard: the members of one automatic entry with their
// delays and speeds. The header holds "details" (the appearance setting
// that explains the automatic choice), "test" (the members' delay test)
// and the expand toggle; expanded, the all/only-marked choice, the hint
// while nothing is marked, and one row per member, which a tap marks or
// unmarks. Members, marks, tests and their results are the models'; the
// card keeps only whether it is expanded and whether its own test runs,
// and takes no space without an AutoGroupModel.
#include <QFrame>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/tunnels/auto/auto_member_rows.hpp"

class QAbstractButton;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace vexo::app::shell {
class AppearanceModel;
}

namespace vexo::app::tunnels {
class ActiveZaviraController;
class AutoGroupModel;
class MemberDelayTester;
class ZaviraListModel;
class ZaviraProxiesModel;
}  // namespace vexo::app::tunnels

namespace vexo::app::diagnostics::cards {

// The delay a member row shows, in this order: while the entry is the
// connected tunnel, the running group's delay of the member when it
// reports one; while it is not, the subscription test's result for the
// member when there is one of 0 or more; else the remembered delay.
std::optional<std::int64_t> serversCardDelay(const tunnels::AutoMemberRow& row, bool entryConnected,
                                             const tunnels::GroupDelays& live,
                                             const tunnels::LatencyResults* testResults);

// Whether a tap on the row may mark it: a member with a tunnel entry of its
// own in the list, or, without one, a listed member with a server.
bool serversCardRowTappable(const tunnels::AutoMemberRow& row, bool ownEntryListed);

class AutoGroupServersCard : public QFrame {
  Q_OBJECT

 public:
  explicit AutoGroupServersCard(std::string entryId, QWidget* parent = nullptr);
  ~AutoGroupServersCard() override;

  const std::string& entryId() const { return entryId_; }
  bool expanded() const { return expanded_; }
  void toggleExpanded();
  // Starts the members' test (what the test button does).
  void startTest();
  bool testRunning() const { return testRunning_; }
  // Reads the models again (their changes do this once per loop turn).
  void refresh();

  // ---- what is shown, for tests and screenshots ----
  bool hasModel() const;
  QAbstractButton* detailsButton() const { return details_; }
  QAbstractButton* testButton() const { return test_; }
  QPushButton* allServersChoice() const { return allChoice_; }
  QPushButton* onlyMarkedChoice() const { return markedChoice_; }
  QString titleText() const;
  bool hintShown() const { return hint_ != nullptr; }
  QString hintText() const;
  struct ShownRow {
    QString title;
    QString delay;
    std::optional<std::int64_t> delayMs;
    QString status;
    QString speed;
    bool markShown = false;
    bool marked = false;
    bool tappable = false;
  };
  std::vector<ShownRow> shownRows() const;
  // A tap on the row at `index` (marks or unmarks it when it may).
  void tapRow(std::size_t index);

 protected:
  bool event(QEvent* event) override;

 private:
  void findModels();
  void scheduleRefresh();
  void rebuild();
  void rebuildBody(const tunnels::ZaviraEntry& entry);
  void updateHeader();
  void testEnded();

  std::string entryId_;
  bool expanded_ = true;
  bool testRunning_ = false;
  bool refreshQueued_ = false;
  bool rebuilding_ = false;
  bool loadStarted_ = false;

  QPointer<tunnels::AutoGroupModel> groups_;
  QPointer<tunnels::ZaviraListModel> list_;
  QPointer<tunnels::ActiveZaviraController> controller_;
  QPointer<tunnels::ZaviraProxiesModel> proxies_;
  QPointer<tunnels::MemberDelayTester> tester_;
  QPointer<shell::AppearanceModel> appearance_;

  QWidget* card_ = nullptr;
  QLabel* title_ = nullptr;
  QAbstractButton* details_ = nullptr;
  QAbstractButton* test_ = nullptr;
  QAbstractButton* chevron_ = nullptr;
  QWidget* body_ = nullptr;
  QVBoxLayout* bodyLayout_ = nullptr;
  QPushButton* allChoice_ = nullptr;
  QPushButton* markedChoice_ = nullptr;
  QLabel* hint_ = nullptr;
  std::vector<ShownRow> rows_;
  std::vector<tunnels::AutoMemberRow> memberRows_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vexo::app::diagnostics::cards
