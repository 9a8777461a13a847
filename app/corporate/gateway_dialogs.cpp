/*
 * Builds the gateway's two questions, the banner and the certificate pin, and the box that shows
 * one pin. The buttons of both dialogs lead to GatewayQuestion::answer, which lets the first
 * answer through and drops later ones. The dialogs are built without a parent, so theme and texts
 * come from the textsFrom widget. Long content goes into a scroller while the answer row stays
 * outside it, which keeps the buttons reachable. Host and pins are reduced to a single line first;
 * the banner keeps its line breaks.
 */
#include "app/corporate/gateway_dialogs.hpp"

#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QStringList>
#include <QVBoxLayout>

#include "app/common/display_texts.hpp"
#include "app/common/text_styles.hpp"
#include "app/corporate/corp_sign_in_presenter.hpp"
#include "app/corporate/dialog_parts.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/place_log.hpp"
#include "app/shell/dialog_kit.hpp"
#include "app/shell/theme.hpp"
#include "app/texts/connections_texts.hpp"
#include "app/texts/corporate_status_texts.hpp"
#include "app/texts/shell_texts.hpp"

namespace vexo::app::corporate {

namespace gateway_dialogs_detail {

// Fingerprints have no spaces to wrap at: they are cut into even lines.
constexpr qsizetype kFingerprintLine = 32;  // a pin-sha256 pin in two lines that fit a small window
// Both sides together, 24 px each; with the 400 px content the preferred width is 448 px.
constexpr int kDialogSides = 48;

// The box of the banner: a bordered area on the raised surface.
class BannerBox final : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override { dialog_parts::paintBorderedBox(this); }
};

}  // namespace gateway_dialogs_detail

// fingerprint_ keeps the sanitized pin in one piece, so fingerprint() never contains the line
// breaks that are put into the label.
FingerprintBox::FingerprintBox(const QString& fingerprint, std::optional<QString> caption,
                               std::optional<int> innerSpacing, QWidget* parent)
    : QWidget(parent), fingerprint_(common::sanitizeSingleLine(fingerprint)) {
  using namespace gateway_dialogs_detail;
  setObjectName(QStringLiteral("fingerprint-box"));
  const shell::AppTheme& theme = shell::themeOf(parent);
  // Only a missing value gives 10; an explicit 0 stays 0.
  const int inner = innerSpacing.value_or(10);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(inner, inner, inner, inner);
  column->setSpacing(4);
  // Without a caption caption_ stays null, so users of captionLabel() must check it.
  if (caption) {
    caption_ = dialog_parts::plainLabel(common::sanitizeSingleLine(*caption), theme.text.labelSmall,
                                        QStringLiteral("fingerprint-caption"), theme.colors.textTertiary);
    column->addWidget(caption_);
  }
  QStringList lines;
  // A pin of "pin-sha256:" and 44 base64 characters has 55 characters: i = 0 takes 32, i = 32
  // takes the remaining 23, and the loop ends at 64. mid() stops at the end of the text, so the
  // last line may be short. An empty pin gives no lines and an empty label.
  for (qsizetype i = 0; i < fingerprint_.size(); i += kFingerprintLine) lines << fingerprint_.mid(i, kFingerprintLine);
  value_ = dialog_parts::plainLabel(lines.join(QLatin1Char('\n')), common::monoTextStyle(12).font(font()),
                                    QStringLiteral("fingerprint-value"), theme.colors.textPrimary);
  // plainLabel wraps by default. The lines are already cut, and a second wrap would break them
  // unevenly.
  value_->setWordWrap(false);
  common::keepValueLeftToRight(value_);
  value_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  column->addWidget(value_);
}

void FingerprintBox::paintEvent(QPaintEvent*) { dialog_parts::paintBorderedBox(this); }

// Qt then fills no background of its own, so whatever paintDialogPanel leaves unpainted shows what
// lies behind the dialog.
GatewayQuestion::GatewayQuestion() { setAttribute(Qt::WA_TranslucentBackground); }

// For the 448 px width the shade must offer 448 + 2 * 16 = 480 px. On a narrower one the height is
// worked out for the smaller width, where texts wrap into more lines.
QSize GatewayQuestion::sizeHint() const {
  return dialog_parts::dialogSizeHint(this, kContentWidth + gateway_dialogs_detail::kDialogSides);
}

// The first answer wins; a second click or the other button does nothing. The flag is set before
// the signal because the receiver may pop the dialog during the emit, and for the same reason no
// member is touched after it.
void GatewayQuestion::answer(bool yes) {
  if (answered_) return;
  answered_ = true;
  emit answered(yes);
}

void GatewayQuestion::paintEvent(QPaintEvent*) { shell::paintDialogPanel(this); }

ServerMessageDialog::ServerMessageDialog(const QString& banner, QWidget* textsFrom) {
  using namespace gateway_dialogs_detail;
  setObjectName(QStringLiteral("server-message-dialog"));
  const texts::AppLocalizations& l = shell::localizedTexts(textsFrom);
  const shell::AppTheme& theme = shell::themeOf(textsFrom);
  auto* column = dialog_parts::panelColumn(this);
  column->addWidget(dialog_parts::dialogTitle(theme, texts::messageFromTheServer(l), QStringLiteral("banner-title")));

  // The gateway's own words: several lines are fine, markup is not.
  auto* box = new BannerBox;
  auto* inside = new QVBoxLayout(box);
  inside->setContentsMargins(12, 10, 12, 10);
  // Not passed through sanitizeSingleLine like the host and the pins, so that its line breaks
  // survive. That it is not read as markup rests on plainLabel alone.
  banner_ = dialog_parts::plainLabel(banner, theme.text.bodyMedium, QStringLiteral("banner-text"),
                                     theme.colors.textSecondary);
  banner_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  banner_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  inside->addWidget(banner_);
  // Gateways send banners of any length: a long one scrolls inside the
  // dialog instead of pushing the buttons out of the window.
  scroller_ = dialog_parts::scrollingArea(box, kContentWidth, kMaxBannerHeight, QStringLiteral("banner-scroller"));
  column->addWidget(scroller_);
  column->addSpacing(6);

  disconnect_ = new QPushButton(texts::disconnectAlt(l));
  // The object names are how the tests find the buttons, so a rename has to be made there too.
  disconnect_->setObjectName(QStringLiteral("banner-disconnect"));
  accept_ = new QPushButton(texts::accept(l));
  accept_->setObjectName(QStringLiteral("banner-accept"));
  connect(disconnect_, &QPushButton::clicked, this, [this] { answer(false); });
  connect(accept_, &QPushButton::clicked, this, [this] { answer(true); });
  column->addLayout(dialog_parts::answerRow(disconnect_, accept_));
  // The names in the log are fixed English words, not the translated labels, so a test can wait
  // for "server message: Accept at " in any language.
  auto* places = new shell::PlaceLog(QStringLiteral("server message"), this);
  places->add(QStringLiteral("Disconnect"), disconnect_);
  places->add(QStringLiteral("Accept"), accept_);
}


ServerCertificateDialog::ServerCertificateDialog(const CorporateConnection& connection, const std::string& presentedPin,
                                                 QWidget* textsFrom) {
  using namespace gateway_dialogs_detail;
  setObjectName(QStringLiteral("server-certificate-dialog"));
  const texts::AppLocalizations& l = shell::localizedTexts(textsFrom);
  const shell::AppTheme& theme = shell::themeOf(textsFrom);
  const QString host = common::sanitizeSingleLine(common::hostOrText(QString::fromStdString(connection.serverUrl)));
  // Holds a value only when a pin other than the presented one was trusted before. Title,
  // explanation, boxes and the trust button's label all follow from it.
  const std::optional<std::string> before = previousServerPin(connection, presentedPin);
  variant_ = before ? Variant::changed : Variant::unknown;
  const bool changed = variant_ == Variant::changed;

  auto* column = dialog_parts::panelColumn(this);
  title_ = dialog_parts::dialogTitle(theme,
                                     changed ? texts::serversFingerprintChanged(l) : texts::unknownServerCertificate(l),
                                     QStringLiteral("certificate-title"));
  column->addWidget(title_);

  auto* content = new QWidget;
  auto* body = new QVBoxLayout(content);
  body->setContentsMargins(0, 0, 0, 0);
  body->setSpacing(10);
  explanation_ = dialog_parts::plainLabel(
      changed ? texts::nowPresentsCertificate(l, host) : texts::certificateNotSigned(l, host), theme.text.bodyMedium,
      QStringLiteral("certificate-explanation"), theme.colors.textSecondary);
  body->addWidget(explanation_);
  const QString presented = QString::fromStdString(presentedPin);
  // The boxes take their look from `textsFrom`; the layout adopts them.
  if (changed) {
    // Reading *before needs no check here, since changed is true only when before has a value.
    previous_ = new FingerprintBox(QString::fromStdString(*before), texts::trustedBefore(l), std::nullopt, textsFrom);
    previous_->setObjectName(QStringLiteral("certificate-previous"));
    body->addWidget(previous_);
    presented_ = new FingerprintBox(presented, texts::presentedNow(l), std::nullopt, textsFrom);
  } else {
    // With only one pin to show there is nothing to tell apart, so the box has no caption, and
    // previous_ stays null.
    presented_ = new FingerprintBox(presented, std::nullopt, std::nullopt, textsFrom);
  }
  // Replaces the "fingerprint-box" name set by the box's constructor, so the two boxes of a
  // changed certificate can be told apart.
  presented_->setObjectName(QStringLiteral("certificate-presented"));
  body->addWidget(presented_);
  // Explanation and boxes scroll together above 360 px. The answers are added to the outer column,
  // so two pins in a small window do not push them out.
  column->addWidget(
      dialog_parts::scrollingArea(content, kContentWidth, kMaxContentHeight, QStringLiteral("certificate-scroller")));
  column->addSpacing(6);

  cancel_ = new QPushButton(texts::cancelAlt(l));
  cancel_->setObjectName(QStringLiteral("certificate-cancel"));
  trust_ = new QPushButton(changed ? texts::trustTheNewFingerprint(l) : texts::trustThisFingerprint(l));
  trust_->setObjectName(QStringLiteral("certificate-trust"));
  connect(cancel_, &QPushButton::clicked, this, [this] { answer(false); });
  connect(trust_, &QPushButton::clicked, this, [this] { answer(true); });
  column->addLayout(dialog_parts::answerRow(cancel_, trust_));
  // Comes after answerRow, which makes the button a filled one, so that the error colours are
  // applied last.
  dialog_parts::makeDangerButton(trust_, theme);
  auto* places = new shell::PlaceLog(QStringLiteral("server certificate"), this);
  places->add(QStringLiteral("Cancel"), cancel_);
  places->add(QStringLiteral("Trust"), trust_);
}


}  // namespace vexo::app::corporate
