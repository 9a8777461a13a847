/*
 * Turns a text into a QR code and shows it in a dialog with copy and done buttons. The dialog's
 * constructor calls encodeShareQr once: a result is drawn by renderQr, no result puts the size
 * notice in its place, and either way copy_ ends up pointing at a working copy button. The dialog
 * does not close itself; it emits finished, and showShareQrDialog answers that by popping it from
 * the router. zaviraDialogsWithShareQr plugs this into the tunnel items' actions.
 */
#include "app/routing/share_qr.hpp"

#include <qrencode.h>

#include <QClipboard>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QResizeEvent>
#include <QTextLayout>
#include <QVBoxLayout>
#include <QtMath>

#include <algorithm>
#include <any>
#include <chrono>
#include <memory>
#include <utility>

#include "app/diagnostics/cards/qr_size_notice.hpp"
#include "app/shell/dialog_kit.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/router.hpp"
#include "app/shell/snack_bar.hpp"
#include "app/texts/connections_texts.hpp"
#include "app/texts/core_errors_network_texts.hpp"
#include "app/texts/import_texts.hpp"
#include "app/texts/reports_statistics_texts.hpp"
#include "app/texts/routing_issues_logs_texts.hpp"
#include "app/tunnels/control/action_dialogs.hpp"

namespace vexo::app::routing {

namespace share_qr_detail {

constexpr std::chrono::milliseconds kCopiedNoticeFor{3000};
// Pixels per module: a 21-module code becomes (21 + 8) * 5 = 145 pixels wide.
constexpr int kQrScale = 5;

// The code comes from a C library and must be released with its own function, which frees the
// module data too.
struct QrCodeFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

// Plain text keeps a name such as "<b>" from being read as markup.
QLabel* sharePlainLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  return label;
}

}  // namespace share_qr_detail

namespace sqd = share_qr_detail;

// Two separate limits apply. The first counts QString characters, the second is what the encoder
// can hold in UTF-8 bytes: 2000 Cyrillic letters pass the first but make 4000 bytes, more than the
// 2953 of the largest code at level L.
std::optional<QrModules> encodeShareQr(const QString& text) {
  if (diagnostics::cards::qrSizeNoticeFor(text.size())) return std::nullopt;
  const QByteArray bytes = text.toUtf8();
  // Version 0: the smallest that holds the bytes; the encoder refuses
  // (null, errno set) what no version holds.
  std::unique_ptr<QRcode, sqd::QrCodeFree> code(QRcode_encodeData(
      static_cast<int>(bytes.size()), reinterpret_cast<const unsigned char*>(bytes.constData()), 0, QR_ECLEVEL_L));
  if (!code || code->width <= 0) return std::nullopt;
  QrModules out;
  out.size = code->width;
  out.dark.resize(static_cast<std::size_t>(code->width) * static_cast<std::size_t>(code->width));
  // The lowest bit of a module byte is its colour; the higher bits describe the module's role and
  // must be masked off.
  for (std::size_t i = 0; i < out.dark.size(); ++i) out.dark[i] = (code->data[i] & 1U) != 0;
  return out;
}

QImage renderQr(const QrModules& code, int scale) {
  // Scanners need this light margin to find the code; the QR standard asks for four modules.
  constexpr int kQuiet = 4;
  const int side = (code.size + 2 * kQuiet) * scale;
  QImage image(side, side, QImage::Format_RGB32);
  image.fill(Qt::white);
  QPainter p(&image);
  for (int y = 0; y < code.size; ++y) {
    for (int x = 0; x < code.size; ++x) {
      // The margin shifts the drawing, so at scale 5 the module (0, 0) starts at pixel (20, 20).
      if (code.at(x, y)) p.fillRect((x + kQuiet) * scale, (y + kQuiet) * scale, scale, scale, Qt::black);
    }
  }
  return image;
}

bool shareActionsSideBySide(int availableWidth, int widerLabelWidth) {
  // With 860 available the wider label may take 430 - 77 = 353 pixels. The division drops a half
  // pixel, and below 154 the result is negative, so the actions are stacked whatever the label.
  return widerLabelWidth <= availableWidth / 2 - 77;
}

ShareQrDialog::ShareQrDialog(QString name, QString text, QWidget* textsFrom, QWidget* parent)
    : QWidget(parent), text_(std::move(text)) {
  const auto& l = shell::localizedTexts(textsFrom);
  // Looked up now because textsFrom is not kept, while copyText runs later.
  copiedNotice_ = texts::zaviraConfigCopied(l);
  setObjectName(QStringLiteral("share-qr-dialog"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(20, 18, 20, 12);

  auto* header = new QHBoxLayout;
  title_ = sqd::sharePlainLabel(texts::share(l, name), this);
  title_->setObjectName(QStringLiteral("share-qr-title"));
  QFont bold = title_->font();
  bold.setWeight(QFont::DemiBold);
  title_->setFont(bold);
  // Comes after the bold font is set, since the height is measured with the title's current font.
  limitTitleToTwoLines();
  header->addWidget(title_, 1);
  close_ = new QPushButton(QStringLiteral("✕"), this);
  close_->setObjectName(QStringLiteral("share-qr-close"));
  close_->setToolTip(texts::close(l));
  header->addWidget(close_);
  column->addLayout(header);

  const std::optional<QrModules> code = encodeShareQr(text_);
  if (!code) {
    // Over the limit or refused by the encoder: the size notice instead,
    // its button the dialog's copy action.
    auto* notice = new diagnostics::cards::QrSizeNotice(
        text_.size(), [this] { copyText(); }, textsFrom, this);
    notice_ = notice;
    // The notice calls copyText through the function it was given, so this button needs no connect
    // here. It stays inside the notice, and placeActions leaves it there.
    copy_ = notice->copyButton();
    column->addWidget(notice_);
  } else {
    auto* frame = new QWidget(this);
    frame->setObjectName(QStringLiteral("share-qr-frame"));
    frame->setStyleSheet(QStringLiteral("#share-qr-frame { background: white; border-radius: 8px; }"));
    auto* f = new QVBoxLayout(frame);
    f->setContentsMargins(12, 12, 12, 12);
    qr_ = new QLabel(frame);
    qr_->setObjectName(QStringLiteral("share-qr-code"));
    qr_->setPixmap(QPixmap::fromImage(renderQr(*code, sqd::kQrScale)));
    qr_->setAlignment(Qt::AlignCenter);
    f->addWidget(qr_);
    column->addWidget(frame, 0, Qt::AlignHCenter);
    column->addSpacing(8);
    auto* hint = sqd::sharePlainLabel(texts::openVexoZaviraOther(l), this);
    hint->setAlignment(Qt::AlignCenter);
    column->addWidget(hint);
    copy_ = new QPushButton(texts::copyText(l), this);
    copy_->setObjectName(QStringLiteral("share-qr-copy"));
    connect(copy_, &QPushButton::clicked, this, [this] { copyText(); });
  }
  done_ = new QPushButton(texts::done(l), this);
  done_->setObjectName(QStringLiteral("share-qr-done"));
  done_->setDefault(true);
  actions_ = new QWidget(this);
  // placeActions casts this layout to QGridLayout without a check.
  new QGridLayout(actions_);
  actions_->layout()->setContentsMargins(0, 0, 0, 0);
  column->addWidget(actions_);
  // Needs copy_, done_ and actions_, so it comes after both branches have set the copy button.
  placeActions();

  connect(done_, &QPushButton::clicked, this, &ShareQrDialog::finished);
  connect(close_, &QPushButton::clicked, this, &ShareQrDialog::finished);
}

void ShareQrDialog::copyText() {
  if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(text_);
  tunnels::showActionSnack(&shell::appScaffoldMessengerKey(), copiedNotice_, sqd::kCopiedNoticeFor);
}

void ShareQrDialog::placeActions() {
  auto* grid = static_cast<QGridLayout*>(actions_->layout());
  const int wider = std::max(copy_->sizeHint().width(), done_->sizeHint().width());
  // 40 is the column's left and right margin, 20 each. A dialog 200 wide leaves 160, which allows
  // a label of 3 pixels, so the buttons stack.
  const bool side = shareActionsSideBySide(width() - 40, wider);
  // sideBySide_ starts as true, so without the count test the first call in a wide dialog would
  // return with an empty grid.
  if (grid->count() > 0 && side == sideBySide_) return;
  sideBySide_ = side;
  // Removing a widget from the grid neither hides nor deletes it; it is taken out so that it does
  // not keep its old cell as well.
  grid->removeWidget(done_);
  if (notice_ == nullptr) grid->removeWidget(copy_);
  if (notice_ == nullptr) grid->addWidget(copy_, 0, 0);
  if (side) {
    grid->addWidget(done_, 0, 1);
  } else {
    grid->addWidget(done_, 1, 0);
  }
}

void ShareQrDialog::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The look may have changed the title's font since it was built.
  limitTitleToTwoLines();
  // Stacking depends on the width, so it is decided again on each resize; an unchanged answer
  // returns early.
  placeActions();
}

// At most two lines; the elision of longer names is the label's. A line is
// as tall as the fonts the title really uses: Arabic script comes from a
// taller fallback font than the UI's own.
void ShareQrDialog::limitTitleToTwoLines() {
  QTextLayout probe(title_->text(), title_->font());
  probe.beginLayout();
  const QTextLine first = probe.createLine();
  probe.endLayout();
  const int line = std::max(title_->fontMetrics().lineSpacing(), first.isValid() ? qCeil(first.height()) : 0);
  title_->setMaximumHeight(line * 2);
}

bridge::Future<void> showShareQrDialog(shell::Router& router, QString name, QString text, QWidget* textsFrom) {
  auto* dialog = new ShareQrDialog(std::move(name), std::move(text), textsFrom);
  // The pointer turns null if the dialog is deleted first, so the handler does not hold a dangling
  // address.
  QPointer<ShareQrDialog> guard(dialog);
  shell::Router* r = &router;
  QObject::connect(dialog, &ShareQrDialog::finished, dialog, [r, guard] { shell::popDialogIfOnTop(*r, guard); });
  auto closing = router.showDialog(dialog);
  co_await closing;
}

tunnels::ZaviraItemDialogs zaviraDialogsWithShareQr() {
  tunnels::ZaviraItemDialogs dialogs = tunnels::routerZaviraItemDialogs();
  // The arguments arrive as text, then title, but showShareQrDialog takes the name first; both are
  // QString, so a mix-up would compile.
  dialogs.showQr = [](QWidget* item, QString text, QString title) -> bridge::Future<void> {
    shell::Router* router = tunnels::actionRouterOf(item);
    if (router == nullptr) {
      // No router above the item: nothing to show, answered as closed.
      bridge::Promise<void> closed;
      closed.set_value();
      return closed.future();
    }
    return showShareQrDialog(*router, std::move(title), std::move(text), item);
  };
  return dialogs;
}

}  // namespace vexo::app::routing
