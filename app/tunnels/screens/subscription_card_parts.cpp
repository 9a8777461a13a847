/*
 * Builds the pieces of a subscription card: a cloud avatar painted by hand, a warning line, a
 * usage line and a row for a Telegram proxy. Colours and words are looked up through the parent
 * during construction and stay as they were then, so the parent must already sit under its theme
 * and texts; the avatar instead asks for its theme at each paint. Text colour goes through one
 * setter that chooses its way by the widget's type. Taps leave through callbacks handed in by the
 * caller, and the subscription itself is just read.
 */
#include "app/tunnels/screens/subscription_card_parts.hpp"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

#include "app/common/display_texts.hpp"
#include "app/common/figure_texts.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/theme.hpp"
#include "app/texts/connections_texts.hpp"
#include "app/texts/core_errors_network_texts.hpp"
#include "app/texts/tunnel_detail_texts.hpp"
#include "app/common/text_with_trailing_action.hpp"
#include "app/tunnels/screens/subscription_card.hpp"

namespace vexo::app::tunnels::screens {

namespace subscription_card_parts_detail {

// The format is set before the text, so markup in it is not interpreted even for a moment. The
// object name is what style sheet selectors such as QLabel#telegram-icon and lookups with
// findChild go by.
QLabel* partsLabel(const QString& text, const QString& name, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);  // provider texts stay text
  label->setText(text);
  label->setObjectName(name);
  return label;
}

}  // namespace subscription_card_parts_detail

// Three ways, tried in this order: a ClampedText has its own colour setter, a QLabel gets a style
// sheet declaration, and other widgets get the colour in their palette.
void setCardTextColor(QWidget* w, const QColor& color) {
  if (auto* clamped = dynamic_cast<ClampedText*>(w)) {
    clamped->setColor(color);
  } else if (qobject_cast<QLabel*>(w) != nullptr) {
    // Appends a bare declaration, so a sheet already on the label must be bare declarations ending
    // in a semicolon, not a selector with braces. A second call adds a second color, and the later
    // one wins. HexArgb keeps the alpha, half-transparent red being #80ff0000; the default name()
    // would drop it.
    w->setStyleSheet(w->styleSheet() + QStringLiteral(" color: %1;").arg(color.name(QColor::HexArgb)));
  } else {
    QPalette p = w->palette();
    p.setColor(QPalette::WindowText, color);
    w->setPalette(p);
  }
}

// ---- avatar ----

SubscriptionAvatar::SubscriptionAvatar(bool active, QWidget* parent) : QWidget(parent), active_(active) {
  // The state is fixed for the avatar's life, since active_ has no setter: a card whose tunnel
  // starts or stops needs a new avatar.
  setObjectName(QStringLiteral("subscription-avatar"));
  setFixedSize(kSide, kSide);
  setProperty("active", active);
}

void SubscriptionAvatar::paintEvent(QPaintEvent*) {
  const shell::AppColors& c = shell::themeOf(this).colors;
  const QColor tone = active_ ? c.accentPalette.accent : c.textSecondary;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QColor ground = active_ ? c.accentPalette.accentSoft : c.overlaySubtle;
  // The ground is filled without a pen, otherwise the square would get an outline too.
  p.setPen(Qt::NoPen);
  p.setBrush(ground);
  p.drawRoundedRect(QRectF(rect()), 9, 9);
  // An outlined cloud: two bumps over a flat base.
  const double s = kSide;
  QPainterPath cloud;
  // Angles run counterclockwise from three o'clock, so the negative sweeps go clockwise: the left
  // end from bottom to top, the middle bump from 160 to 10 degrees, the right end from top to
  // bottom. arcTo joins each arc to the point before it with a straight line. Both end circles
  // reach down to 0.44 + 0.24 = 0.68 of the side, the height of this start point, which makes the
  // closing line flat.
  cloud.moveTo(s * 0.30, s * 0.68);
  cloud.arcTo(QRectF(s * 0.20, s * 0.44, s * 0.24, s * 0.24), 270, -180);
  cloud.arcTo(QRectF(s * 0.34, s * 0.30, s * 0.30, s * 0.30), 160, -150);
  cloud.arcTo(QRectF(s * 0.56, s * 0.44, s * 0.24, s * 0.24), 90, -180);
  cloud.closeSubpath();
  p.setPen(QPen(tone, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  // The brush still holds the ground colour; left in place, a translucent ground would be laid on
  // twice inside the cloud.
  p.setBrush(Qt::NoBrush);
  p.drawPath(cloud);
}

WarningLine::WarningLine(const QString& text, QWidget* parent) : QWidget(parent) {
  namespace d = subscription_card_parts_detail;
  const QColor danger = shell::themeOf(parent != nullptr ? parent : this).colors.status.danger;
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(4);
  auto* icon = d::partsLabel(QStringLiteral("\u26A0"), QStringLiteral("warning-icon"), this);
  QFont iconFont = icon->font();
  iconFont.setPixelSize(14);
  icon->setFont(iconFont);
  icon->setFixedWidth(14);
  setCardTextColor(icon, danger);
  // Top alignment keeps the icon beside the first line when the text wraps to two or three.
  row->addWidget(icon, 0, Qt::AlignTop);
  text_ = new ClampedText(text, 3, this);
  text_->setObjectName(QStringLiteral("warning-text"));
  setCardTextColor(text_, danger);
  row->addWidget(text_, 1);
  // The whole text, also the cut part; a provider's words are not markup.
  setToolTip(Qt::convertFromPlainText(text));
}

// ---- usage ----

QWidget* makeSubscriptionUsage(const imports::Subscription& s, std::int64_t nowEpochSec, QWidget* parent) {
  namespace d = subscription_card_parts_detail;
  // Callers must check for null before they add the result to a layout.
  if (!s.quota) return nullptr;
  const shell::AppColors& colors = shell::themeOf(parent).colors;
  const auto& l = shell::localizedTexts(parent);
  auto* usage = new QWidget(parent);
  usage->setObjectName(QStringLiteral("subscription-usage-line"));
  auto* row = new QHBoxLayout(usage);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(6);
  const std::uint64_t used = usedBytes(s.quota->upload, s.quota->download);
  QLabel* text = nullptr;
  // A total of zero or less means no allowance is known. Taking that branch first also keeps a
  // negative total away from the unsigned cast below, where it would become a huge number.
  if (s.quota->total <= 0) {
    text = d::partsLabel(texts::used(l, common::iecByteText(used)), QStringLiteral("subscription-usage"), usage);
  } else {
    auto* bar = new QProgressBar(usage);
    bar->setObjectName(QStringLiteral("subscription-usage-bar"));
    bar->setFixedSize(40, 4);
    bar->setTextVisible(false);
    // The range must be set before the value: QProgressBar ignores a value outside its range, and
    // the default range ends at 100.
    bar->setRange(0, 1000);
    // In thousandths, rounded down: 250 used of 1000 gives 0.25 and a value of 250. An overrun
    // gives a fraction of 1.0, so the value stops at 1000.
    bar->setValue(static_cast<int>(usageFraction(used, s.quota->total) * 1000.0));
    // Decided by the date alone, and the very second of expiry counts as expired. A used-up quota
    // with time left keeps the accent colour.
    const bool over = s.quota->expireEpochSec && *s.quota->expireEpochSec <= nowEpochSec;
    bar->setStyleSheet(QStringLiteral("QProgressBar { border: none; background: %1; border-radius: 2px; }"
                                      " QProgressBar::chunk { background: %2; border-radius: 2px; }")
                           .arg(colors.line.name(QColor::HexArgb),
                                (over ? colors.status.danger : colors.accentPalette.accent).name(QColor::HexArgb)));
    row->addWidget(bar, 0, Qt::AlignVCenter);
    text = d::partsLabel(common::iecByteText(used) + QStringLiteral(" / ") +
                             common::iecByteText(static_cast<std::uint64_t>(s.quota->total)),
                         QStringLiteral("subscription-usage"), usage);
  }
  QFont small = text->font();
  small.setPixelSize(12);
  text->setFont(small);
  setCardTextColor(text, colors.textSecondary);
  row->addWidget(text, 0, Qt::AlignVCenter);
  return usage;
}

// ---- Telegram proxy ----

TelegramProxyRow::TelegramProxyRow(const imports::TelegramProxy& proxy, std::int64_t index, std::function<void()> open,
                                   std::function<void()> copy, QWidget* parent)
    : QFrame(parent), open_(std::move(open)) {
  namespace d = subscription_card_parts_detail;
  const auto& l = shell::localizedTexts(parent != nullptr ? parent : this);
  const shell::AppColors& colors = shell::themeOf(parent != nullptr ? parent : this).colors;
  // The name has to be set before the style sheet, which selects by it. QLabel is a QFrame as
  // well, so a plain QFrame selector would draw the border around the labels inside too.
  setObjectName(QStringLiteral("telegram-proxy-%1").arg(index));
  setCursor(Qt::PointingHandCursor);
  setStyleSheet(QStringLiteral("QFrame#%1 { border: 1px solid %2; border-radius: 10px; }")
                    .arg(objectName(), colors.line.name(QColor::HexArgb)));
  auto* line = new QHBoxLayout(this);
  line->setContentsMargins(10, 8, 8, 8);
  line->setSpacing(10);

  auto* icon = d::partsLabel(QStringLiteral("\u2708"), QStringLiteral("telegram-icon"), this);
  icon->setFixedSize(kIconSide, kIconSide);
  icon->setAlignment(Qt::AlignCenter);
  icon->setStyleSheet(QStringLiteral("QLabel#telegram-icon { background: %1; color: %2; border-radius: 10px; }")
                          .arg(colors.accentPalette.accentSoft.name(QColor::HexArgb),
                               colors.accentPalette.accent.name(QColor::HexArgb)));
  icon->setToolTip(texts::telegramConnectsThrough(l));
  line->addWidget(icon, 0, Qt::AlignVCenter);

  auto* titles = new QWidget;
  auto* column = new QVBoxLayout(titles);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(2);
  const bool socks = proxy.kind == common::TelegramProxyKind::socks;
  const QString titleText = socks ? texts::telegramSocks5Proxy(l) : texts::telegramProxy(l);
  auto* title = d::partsLabel(titleText, QStringLiteral("title"), titles);
  title->setStyleSheet(
      QStringLiteral("font-size: 13.5px; font-weight: 600; color: %1;").arg(colors.textPrimary.name(QColor::HexArgb)));
  column->addWidget(title);
  // The address comes from the provider, so it is reduced to a single line before the view cuts it
  // to the width.
  auto* server = new ClampedText(common::sanitizeSingleLine(QString::fromStdString(proxy.server)), 1, titles);
  server->setObjectName(QStringLiteral("server"));
  setCardTextColor(server, colors.textSecondary);
  column->addWidget(server);

  auto* buttons = new QWidget;
  auto* actions = new QHBoxLayout(buttons);
  actions->setContentsMargins(0, 0, 0, 0);
  actions->setSpacing(4);
  actions->addStretch(1);
  auto* openButton = new QPushButton(texts::openInTelegram(l) + QStringLiteral("  \u2197"), buttons);
  openButton->setObjectName(QStringLiteral("telegram-open-%1").arg(index));
  openButton->setProperty("vexoKind", QStringLiteral("text"));
  connect(openButton, &QPushButton::clicked, this, [this] {
    if (open_) open_();
  });
  actions->addWidget(openButton);
  auto* copyButton = new QToolButton(buttons);
  copyButton->setObjectName(QStringLiteral("telegram-copy-%1").arg(index));
  copyButton->setText(QStringLiteral("\u2750"));
  copyButton->setAutoRaise(true);
  copyButton->setToolTip(texts::copyLink(l));
  // The button's lambda takes over copy, as nothing else uses it; open stays a member because both
  // the button and a tap on the row call it.
  connect(copyButton, &QToolButton::clicked, this, [copy = std::move(copy)] {
    if (copy) copy();
  });
  actions->addWidget(copyButton);
  buttons->setMinimumWidth(kButtonsWidth);

  // The title's text, size and weight are repeated here and must match its label and style sheet
  // above; change them together.
  line->addWidget(new common::TextWithTrailingAction(
                      titles, buttons,
                      {common::MeasuredText{titleText, common::TextStyle{.fontSize = 13.5, .weight = 600}}},
                      common::AdaptiveRowSpacing{8, 4, 0, 0}),
                  1);
}

// Opens on release, and just for the left button inside the row, so a press dragged off the row
// does nothing. The callback is copied first because a rebuild may delete this row, and open_ with
// it, while the call is still running; nothing may touch the row after that call.
void TelegramProxyRow::mouseReleaseEvent(QMouseEvent* event) {
  QFrame::mouseReleaseEvent(event);
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && open_) {
    auto open = open_;  // opening may rebuild the list
    open();
  }
}

}  // namespace vexo::app::tunnels::screens
