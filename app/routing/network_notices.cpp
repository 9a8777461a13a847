/*
 * Builds the small notices of the network settings: a connection error with its buttons, a kill
 * switch hint, a LAN status pill and a plain section note. The two notices with actions put their
 * text and buttons into a TrailingActionRow, which sets them side by side or stacked and decides
 * again on each resize. Wording comes from noticeTexts(), which falls back to English when the
 * widget has no catalogue, while colours are read from the parent's theme when a notice is made.
 */
#include "app/routing/network_notices.hpp"

#include <QBoxLayout>
#include <QGridLayout>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QResizeEvent>

#include "app/bridge/types_settings.hpp"
#include "app/common/values.hpp"
#include "app/routing/dns_section_logic.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/theme.hpp"
#include "app/texts/app_localizations.hpp"
#include "app/texts/connections_texts.hpp"
#include "app/texts/core_error_text.hpp"
#include "app/texts/core_errors_network_texts.hpp"
#include "app/texts/active_connection_texts.hpp"
#include "app/texts/routing_issues_logs_texts.hpp"
#include "app/texts/shell_texts.hpp"

namespace vexo::app::routing {

namespace network_notices_detail {

// Serves both as the grid's spacing and as the gap in the width calculation, so the decision
// matches the real layout.
constexpr int kNoticeGap = 8;

// The catalogue is created on first use and kept until the program ends, so the returned reference
// stays valid.
const texts::AppLocalizations& englishNoticeTexts() {
  static const std::unique_ptr<texts::AppLocalizations> english = texts::catalogueForLocale(QLocale(QLocale::English));
  return *english;
}

// An invalid colour, such as a default QColor(), leaves the button without a style sheet of its
// own. HexArgb keeps the alpha of a translucent colour.
QPushButton* noticeButton(const QString& text, const QString& key, const QColor& colour, std::function<void()> action,
                          QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  button->setObjectName(key);
  button->setProperty("vexoKind", QStringLiteral("text"));
  button->setFlat(true);
  if (colour.isValid()) button->setStyleSheet(QStringLiteral("color: %1;").arg(colour.name(QColor::HexArgb)));
  // The button is its own receiver, so the connection and the stored action go when it does. An
  // empty action makes the click do nothing.
  QObject::connect(button, &QPushButton::clicked, button, [action = std::move(action)] {
    if (action) action();
  });
  return button;
}

// Plain text format matters because a message can carry text from an error, which Qt might
// otherwise take for rich text and render as markup.
QLabel* noticeText(const QString& text, const QString& key, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(key);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  return label;
}

// A shield outline: the font may lack a shield glyph.
class ShieldIcon : public QWidget {
 public:
  // The outline spans 1.5 to 14.5 across and 1.5 to 16.5 down. With half of the 1.6 pen outside
  // it, it reaches 15.3 and 17.3 and so fits the fixed 16 by 18.
  ShieldIcon(const QColor& colour, QWidget* parent) : QWidget(parent), colour_(colour) { setFixedSize(16, 18); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath shield;
    shield.moveTo(8, 1.5);
    shield.lineTo(14.5, 4);
    shield.cubicTo(14.5, 10, 12, 14.5, 8, 16.5);
    shield.cubicTo(4, 14.5, 1.5, 10, 1.5, 4);
    shield.closeSubpath();
    p.setPen(QPen(colour_, 1.6));
    p.drawPath(shield);
  }

 private:
  QColor colour_;
};

// The snack bar's action colour: the accent of the theme above.
QColor actionColour(const QWidget* parent) { return shell::themeOf(parent).colors.accentPalette.accent; }

}  // namespace network_notices_detail

namespace nnd = network_notices_detail;

// Accepts a null widget. Only NoLocalizedTexts leads to the English fallback; other exceptions
// pass through.
const texts::AppLocalizations& noticeTexts(const QWidget* widget) {
  if (widget) {
    try {
      return shell::localizedTexts(widget);
    } catch (const shell::NoLocalizedTexts&) {
    }
  }
  return nnd::englishNoticeTexts();
}

// Takes over both widgets as children. The grid must be installed before arrangeFor() runs,
// because that method fetches it through layout().
TrailingActionRow::TrailingActionRow(QWidget* lead, QWidget* trailing, double minTextWidth,
                                     std::function<double()> leadOneLineWidth, QWidget* parent)
    : QWidget(parent),
      lead_(lead),
      trailing_(trailing),
      minTextWidth_(minTextWidth),
      leadOneLineWidth_(std::move(leadOneLineWidth)) {
  lead_->setParent(this);
  trailing_->setParent(this);
  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setHorizontalSpacing(nnd::kNoticeGap);
  grid->setVerticalSpacing(nnd::kNoticeGap);
  arrangeFor(width());
}

// Compares the row's width with the trailing widget's size hint, the gap and the width the lead
// needs on one line, which counts as 0 if no measuring function was given.
void TrailingActionRow::arrangeFor(int width) {
  const double trailingWidth = trailing_->sizeHint().width();
  const double needed = leadOneLineWidth_ ? leadOneLineWidth_() : 0;
  const bool beside = trailingActionBeside(width, trailingWidth, nnd::kNoticeGap, needed, 0, minTextWidth_, textScale_);
  auto* grid = static_cast<QGridLayout*>(layout());
  // On the first call the lead is not in the grid yet, so placement goes ahead whatever beside_
  // holds. Later calls rebuild the grid only when the arrangement changes.
  if (grid->indexOf(lead_) >= 0 && beside == beside_) return;
  beside_ = beside;
  grid->removeWidget(lead_);
  grid->removeWidget(trailing_);
  grid->addWidget(lead_, 0, 0);
  if (beside_) {
    grid->addWidget(trailing_, 0, 1, Qt::AlignVCenter);
    // The lead takes the spare width, leaving the buttons at the far edge.
    grid->setColumnStretch(0, 1);
  } else {
    grid->addWidget(trailing_, 1, 0, Qt::AlignRight);
  }
}

void TrailingActionRow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  arrangeFor(event->size().width());
}

// Starts from the fallback and replaces it only for errors that have a better text: an unavailable
// secret store, or a tunnel creation failure whose message tunHelperMessageText() recognises.
// Other exceptions are swallowed here and keep the fallback. With an entry, the result is then
// wrapped together with that entry's title.
QString connectionErrorMessage(const texts::AppLocalizations& t, const std::optional<tunnels::ZaviraEntry>& entry,
                               const QString& fallback, const std::exception_ptr& error) {
  QString message = fallback;
  if (error) {
    try {
      // Rethrowing is how the type behind an exception_ptr is found; the handlers below sort it
      // out.
      std::rethrow_exception(error);
    } catch (const common::SecretStoreUnavailable&) {
      message = texts::systemKeyringLocked(t);
    } catch (const bridge::WgErrorException& e) {
      if (const auto* tun = std::get_if<bridge::WgError::TunCreate>(&e.error().value)) {
        if (auto helper = texts::tunHelperMessageText(t, QString::fromStdString(tun->field0))) message = *helper;
      }
    } catch (...) {
    }
  }
  if (!entry) return message;
  return texts::disconnectedAlt(t, tunnels::zaviraEntryTitle(t, *entry), message);
}

// Inputs come by value so that the callbacks can be moved into the buttons. The label and button
// box start without a parent and are adopted by the row. Without a retry callback only the report
// button is made.
QWidget* makeConnectionErrorNotice(ConnectionErrorNoticeInputs inputs, QWidget* parent) {
  const auto& t = noticeTexts(parent);
  const QString text = connectionErrorMessage(t, inputs.entry, inputs.fallbackMessage, inputs.error);
  auto* label = nnd::noticeText(text, QStringLiteral("connection-error-text"), nullptr);
  auto* buttons = new QWidget;
  auto* row = new QHBoxLayout(buttons);
  row->setContentsMargins(0, 0, 0, 0);
  row->addWidget(nnd::noticeButton(texts::report(t), QStringLiteral("connection-error-report"), QColor(),
                                   std::move(inputs.report), buttons));
  if (inputs.retry)
    row->addWidget(nnd::noticeButton(texts::retry(t), QStringLiteral("connection-error-retry"),
                                     nnd::actionColour(parent), std::move(*inputs.retry), buttons));
  // The row calls this measurement on every arrangement, so it follows the label's current font
  // and text. The guarded pointer yields 0 if the label has been deleted.
  QPointer<QLabel> measured(label);
  return new TrailingActionRow(
      label, buttons, kNoticeMinTextWidth,
      [measured] { return measured ? measured->fontMetrics().horizontalAdvance(measured->text()) : 0.0; }, parent);
}

// Without a callback there is nothing to press, so the icon and text are returned alone, with no
// TrailingActionRow around them.
QWidget* makeKillSwitchTunNotice(std::optional<std::function<void()>> turnTunOn, QWidget* parent) {
  const auto& t = noticeTexts(parent);
  auto* lead = new QWidget;
  auto* row = new QHBoxLayout(lead);
  row->setContentsMargins(0, 0, 0, 0);
  auto* icon = new nnd::ShieldIcon(shell::themeOf(parent).colors.status.warning, lead);
  icon->setObjectName(QStringLiteral("kill-switch-tun-icon"));
  // Aligned to the top so that the shield stays by the first line when the text wraps.
  row->addWidget(icon, 0, Qt::AlignTop);
  auto* label = nnd::noticeText(texts::killSwitchWorks(t), QStringLiteral("kill-switch-tun-text"), lead);
  row->addWidget(label, 1);
  if (!turnTunOn) {
    lead->setParent(parent);
    return lead;
  }
  auto* button = nnd::noticeButton(texts::turnTUNOn(t), QStringLiteral("kill-switch-tun-on"), nnd::actionColour(parent),
                                   std::move(*turnTunOn), nullptr);
  // The measurement adds 24 to the text width because the lead also holds the 16 pixel wide icon.
  QPointer<QLabel> measured(label);
  return new TrailingActionRow(
      lead, button, kNoticeMinTextWidth,
      [measured] { return measured ? measured->fontMetrics().horizontalAdvance(measured->text()) + 24.0 : 0.0; },
      parent);
}

// Colours are picked once from the parent's theme: accent when allowed, danger when blocked. The
// fixed size policy holds the pill to its size hint.
LanStatusPill::LanStatusPill(bool allowed, QWidget* parent) : QWidget(parent), allowed_(allowed) {
  setObjectName(QStringLiteral("kill-switch-lan-status"));
  const shell::AppTheme& theme = shell::themeOf(parent);
  const bool light = theme.brightness == shell::Brightness::light;
  const QColor base = allowed_ ? theme.colors.accentPalette.accent : theme.colors.status.danger;
  background_ = allowed_ ? theme.colors.accentPalette.accentSoft : theme.colors.status.dangerSoft;
  foreground_ = lanPillForeground(base, light);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// Used for both measuring and painting, so the width is worked out for the text that is drawn.
QString LanStatusPill::label() const {
  const auto& t = noticeTexts(this);
  return allowed_ ? texts::lanAllowed(t) : texts::lanBlocked(t);
}

// Measures in the same demi-bold weight that paintEvent() draws with; a lighter one could come out
// too narrow. A text 80 wide and 16 high gives 80 + 16 + 30 = 126 by 26.
QSize LanStatusPill::sizeHint() const {
  QFont f = font();
  f.setWeight(QFont::DemiBold);
  const QFontMetrics m(f);
  return {m.horizontalAdvance(label()) + m.height() + 30, m.height() + 10};
}

void LanStatusPill::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // Half a pixel is taken off each side. At a height of 26 that leaves 25, and a radius of 12.5
  // makes the ends full half circles.
  const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  QPainterPath pill;
  pill.addRoundedRect(r, r.height() / 2, r.height() / 2);
  p.fillPath(pill, background_);
  QFont f = font();
  f.setWeight(QFont::DemiBold);
  p.setFont(f);
  const QFontMetrics m(f);
  // The icon scales with the font: a text height of 16 gives 12.8, placed from x = 12 to 24.8. The
  // text then starts at 30.8, which leaves 95.2 of a 126 wide pill.
  const double iconSize = m.height() * 0.8;
  const QRectF icon(12, (height() - iconSize) / 2, iconSize, iconSize);
  QPen pen(foreground_, 1.6);
  p.setPen(pen);
  p.drawEllipse(icon);
  // A tick or a slash inside the ring tells the two states apart without relying on colour. Their
  // points are fractions of iconSize, so they scale with it.
  if (allowed_) {
    QPainterPath tick;
    tick.moveTo(icon.left() + iconSize * 0.25, icon.center().y());
    tick.lineTo(icon.left() + iconSize * 0.45, icon.bottom() - iconSize * 0.28);
    tick.lineTo(icon.right() - iconSize * 0.22, icon.top() + iconSize * 0.3);
    p.drawPath(tick);
  } else {
    p.drawLine(QPointF(icon.left() + iconSize * 0.2, icon.bottom() - iconSize * 0.2),
               QPointF(icon.right() - iconSize * 0.2, icon.top() + iconSize * 0.2));
  }
  p.drawText(QRectF(icon.right() + 6, 0, width() - icon.right() - 6, height()), Qt::AlignVCenter | Qt::AlignLeft,
             label());
}

// The left margin follows the theme's density padding, and the colour is the caller's choice,
// alpha included.
QWidget* makeSectionNote(const QString& text, const QColor& colour, QWidget* parent) {
  auto* label = nnd::noticeText(text, QStringLiteral("section-note"), parent);
  label->setContentsMargins(shell::themeOf(parent).metrics.density.paddingHorizontal, 0, 0, 0);
  label->setStyleSheet(QStringLiteral("color: %1;").arg(colour.name(QColor::HexArgb)));
  return label;
}

}  // namespace vexo::app::routing
