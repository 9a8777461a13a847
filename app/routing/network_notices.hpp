#pragma once
// The protection notices and small views of the network settings: the
// text with a trailing action (beside it when the text keeps its minimum
// width, else below), the connection-failure notice, the kill-switch-needs-
// TUN notice, the LAN status pill and the coloured section note.
//
// The two notices may show where no catalogue is above them (a snack bar
// over the whole window); they fall back to the English texts.
#include <exception>
#include <functional>
#include <optional>

#include <QColor>
#include <QPointer>
#include <QString>
#include <QWidget>

#include "app/tunnels/store/zavira_entry.hpp"

class QLabel;

namespace vexo::app::texts {
class AppLocalizations;
}

namespace vexo::app::routing {

// The catalogue above `widget`, or the English one when there is none.
const texts::AppLocalizations& noticeTexts(const QWidget* widget);

// A lead view and a trailing view; the trailing view stands beside the
// lead only when `leadOneLineWidth` fits beside it with at least
// `minTextWidth` (times the text scale) left, else below it.
class TrailingActionRow : public QWidget {
 public:
  TrailingActionRow(QWidget* lead, QWidget* trailing, double minTextWidth, std::function<double()> leadOneLineWidth,
                    QWidget* parent = nullptr);
  bool trailingBeside() const { return beside_; }
  void setTextScale(double scale) { textScale_ = scale; }
  // Lays out for `width` (the resize does it too).
  void arrangeFor(int width);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  QWidget* lead_;
  QWidget* trailing_;
  double minTextWidth_;
  std::function<double()> leadOneLineWidth_;
  double textScale_ = 1.0;
  bool beside_ = true;
};

// The message of a failed connect: a locked keyring, a TUN helper state, or
// the fallback; wrapped as "{title} disconnected — {message}" for a known
// tunnel.
QString connectionErrorMessage(const texts::AppLocalizations& t, const std::optional<tunnels::ZaviraEntry>& entry,
                               const QString& fallback, const std::exception_ptr& error);

struct ConnectionErrorNoticeInputs {
  std::optional<tunnels::ZaviraEntry> entry;
  QString fallbackMessage;
  std::exception_ptr error;
  std::function<void()> report;
  std::optional<std::function<void()>> retry;
};
// Keys: "connection-error-text", "connection-error-report", "connection-error-retry".
QWidget* makeConnectionErrorNotice(ConnectionErrorNoticeInputs inputs, QWidget* parent);

// Keys: "kill-switch-tun-text", "kill-switch-tun-on".
QWidget* makeKillSwitchTunNotice(std::optional<std::function<void()>> turnTunOn, QWidget* parent);

// Key "kill-switch-lan-status"; `foreground()` is the colour drawn.
class LanStatusPill : public QWidget {
 public:
  LanStatusPill(bool allowed, QWidget* parent);
  QColor foreground() const { return foreground_; }
  QColor background() const { return background_; }
  QString label() const;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  bool allowed_;
  QColor foreground_;
  QColor background_;
};

// A note line under a settings row, indented like the rows.
QWidget* makeSectionNote(const QString& text, const QColor& colour, QWidget* parent);

}  // namespace vexo::app::routing
