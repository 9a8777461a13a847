#pragma once
// The administrator rights dialog of a start without the rights: what they
// are for, a restart as administrator and a read-only continuation.

#include <functional>

#include <QPushButton>
#include <QWidget>

#include "app/bridge/future.hpp"
#include "app/common/wrapping_button.hpp"

class QLabel;
class QGridLayout;

namespace vexo::app::texts {
class AppLocalizations;
}

namespace vexo::app::shell {

// The small line drawings of the dialog (the app has no icon font).
class GateGlyph : public QWidget {
 public:
  enum class Kind { adminPanel, network, shield, route, info };
  GateGlyph(Kind kind, int size, QColor color, QWidget* parent = nullptr);
  Kind kind() const { return kind_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  Kind kind_;
  QColor color_;
};

// The full-width restart button: while its action runs it is disabled and
// says "Restarting…"; success closes the dialog's route, a failure shows
// "Restart failed: …" for 4 s and enables it again.
class RestartAsAdminButton : public common::WrappingPushButton {
 public:
  using RestartAction = std::function<bridge::Future<void>()>;
  // The labels come from `l`; the failure's text from the catalogue above it.
  RestartAsAdminButton(const texts::AppLocalizations& l, RestartAction restart, std::function<void()> closeRoute,
                       QWidget* parent = nullptr);
  bool restarting() const { return restarting_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void press();
  void setRestarting(bool on);

  RestartAction restart_;
  std::function<void()> close_;
  QString idle_, busy_;
  bool restarting_ = false;
};

class AdminRightsDialog : public QWidget {
 public:
  static constexpr int kMaxWidth = 460;
  // Kept free of the window at each side (the router's `sideInset`).
  static constexpr int kWindowInset = 24;
  // `close` removes the dialog's route; continue calls `onContinue`, then it.
  AdminRightsDialog(RestartAsAdminButton::RestartAction restart, std::function<void()> onContinue,
                    std::function<void()> close, QWidget* parent = nullptr);

  // Whether the title stands beside its icon box (else under it).
  bool titleBesideIcon() const { return beside_; }
  RestartAsAdminButton* restartButton() const { return restart_; }
  QPushButton* continueButton() const { return continue_; }
  // As tall as the content at the width it gets (the window less
  // kWindowInset each side, at most kMaxWidth); it scrolls when taller.
  QSize sizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void placeHeader(int width);

  QWidget* content_ = nullptr;
  QWidget* iconBox_ = nullptr;
  QLabel* title_ = nullptr;
  QGridLayout* header_ = nullptr;
  RestartAsAdminButton* restart_ = nullptr;
  QPushButton* continue_ = nullptr;
  bool beside_ = true;
  bool placed_ = false;
};

}  // namespace vexo::app::shell
