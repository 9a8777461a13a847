#pragma once
// The header card of a corporate connection's page: the power switch in the
// leading square, the name with the settings button, the status, the
// server, the chips, the TLS reason, the progress line while it changes,
// and the notes under them (the failure card, the TUN note, the release
// button). It is kept across the page's rebuilds and refreshed in place, so
// the power switch keeps its busy hold.
//
//   auto* card = new CorporateHeaderCard(id, actions, clock, parent);
//   card->setTexts(corpHeaderTexts(l, in), compact);   // on every change
//
// Names, servers, groups and error details come from outside: plain text.
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/common/clock.hpp"
#include "app/corporate/screens/corporate_detail_texts.hpp"

class QLabel;
class QToolButton;
class QPushButton;

namespace vexo::app::shell {
class ConnectButton;
class StatusCardFrame;
class StatusCardTitle;
class StatusProgressBar;
}  // namespace vexo::app::shell

namespace vexo::app::corporate::screens {

struct CorporateHeaderActions {
  std::function<void(CorpSwitchAction)> power;
  std::function<void()> settings;
  std::function<void()> release;
  // Trust the presented pin (the failure card's button).
  std::function<void(const std::string& pin)> trust;
};

// The notes stand under the texts, in line with them, while what is left
// of the card beside the switch is at least 420 px times the text scale.
bool corpNotesIndented(int cardWidth, int indent, double textScale);

class CorporateHeaderCard final : public QWidget {
  Q_OBJECT

 public:
  CorporateHeaderCard(std::string id, CorporateHeaderActions actions,
                      std::shared_ptr<common::Clock> clock = common::systemClock(), QWidget* parent = nullptr);

  void setTexts(const CorpHeaderTexts& texts, bool compact);
  const CorpHeaderTexts& texts() const { return texts_; }
  shell::ConnectButton* powerSwitch() const { return power_; }
  shell::StatusCardFrame* frame() const { return frame_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void rebuildChips();
  void rebuildNotes();
  void placeNotes();
  void elideName();

  std::string id_;
  CorporateHeaderActions actions_;
  std::shared_ptr<common::Clock> clock_;
  CorpHeaderTexts texts_;
  bool built_ = false;
  bool compact_ = false;
  shell::StatusCardFrame* frame_ = nullptr;
  shell::ConnectButton* power_ = nullptr;
  QLabel* name_ = nullptr;
  QToolButton* settings_ = nullptr;
  shell::StatusCardTitle* status_ = nullptr;
  QLabel* subtitle_ = nullptr;
  QWidget* chips_ = nullptr;
  QLabel* reason_ = nullptr;
  shell::StatusProgressBar* progress_ = nullptr;
  QWidget* notes_ = nullptr;
};

}  // namespace vexo::app::corporate::screens
