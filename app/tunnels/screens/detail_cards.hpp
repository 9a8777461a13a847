#pragma once
// Two cards of the tunnel detail page: the connection test of the running
// tunnel (the test model's state and last outcome, and the button that
// starts a test), and the automatic group panel of an automatic entry (its
// group name and server count), which starts the load and the first
// measurement of the entry's members when it is first placed.
//
// Both read their models from the provider scope above them and lay
// themselves out again whenever a model notifies; one made before it is
// placed waits until it is under the page.
#include <QFrame>
#include <QPointer>
#include <QString>

#include <optional>
#include <string>

#include "app/shell/theme.hpp"
#include "app/tunnels/control/home_actions.hpp"
#include "app/tunnels/store/zavira_entry.hpp"

class QAbstractButton;
class QLabel;
class QVBoxLayout;

namespace vexo::app::texts {
class AppLocalizations;
}

namespace vexo::app::tunnels {
class ActiveZaviraController;
class AutoGroupModel;
}  // namespace vexo::app::tunnels

namespace vexo::app::tunnels::screens {

// What the card says of an outcome: the verdict, the figures ("Ping 42 ms",
// "Speed 8.4 Mbps", only those measured) and the core's text or the error.
struct ConnectionTestTexts {
  QString verdict;
  QString figures;
  QString detail;
  bool ok = false;
  bool operator==(const ConnectionTestTexts&) const = default;
};
ConnectionTestTexts connectionTestTexts(const texts::AppLocalizations& l, const ConnectionCheckResult& result);

class ConnectionTestCard final : public QFrame {
  Q_OBJECT
 public:
  static constexpr const char* kObjectName = "connection-test-card";
  ConnectionTestCard(ConnectionTestModel& model, ActiveZaviraController& controller, QWidget* parent = nullptr);

  // Null until the card is laid out under a catalogue.
  QAbstractButton* testButton() const { return button_; }
  QString verdictText() const;
  QString figuresText() const;
  QString detailText() const;

 protected:
  bool event(QEvent* event) override;

 private:
  void rebuild();
  void clear();
  // A loop turn later: once the page has placed the card, and after a new
  // theme (only when its colours differ from those the card was laid out in).
  void queueRebuild(bool onlyNewColours);

  std::optional<shell::AppColors> builtWith_;
  QPointer<ConnectionTestModel> model_;
  QPointer<ActiveZaviraController> controller_;
  QVBoxLayout* column_ = nullptr;
  QAbstractButton* button_ = nullptr;
  QLabel* verdict_ = nullptr;
  QLabel* figures_ = nullptr;
  QLabel* detail_ = nullptr;
};

class AutoGroupCard final : public QFrame {
  Q_OBJECT
 public:
  static constexpr const char* kObjectName = "auto-group-card";
  explicit AutoGroupCard(ZaviraEntry entry, QWidget* parent = nullptr);

  // Whether the start step found the group model and started its work.
  bool started() const { return started_; }
  QString titleText() const;
  QString countText() const;

 protected:
  bool event(QEvent* event) override;

 private:
  void start();
  void rebuild();
  void queueRebuild(bool onlyNewColours);

  std::optional<shell::AppColors> builtWith_;
  ZaviraEntry entry_;
  QPointer<AutoGroupModel> groups_;
  bool started_ = false;
  bool startTried_ = false;
  QVBoxLayout* column_ = nullptr;
  QLabel* title_ = nullptr;
  QLabel* count_ = nullptr;
};

}  // namespace vexo::app::tunnels::screens
