/*
 * Draws the dialog's panel and symbols, lays out its content and runs the restart. The constructor
 * builds one column of content inside a scroll area, with an empty header grid that placeHeader
 * fills, first for the widest panel and then again on resizes that change the arrangement. A press
 * on the restart button runs the given action; its result either calls the close callback or shows
 * a snack bar and frees the button. The continue button shares that close callback. sizeHint
 * measures the content itself, so the margins set in the constructor and the numbers used there
 * and in placeHeader must stay in step.
 */
#include "app/shell/admin_rights_dialog.hpp"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QResizeEvent>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

#include "app/common/display_texts.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/snack_bar.hpp"
#include "app/shell/theme.hpp"
#include "app/texts/about_texts.hpp"
#include "app/texts/core_errors_network_texts.hpp"
#include "app/texts/shell_texts.hpp"

namespace vexo::app::shell {

GateGlyph::GateGlyph(Kind kind, int size, QColor color, QWidget* parent)
    : QWidget(parent), kind_(kind), color_(std::move(color)) {
  // The widget is always square, which lets paintEvent scale both axes by its width.
  setFixedSize(size, size);
  // Clicks pass through to whatever lies under the symbol.
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void GateGlyph::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const double s = width();
  // A twelfth of the side, but at least 1.4: a 24 px symbol gets a 2 px line, and a 16 px one gets
  // 1.4 instead of 1.33.
  QPen pen(color_, std::max(1.4, s / 12.0));
  pen.setCapStyle(Qt::RoundCap);
  pen.setJoinStyle(Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  // Points are given as fractions of the side, so (0.5, 0.1) is (12, 2.4) in a 24 px symbol.
  auto at = [s](double x, double y) { return QPointF(x * s, y * s); };
  auto shieldPath = [&] {
    QPainterPath shield;
    shield.moveTo(at(0.5, 0.1));
    shield.lineTo(at(0.85, 0.24));
    shield.cubicTo(at(0.85, 0.6), at(0.7, 0.8), at(0.5, 0.92));
    shield.cubicTo(at(0.3, 0.8), at(0.15, 0.6), at(0.15, 0.24));
    shield.closeSubpath();
    return shield;
  };
  switch (kind_) {
    case Kind::adminPanel: {  // a shield with a person
      p.drawPath(shieldPath());
      p.drawEllipse(at(0.5, 0.42), s * 0.09, s * 0.09);
      // Angles are in sixteenths of a degree, counter-clockwise from three o'clock: this is the
      // upper half of the ellipse, the shoulders under the head.
      p.drawArc(QRectF(at(0.34, 0.56), at(0.66, 0.84)), 0, 180 * 16);
      break;
    }
    case Kind::network:  // an adapter: a box with three legs
      p.drawRoundedRect(QRectF(at(0.15, 0.2), at(0.85, 0.6)), s * 0.08, s * 0.08);
      for (double x : {0.3, 0.5, 0.7}) p.drawLine(at(x, 0.6), at(x, 0.85));
      break;
    case Kind::shield:
      p.drawPath(shieldPath());
      break;
    case Kind::route:  // a fork
      p.drawLine(at(0.5, 0.9), at(0.5, 0.5));
      p.drawLine(at(0.5, 0.5), at(0.2, 0.15));
      p.drawLine(at(0.5, 0.5), at(0.8, 0.15));
      break;
    case Kind::info:
      p.drawEllipse(QRectF(at(0.1, 0.1), at(0.9, 0.9)));
      p.drawLine(at(0.5, 0.45), at(0.5, 0.72));
      // The round cap turns the single point into a dot as wide as the pen.
      p.drawPoint(at(0.5, 0.3));
      break;
  }
}

RestartAsAdminButton::RestartAsAdminButton(const texts::AppLocalizations& l, RestartAction restart,
                                           std::function<void()> closeRoute, QWidget* parent)
    // The symbol before the centred label takes 24 px; as much is kept on
    // the other side so both stay clear of the edges.
    : common::WrappingPushButton(40, 24, parent),
      restart_(std::move(restart)),
      close_(std::move(closeRoute)),
      idle_(texts::restartAsAdministrator(l)),
      busy_(texts::restarting(l)) {
  setObjectName(QStringLiteral("admin-restart"));
  setProperty("vexoKind", QStringLiteral("filled"));
  // The height is fixed but depends on the width, so a layout gives a wrapped label the lines it
  // needs.
  QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  connect(this, &QPushButton::clicked, this, [this] { press(); });
  setRestarting(false);
}

// The flag, label, enabled state and symbol change together here. The repaint is asked for because
// paintEvent picks the symbol by the flag.
void RestartAsAdminButton::setRestarting(bool on) {
  restarting_ = on;
  setLabel(on ? busy_ : idle_);
  setEnabled(!on);
  update();
}

void RestartAsAdminButton::press() {
  if (restarting_) return;
  setRestarting(true);
  // The dialog can be closed while the action still runs; the handler then finds a null pointer
  // and drops the result.
  QPointer<RestartAsAdminButton> self(this);
  // An action that throws instead of returning a future is turned into a failed future, so both
  // kinds of failure reach the one handler below.
  bridge::Future<void> pending = [&] {
    try {
      return restart_();
    } catch (...) {
      bridge::Promise<void> failed;
      failed.set_error(std::current_exception());
      return failed.future();
    }
  }();
  pending.then([self](const bridge::Future<void>& done) {
    if (!self) return;
    // On success the button is left busy and disabled, so the restart cannot be started twice
    // while the dialog closes.
    if (!done.failed()) {
      if (self->close_) self->close_();
      return;
    }
    const texts::AppLocalizations& l = localizedTexts(self);
    // There may be no messenger; the failure then goes unshown, but the button is still enabled
    // again below.
    if (ScaffoldMessenger* messenger = appScaffoldMessengerKey().currentState()) {
      SnackBar bar;
      bar.text = texts::restartFailed(l, common::userErrorText(l, done.error()));
      bar.duration = std::chrono::milliseconds(4000);
      messenger->showSnackBar(std::move(bar));
    }
    self->setRestarting(false);
  });
}

void RestartAsAdminButton::paintEvent(QPaintEvent* event) {
  // The base class paints the button and its label first; the symbol is then drawn over that.
  QPushButton::paintEvent(event);
  // The symbol in front of the label: a shield, or the busy ring.
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QFontMetrics metrics(font());
  int textWidth = 0;
  // A wrapped label has several lines, and the widest one decides where the symbol stands.
  for (const QString& line : text().split(QLatin1Char('\n')))
    textWidth = std::max(textWidth, metrics.horizontalAdvance(line));
  // The symbol has a 16 px box and 8 px of space before the text. With a width of 300 and a text
  // of 200, the text starts at 50 and the symbol at 26.
  const double x = (width() - textWidth) / 2.0 - 24;
  const double y = height() / 2.0 - 8;
  QPen pen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::ButtonText), 2);
  pen.setCapStyle(Qt::RoundCap);
  p.setPen(pen);
  if (restarting_) {
    // Starts at twelve o'clock and runs 270 degrees clockwise to nine o'clock, leaving the upper
    // left quarter open.
    p.drawArc(QRectF(x + 1, y + 1, 14, 14), 90 * 16, -270 * 16);
  } else {
    QPainterPath shield;
    shield.moveTo(x + 8, y + 1);
    shield.lineTo(x + 14, y + 3.5);
    shield.cubicTo(x + 14, y + 10, x + 11, y + 13.5, x + 8, y + 15);
    shield.cubicTo(x + 5, y + 13.5, x + 2, y + 10, x + 2, y + 3.5);
    shield.closeSubpath();
    p.drawPath(shield);
  }
}

namespace admin_dialog_detail {

// Texts are shown as plain text, so markup characters in a translation appear as they are. Without
// a valid colour the label keeps its own palette. It is made without a parent; the layout it is
// added to gives it one.
QLabel* adminLabel(const QString& text, const TextStyle& style, const QString& name, QColor color = {}) {
  auto* label = new QLabel(text);
  label->setObjectName(name);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setFont(style.font());
  if (color.isValid()) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
  }
  return label;
}

}  // namespace admin_dialog_detail

AdminRightsDialog::AdminRightsDialog(RestartAsAdminButton::RestartAction restart, std::function<void()> onContinue,
                                     std::function<void()> close, QWidget* parent)
    : QWidget(parent) {
  using admin_dialog_detail::adminLabel;
  setObjectName(QStringLiteral("admin-dialog"));
  setMaximumWidth(kMaxWidth);
  setAttribute(Qt::WA_TranslucentBackground);
  // Read from the parent once: labels and style sheets made here keep these values, while
  // paintEvent looks the theme up each time.
  const texts::AppLocalizations& l = localizedTexts(parent);
  const AppTheme& theme = themeOf(parent);
  const QColor accent = theme.colors.accentPalette.accent;

  auto* content = new QWidget;
  content_ = content;
  content->setObjectName(QStringLiteral("admin-content"));
  content->setAttribute(Qt::WA_TranslucentBackground);
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(24, 24, 24, 24);
  column->setSpacing(0);

  iconBox_ = new QWidget;
  iconBox_->setObjectName(QStringLiteral("admin-icon-box"));
  iconBox_->setFixedSize(46, 46);
  // The selector names the box, so the background and radius do not spread to the symbol inside
  // it.
  iconBox_->setStyleSheet(QStringLiteral("#admin-icon-box{background-color:%1;border-radius:12px;}")
                              .arg(theme.colors.accentPalette.accentSoft.name(QColor::HexArgb)));
  auto* iconRow = new QVBoxLayout(iconBox_);
  // 46 less 11 on each side leaves exactly the 24 px of the symbol.
  iconRow->setContentsMargins(11, 11, 11, 11);
  iconRow->addWidget(new GateGlyph(GateGlyph::Kind::adminPanel, 24, accent));
  TextStyle titleStyle = theme.text.titleLarge;
  titleStyle.size = 18;
  titleStyle.weight = 600;
  titleStyle.letterSpacing = -0.2;
  title_ = adminLabel(texts::administratorRightsRequired(l), titleStyle, QStringLiteral("admin-title"));
  auto* headerBox = new QWidget;
  header_ = new QGridLayout(headerBox);
  header_->setContentsMargins(0, 0, 0, 0);
  column->addWidget(headerBox);

  column->addSpacing(18);
  TextStyle lead = theme.text.bodyMedium;
  lead.weight = 500;
  column->addWidget(adminLabel(texts::zaviraNeedsAdministrator(l), lead, QStringLiteral("admin-lead")));
  column->addSpacing(12);
  const std::pair<GateGlyph::Kind, QString> reasons[] = {
      {GateGlyph::Kind::network, texts::createTheTUNAdapter(l)},
      {GateGlyph::Kind::shield, texts::installKillSwitch(l)},
      {GateGlyph::Kind::route, texts::modifySystemRouting(l)},
  };
  for (std::size_t i = 0; i < std::size(reasons); ++i) {
    if (i > 0) column->addSpacing(8);
    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    row->addWidget(new GateGlyph(reasons[i].first, 17, accent), 0, Qt::AlignVCenter);
    row->addWidget(adminLabel(reasons[i].second, theme.text.bodyMedium, QStringLiteral("admin-reason")), 1);
    column->addLayout(row);
  }
  column->addSpacing(16);
  auto* info = new QWidget;
  info->setObjectName(QStringLiteral("admin-info"));
  info->setStyleSheet(QStringLiteral("#admin-info{background-color:%1;border-radius:10px;}")
                          .arg(theme.colors.overlaySubtle.name(QColor::HexArgb)));
  auto* infoRow = new QHBoxLayout(info);
  infoRow->setContentsMargins(12, 12, 12, 12);
  infoRow->setSpacing(10);
  // Kept at the top so that it stays by the first line when the text wraps.
  infoRow->addWidget(new GateGlyph(GateGlyph::Kind::info, 16, theme.colors.textTertiary), 0, Qt::AlignTop);
  TextStyle muted = theme.text.bodySmall;
  muted.height = 1.4;
  infoRow->addWidget(
      adminLabel(texts::withoutAdminRights(l), muted, QStringLiteral("admin-info-text"), theme.colors.textSecondary),
      1);
  column->addWidget(info);
  column->addSpacing(22);

  // `close` is copied here and moved into the continue button's handler further down; in the other
  // order this button could get an empty callback.
  restart_ = new RestartAsAdminButton(l, std::move(restart), close);
  column->addWidget(restart_);
  column->addSpacing(10);
  continue_ = new QPushButton(texts::continueReadOnly(l));
  continue_->setObjectName(QStringLiteral("admin-continue"));
  continue_->setProperty("vexoKind", QStringLiteral("text"));
  continue_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  continue_->setStyleSheet(QStringLiteral("QPushButton{padding-top:14px;padding-bottom:14px;color:%1;}")
                               .arg(theme.colors.textSecondary.name(QColor::HexArgb)));
  connect(continue_, &QPushButton::clicked, this, [onContinue = std::move(onContinue), close = std::move(close)] {
    if (onContinue) onContinue();
    if (close) close();
  });
  column->addWidget(continue_);
  // The keyboard starts on the read-only way on, never on the restart;
  // Enter presses it.
  continue_->setAutoDefault(true);
  // Focus given to the dialog goes to this button.
  setFocusProxy(continue_);

  auto* scroll = new QScrollArea;
  scroll->setObjectName(QStringLiteral("admin-scroll"));
  scroll->setWidget(content);
  // The content follows the width of the viewport, so with no horizontal bar its labels wrap
  // instead of running out of sight.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The panel is painted below: the scroll area and its content stay clear.
  content->setAutoFillBackground(false);
  scroll->viewport()->setAutoFillBackground(false);
  scroll->setStyleSheet(QStringLiteral("QScrollArea{background:transparent;}"));
  auto* outer = new QVBoxLayout(this);
  // One pixel on each side keeps the scroll area off the painted outline; sizeHint adds these two
  // pixels back.
  outer->setContentsMargins(1, 1, 1, 1);
  outer->addWidget(scroll);
  // Fills the header before any resize. The 48 is the content's left and right margins, so the
  // width tried first is 412.
  placeHeader(kMaxWidth - 48);
}

void AdminRightsDialog::placeHeader(int width) {
  const int titleWidth = QFontMetrics(title_->font()).horizontalAdvance(title_->text());
  // The icon box takes 46 and the gap 14: in a width of 412 the title stands beside the box up to
  // 352 px and goes under it when wider.
  const bool beside = titleWidth <= width - 46 - 14;
  // beside_ starts out true, so placed_ is what lets the first call through. Later calls touch the
  // grid only when the arrangement changes.
  if (placed_ && beside == beside_) return;
  placed_ = true;
  beside_ = beside;
  // This only takes the widgets out of the grid; they live on and are added again at their new
  // cells.
  header_->removeWidget(iconBox_);
  header_->removeWidget(title_);
  if (beside) {
    header_->setHorizontalSpacing(14);
    header_->setVerticalSpacing(0);
    header_->addWidget(iconBox_, 0, 0, Qt::AlignVCenter);
    header_->addWidget(title_, 0, 1, Qt::AlignVCenter);
    header_->setColumnStretch(1, 1);
  } else {
    header_->setVerticalSpacing(12);
    header_->addWidget(iconBox_, 0, 0, Qt::AlignLeft);
    header_->addWidget(title_, 1, 0);
    // The stretch from the other arrangement would stay on the now empty second column and take
    // width from the title.
    header_->setColumnStretch(1, 0);
  }
}

QSize AdminRightsDialog::sizeHint() const {
  int width = kMaxWidth;
  // A parent 400 wide gives 352, one 600 wide gives the full 460, and one narrower than both
  // insets gives 0 rather than a negative width.
  if (const QWidget* around = parentWidget(); around && around->width() > 0)
    width = std::clamp(around->width() - 2 * kWindowInset, 0, kMaxWidth);
  const int inner = std::max(width - 2, 0);
  // The labels wrap, so the height has to be asked for at the inner width; the plain hint serves
  // only a layout that does not depend on width.
  const int height = content_->layout()->hasHeightForWidth() ? content_->layout()->heightForWidth(inner)
                                                             : content_->sizeHint().height();
  return {width, height + 2};
}

void AdminRightsDialog::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Uses the new width from the event, less the content's two side margins of 24.
  placeHeader(event->size().width() - 48);
}

void AdminRightsDialog::paintEvent(QPaintEvent*) {
  // The panel: a rounded outline over a diagonal surface-to-accent gradient.
  const AppTheme& theme = themeOf(this);
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // The half pixel puts the middle of the 1 px outline on pixel centres, so it stays sharp and
  // inside the widget.
  const QRectF panel = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  QLinearGradient fill(panel.topLeft(), panel.bottomRight());
  const QColor surface = theme.colors.surface;
  const QColor accent = theme.colors.accentPalette.accent;
  // A linear mix per channel: 0 gives the surface, 1 the accent. At 0.05 a channel of 1.0 with an
  // accent of 0.2 becomes 0.96. Alpha is not carried over, so the result is opaque.
  auto tinted = [&](double share) {
    return QColor::fromRgbF(surface.redF() * (1 - share) + accent.redF() * share,
                            surface.greenF() * (1 - share) + accent.greenF() * share,
                            surface.blueF() * (1 - share) + accent.blueF() * share);
  };
  fill.setColorAt(0, surface);
  fill.setColorAt(1, tinted(0.05));
  p.setPen(QPen(theme.colors.line, 1));
  p.setBrush(fill);
  p.drawRoundedRect(panel, 16, 16);
}

}  // namespace vexo::app::shell
