/*
 * Builds the import screen's clipboard banner, its card for a subscription already present, its
 * source rows and its summary rows. Content is put in once, at construction, while the style sheet
 * comes from a NoticeLook attached to each widget, which builds it again from the current theme.
 * Clicks are passed to the callbacks given, and the widgets neither hide nor remove themselves.
 * The style sheets find their targets by object name or property, so renaming a label here also
 * takes its colour away.
 */
#include "app/import/import_notices.hpp"

#include <QBoxLayout>
#include <QColor>
#include <QEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>

#include "app/common/text_styles.hpp"
#include "app/import/preview_texts.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/theme.hpp"
#include "app/texts/connections_texts.hpp"
#include "app/texts/import_texts.hpp"
#include "app/texts/routing_issues_logs_texts.hpp"

namespace vexo::app::imports {

namespace import_notices_detail {

// The #AARRGGBB form keeps the transparency that name() alone would drop.
QString noticeHex(const QColor& c) { return c.name(QColor::HexArgb); }

// `top` laid over the opaque `ground`.
QColor over(const QColor& ground, const QColor& top) {
  // For a ground channel of 0.2 under a top channel of 1.0 with alpha 0.25, the result is 0.2 *
  // 0.75 + 1.0 * 0.25 = 0.4. The new colour is opaque, as fromRgbF gets no alpha.
  const double a = top.alphaF();
  return QColor::fromRgbF(ground.redF() * (1 - a) + top.redF() * a, ground.greenF() * (1 - a) + top.greenF() * a,
                          ground.blueF() * (1 - a) + top.blueF() * a);
}

// Restyles the widget from the theme it stands in whenever that may change.
class NoticeLook final : public QObject {
 public:
  // Becomes a child of the widget it styles, so Qt deletes both together and callers need not keep
  // the pointer. Nothing is styled here yet: the sheet is first set when one of the watched events
  // arrives, at the latest when the widget is shown.
  NoticeLook(QWidget* root, std::function<QString(const shell::AppColors&)> sheet)
      : QObject(root), root_(root), sheet_(std::move(sheet)) {
    root->installEventFilter(this);
  }
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == root_ && (event->type() == QEvent::PaletteChange || event->type() == QEvent::ParentChange ||
                             event->type() == QEvent::Show)) {
      const QString sheet = sheet_(shell::themeOf(root_).colors);
      // Setting a style sheet restyles the widget and can raise further change events, so an equal
      // sheet is not set again.
      if (root_->styleSheet() != sheet) root_->setStyleSheet(sheet);
    }
    // The event is only observed; false lets the widget handle it as usual.
    return false;
  }

 private:
  QWidget* root_;
  std::function<QString(const shell::AppColors&)> sheet_;
};

QLabel* noticeLabel(const QString& text, const char* name, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  // By default QLabel guesses whether a text is rich. Fixed to plain, a subscription name
  // containing tags is shown letter by letter.
  label->setTextFormat(Qt::PlainText);
  label->setObjectName(QString::fromLatin1(name));
  return label;
}

}  // namespace import_notices_detail

namespace ind = import_notices_detail;

// Mixing the soft accent into the raised surface leaves no transparency, so what lies under a
// floating banner does not show through.
QColor floatingBannerGround(const shell::AppColors& colors) {
  return ind::over(colors.surfaceRaised, colors.accentPalette.accentSoft);
}

ClipboardDetectedBanner::ClipboardDetectedBanner(const QString& kindName, std::function<void()> onPaste,
                                                 QWidget* parent, bool floating)
    : QWidget(parent) {
  const auto& l = shell::localizedTexts(parent ? parent : this);
  setObjectName(QStringLiteral("clipboard-banner"));
  // The look goes by a property: the screen gives the banner a name of its own.
  setProperty("vexoNotice", QStringLiteral("clipboard"));
  // Without this attribute a QWidget subclass does not paint the background and border of its
  // style sheet. The card and the source row need it for the same reason.
  setAttribute(Qt::WA_StyledBackground, true);
  // `floating` is captured by value, because the function runs again long after the constructor
  // has returned.
  new ind::NoticeLook(this, [floating](const shell::AppColors& c) {
    const QColor tint = c.accentPalette.accentSoft;
    QString ground = ind::noticeHex(tint);
    QString border = QStringLiteral("none");
    // A banner that is part of the layout keeps the tint as the theme gives it and has no border.
    if (floating) {
      ground = ind::noticeHex(floatingBannerGround(c));
      border = QStringLiteral("1px solid ") + ind::noticeHex(c.accentPalette.accentMid);
    }
    return QStringLiteral(
               "QWidget[vexoNotice=\"clipboard\"] { background: %1; border: %2; border-radius: 10px; } "
               "QLabel#clipboard-banner-icon { color: %3; }")
        .arg(ground, border, ind::noticeHex(c.accentPalette.accent));
  });
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(12, 8, 8, 8);
  row->addWidget(ind::noticeLabel(QStringLiteral("≡"), "clipboard-banner-icon", this));
  // The kind name is set apart by rich text; every outside piece is escaped.
  const auto parts = highlightKindName(texts::detectedInClipboard(l, kindName), kindName);
  const QString accent = shell::themeOf(parent ? parent : this).colors.accentPalette.accent.name();
  sentence_ = new QLabel(this);
  sentence_->setObjectName(QStringLiteral("clipboard-banner-text"));
  sentence_->setTextFormat(Qt::RichText);
  // This form of arg() fills all four places in one pass, so a "%2" inside the kind name stays
  // text and is not replaced in turn.
  sentence_->setText(
      QStringLiteral("%1<span style=\"font-family: 'JetBrains Mono'; font-weight: 600; color: %2;\">"
                     "%3</span>%4")
          .arg(parts.before.toHtmlEscaped(), accent, parts.name.toHtmlEscaped(), parts.after.toHtmlEscaped()));
  row->addWidget(sentence_, 1);
  paste_ = new QPushButton(texts::paste(l), this);
  paste_->setObjectName(QStringLiteral("clipboard-banner-paste"));
  paste_->setProperty("vexoKind", QStringLiteral("text"));
  connect(paste_, &QPushButton::clicked, this, [onPaste = std::move(onPaste)] {
    if (onPaste) onPaste();
  });
  row->addWidget(paste_);
}

// Without offerClashFormat this is a plain notice with one closing button, and onSwitch is not
// used. With it, an explaining line and a second button appear, and the closing button carries the
// "keep" wording instead.
SubscriptionAlreadyAddedCard::SubscriptionAlreadyAddedCard(const QString& name, bool offerClashFormat,
                                                           std::function<void()> onSwitch,
                                                           std::function<void()> onClose, QWidget* parent)
    : QWidget(parent) {
  const auto& l = shell::localizedTexts(parent ? parent : this);
  setObjectName(QStringLiteral("subscription-already-added"));
  setAttribute(Qt::WA_StyledBackground, true);
  new ind::NoticeLook(this, [](const shell::AppColors& c) {
    return QStringLiteral(
               "QWidget#subscription-already-added { border: 1px solid %1; border-radius: 12px; } "
               "QLabel#already-added-icon { color: %2; } QLabel#already-added-offer { color: %3; }")
        .arg(ind::noticeHex(c.accentPalette.accentMid), ind::noticeHex(c.accentPalette.accent),
             ind::noticeHex(c.textSecondary));
  });
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(16, 16, 16, 16);
  auto* top = new QHBoxLayout;
  // Aligned to the top, so the tick stays beside the first line when the sentence wraps.
  top->addWidget(ind::noticeLabel(QStringLiteral("✓"), "already-added-icon", this), 0, Qt::AlignTop);
  auto* sentence = ind::noticeLabel(texts::subscriptionAlreadyAdded(l, name), "already-added-text", this);
  QFont bold = sentence->font();
  bold.setWeight(QFont::Bold);
  sentence->setFont(bold);
  sentence->setWordWrap(true);
  top->addWidget(sentence, 1);
  column->addLayout(top);
  if (offerClashFormat) {
    auto* offer = ind::noticeLabel(texts::fetchClashFormat(l), "already-added-offer", this);
    offer->setWordWrap(true);
    column->addWidget(offer);
  }
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(8);
  buttons->addStretch(1);
  auto* close = new QPushButton(offerClashFormat ? texts::keepAsItIs(l) : texts::close(l), this);
  close->setObjectName(QStringLiteral("already-added-close"));
  close->setProperty("vexoKind", QStringLiteral("text"));
  connect(close, &QPushButton::clicked, this, [onClose = std::move(onClose)] {
    if (onClose) onClose();
  });
  buttons->addWidget(close);
  if (offerClashFormat) {
    auto* change = new QPushButton(texts::switch_(l), this);
    change->setObjectName(QStringLiteral("already-added-switch"));
    change->setProperty("vexoKind", QStringLiteral("filled"));
    connect(change, &QPushButton::clicked, this, [onSwitch = std::move(onSwitch)] {
      if (onSwitch) onSwitch();
    });
    buttons->addWidget(change);
  }
  column->addLayout(buttons);
}

// An empty onTap makes the row a disabled one: no hand cursor, faint title and subtitle, and no
// mouse events, as Qt does not deliver them to disabled widgets.
SourceRow::SourceRow(SourceRowSpec spec, std::function<void()> onTap, QWidget* parent)
    : QWidget(parent), onTap_(std::move(onTap)) {
  setObjectName(QStringLiteral("source-row"));
  setAttribute(Qt::WA_StyledBackground, true);
  setEnabled(bool(onTap_));
  if (onTap_) setCursor(Qt::PointingHandCursor);
  // The look function gets this copy and so does not read the row's members; the colours keep to
  // the state chosen at construction.
  const bool enabled = bool(onTap_);
  new ind::NoticeLook(this, [enabled](const shell::AppColors& c) {
    return QStringLiteral(
               "QWidget#source-row { border: 1px solid %1; border-radius: 14px; } "
               "QLabel#source-row-arrow { color: %2; } QLabel#source-row-title { color: %3; } "
               "QLabel#source-row-subtitle { color: %4; }")
        .arg(ind::noticeHex(c.line), ind::noticeHex(c.textFaint), ind::noticeHex(enabled ? c.textPrimary : c.textFaint),
             ind::noticeHex(enabled ? c.textSecondary : c.textFaint));
  });
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(14, 14, 14, 14);
  row->setSpacing(12);
  auto* icon = ind::noticeLabel(spec.icon, "source-row-icon", this);
  // One size for all icons, so the titles of rows standing below each other line up whatever the
  // symbol's width.
  icon->setFixedSize(42, 42);
  icon->setAlignment(Qt::AlignCenter);
  row->addWidget(icon);
  auto* texts = new QVBoxLayout;
  auto* title = ind::noticeLabel(spec.title, "source-row-title", this);
  QFont semi = title->font();
  semi.setWeight(QFont::DemiBold);
  title->setFont(semi);
  texts->addWidget(title);
  texts->addWidget(ind::noticeLabel(spec.subtitle, "source-row-subtitle", this));
  row->addLayout(texts, 1);
  row->addWidget(ind::noticeLabel(QStringLiteral("›"), "source-row-arrow", this));
}

void SourceRow::mouseReleaseEvent(QMouseEvent* event) {
  QWidget::mouseReleaseEvent(event);
  // Qt sends the release to the widget that was pressed even when the pointer has left it, so the
  // rect test lets the user cancel by dragging away. The callback comes last, since it may lead to
  // the row being destroyed and nothing here touches the row after it.
  if (onTap_ && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) onTap_();
}

// `parent` must not be null, as its locale decides how the label is put into capitals. The box
// belongs to the parent, but adding it to a layout is left to the caller.
QWidget* makeSummaryRow(const QString& label, const QString& value, bool mono, QWidget* parent) {
  auto* box = new QWidget(parent);
  box->setObjectName(QStringLiteral("summary-row"));
  // A style sheet reaches only its own widget and the children, so many rows can share these
  // object names. The value label is not named in it and keeps the inherited colour.
  new ind::NoticeLook(box, [](const shell::AppColors& c) {
    return QStringLiteral("QLabel#summary-row-label { color: %1; }").arg(ind::noticeHex(c.textSecondary));
  });
  auto* row = new QHBoxLayout(box);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(14);
  auto* name = ind::noticeLabel(upperCaseForLocale(label, parent->locale()), "summary-row-label", box);
  auto caption = common::monoTextStyle(11.5, 500);
  caption.letterSpacing = 0.69;
  name->setFont(caption.font(box->font()));
  row->addWidget(name);
  auto* shown = ind::noticeLabel(value, "summary-row-value", box);
  // The value takes the rest of the width through its stretch of 1, and this alignment moves its
  // text to the right edge.
  shown->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  QFont f = mono ? common::monoTextStyle(13).font(box->font()) : box->font();
  // The mono style already got its size in the call above; the plain font still has the box's own
  // size and is set here.
  if (!mono) f.setPixelSize(13);
  shown->setFont(f);
  row->addWidget(shown, 1);
  return box;
}

}  // namespace vexo::app::imports
