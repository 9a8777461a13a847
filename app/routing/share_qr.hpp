#pragma once
// The share-as-QR dialog of the tunnel screens: the name in its header, the
// QR code of the text with the scan hint, and the copy and done actions.
// A text longer than the QR limit (2,500 characters: about what a QR code
// of the lowest correction level holds of ordinary text) or one the
// encoder refuses shows the size notice with the same copy action. The
// shared text is a configuration with keys: it is never logged.

#include <QImage>
#include <QString>
#include <QWidget>

#include <optional>
#include <vector>

#include "app/bridge/future.hpp"
#include "app/diagnostics/cards/qr_size_notice.hpp"
#include "app/tunnels/control/zavira_list_actions.hpp"

class QLabel;
class QPushButton;

namespace vexo::app::shell {
class Router;
}

namespace vexo::app::routing {

inline constexpr qsizetype kShareQrTextLimit = diagnostics::cards::kQrTextLimit;

// The modules of a QR code, row by row (true = dark), `size` × `size`.
struct QrModules {
  int size = 0;
  std::vector<bool> dark;
  bool at(int x, int y) const { return dark[static_cast<std::size_t>(y * size + x)]; }
};

// The code of `text` (UTF-8 bytes, lowest correction level), or none when
// the text is over the limit or the encoder refuses it.
std::optional<QrModules> encodeShareQr(const QString& text);
// The code drawn black on white, `scale` pixels a module, with a quiet
// zone of four modules.
QImage renderQr(const QrModules& code, int scale);

// The two actions stand side by side when the wider label fits in half of
// the available width less 77 px (half less 10, less 72 for icon and
// padding).
bool shareActionsSideBySide(int availableWidth, int widerLabelWidth);

class ShareQrDialog final : public QWidget {
  Q_OBJECT

 public:
  // `textsFrom`: a widget under the catalogue (the screen that opens it).
  ShareQrDialog(QString name, QString text, QWidget* textsFrom, QWidget* parent = nullptr);

  bool showsNotice() const { return notice_ != nullptr; }
  QLabel* qrView() const { return qr_; }
  QLabel* titleLabel() const { return title_; }
  QPushButton* copyButton() const { return copy_; }
  QPushButton* doneButton() const { return done_; }
  QPushButton* closeButton() const { return close_; }
  bool actionsSideBySide() const { return sideBySide_; }

 signals:
  void finished();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void limitTitleToTwoLines();

 private:
  void copyText();
  void placeActions();

  QString text_;
  QString copiedNotice_;
  QLabel* title_ = nullptr;
  QLabel* qr_ = nullptr;
  QWidget* notice_ = nullptr;
  QWidget* actions_ = nullptr;
  QPushButton* copy_ = nullptr;
  QPushButton* done_ = nullptr;
  QPushButton* close_ = nullptr;
  bool sideBySide_ = true;
};

// Shows the dialog as an entry of `router` and settles when it closes.
bridge::Future<void> showShareQrDialog(shell::Router& router, QString name, QString text, QWidget* textsFrom);

// The tunnel actions' dialogs with this share dialog as their QR code.
tunnels::ZaviraItemDialogs zaviraDialogsWithShareQr();

}  // namespace vexo::app::routing
