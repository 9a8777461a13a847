/*
 * Draws the header card and passes its clicks on to the callbacks given at construction. setTexts
 * drives it: the first call builds the frame and the lasting widgets, and each call then pushes
 * the current values into them. The chips and the notes are thrown away and rebuilt from texts_,
 * but only when the values they show have changed. Eliding the name and indenting the notes depend
 * on the width, so a resize repeats both.
 */
#include "app/corporate/screens/corporate_header_card.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QResizeEvent>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

#include "app/common/control_colors.hpp"
#include "app/common/text_styles.hpp"
#include "app/corporate/gateway_dialogs.hpp"
#include "app/shell/connect_button.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/status_card_parts.hpp"
#include "app/shell/theme.hpp"
#include "app/texts/connections_texts.hpp"
#include "app/texts/core_errors_network_texts.hpp"
#include "app/texts/corporate_status_texts.hpp"
#include "app/common/wrap_row_layout.hpp"
#include "app/tunnels/screens/zavira_status_card.hpp"

namespace vexo::app::corporate::screens {

namespace corporate_header_card_detail {

// Least width the notes need beside the indent at a text scale of 1; corpNotesIndented multiplies
// it by the actual scale.
constexpr double kNotesMinWidth = 420;
constexpr int kNameLines = 4;

// Plain text format makes Qt show names and messages literally, so markup characters in a
// connection name are not read as rich text.
QLabel* plainLabel(const QString& name, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setObjectName(name);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  return label;
}

QString colorRule(const QColor& color) { return QStringLiteral("color: %1;").arg(common::cssColor(color)); }

// Restyles only on a change: the header is refreshed every second.
void setColor(QWidget* widget, const QColor& color) {
  const QString rule = colorRule(color);
  if (widget->styleSheet() != rule) widget->setStyleSheet(rule);
}


}  // namespace corporate_header_card_detail

// cardWidth is the width inside the frame's padding. With an indent of 80, a scale of 1 needs 420
// + 80 = 500, and a scale of 1.5 needs 630 + 80 = 710; below that the notes take the full width.
bool corpNotesIndented(int cardWidth, int indent, double textScale) {
  return cardWidth - indent >= corporate_header_card_detail::kNotesMinWidth * textScale;
}

// Creates just the empty outer column. The content waits for the first setTexts, which brings the
// texts and the compact flag that the metrics depend on.
CorporateHeaderCard::CorporateHeaderCard(std::string id, CorporateHeaderActions actions,
                                         std::shared_ptr<common::Clock> clock, QWidget* parent)
    : QWidget(parent), id_(std::move(id)), actions_(std::move(actions)), clock_(std::move(clock)) {
  setObjectName(QStringLiteral("corp-header-") + QString::fromStdString(id_));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
}

void CorporateHeaderCard::setTexts(const CorpHeaderTexts& texts, bool compact) {
  using namespace corporate_header_card_detail;
  const shell::AppTheme& theme = shell::themeOf(this);
  const shell::CardMetrics metrics = shell::cardMetrics(compact);
  const QString key = QString::fromStdString(id_);
  // Keeps the previous texts for the comparisons at the end, as texts_ is overwritten just below.
  const CorpHeaderTexts before = texts_;
  const bool first = !built_;
  // Must be set before elideName, rebuildChips and rebuildNotes run, because they read the member
  // and not the argument.
  texts_ = texts;
  compact_ = compact;
  if (first) {
    built_ = true;
    frame_ = new shell::StatusCardFrame(metrics, this);
    frame_->setObjectName(QStringLiteral("corp-header-card"));
    layout()->addWidget(frame_);
    power_ = new shell::ConnectButton(
        {.phase = texts.power.look, .size = metrics.leadingSide, .key = QStringLiteral("corp-primary-") + key}, clock_);
    frame_->setLeading(power_);

    auto* body = new QWidget;
    auto* stack = new QVBoxLayout(body);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(6);
    auto* nameRow = new QHBoxLayout;
    nameRow->setSpacing(8);
    // Created without text; elideName fills it in later in this call.
    name_ = plainLabel(QStringLiteral("corp-name"), body);
    shell::TextStyle nameStyle = theme.text.titleMedium;
    nameStyle.weight = 600;
    name_->setFont(nameStyle.font());
    nameRow->addWidget(name_, 1);
    settings_ = new QToolButton(body);
    settings_->setObjectName(QStringLiteral("corp-settings-") + key);
    settings_->setText(QStringLiteral("⚙"));
    settings_->setAutoRaise(true);
    settings_->setIconSize(QSize(18, 18));
    settings_->setToolTip(texts::settings(shell::localizedTexts(this)));
    // A callback that was not supplied leaves the button without effect; calling an empty
    // std::function would throw.
    connect(settings_, &QToolButton::clicked, this, [this] {
      if (actions_.settings) actions_.settings();
    });
    nameRow->addWidget(settings_, 0, Qt::AlignTop);
    stack->addLayout(nameRow);
    status_ = new shell::StatusCardTitle(texts.status, metrics.titleSize, texts.connected, body);
    status_->setObjectName(QStringLiteral("corp-status"));
    stack->addWidget(status_);
    subtitle_ = plainLabel(QStringLiteral("corp-subtitle"), body);
    stack->addWidget(subtitle_);
    chips_ = new QWidget(body);
    chips_->setObjectName(QStringLiteral("corp-chips"));
    // rebuildChips gets this layout back through chips_->layout().
    new common::WrapRowLayout(8, chips_);
    stack->addWidget(chips_);
    reason_ = plainLabel(QStringLiteral("corp-tls-reason"), body);
    stack->addWidget(reason_);
    progress_ = new shell::StatusProgressBar(clock_, body);
    progress_->setObjectName(QStringLiteral("corp-progress"));
    stack->addWidget(progress_, 0, Qt::AlignLeft);
    frame_->setBody(body);
  }
  // Metrics are applied on every call, not just the first, since compact can differ from one call
  // to the next.
  frame_->setMetrics(metrics);
  frame_->setConnected(texts.connected);
  power_->setPhase(texts.power.look);
  power_->setToolTip(texts.power.actionText);
  if (texts.power.action == CorpSwitchAction::none) {
    // Clears the handler of an earlier state; otherwise a switch that now has no action would
    // still run the old one.
    power_->setOnPressed(nullptr);
  } else {
    // Copied into the lambda because texts is a reference that may be gone by the time of a press.
    // A press thus reports the action that belongs to the tooltip set above.
    const CorpSwitchAction action = texts.power.action;
    power_->setOnPressed([this, action] {
      if (actions_.power) actions_.power(action);
    });
  }
  status_->setText(texts.status);
  status_->setConnected(texts.connected);
  status_->setFontSize(metrics.titleSize);
  elideName();
  QFont subtitleFont = theme.text.bodyMedium.font();
  // The theme gives the font, the metrics its size; a fractional size is cut to whole pixels.
  subtitleFont.setPixelSize(static_cast<int>(metrics.subtitleSize));
  subtitle_->setFont(subtitleFont);
  setColor(subtitle_, theme.colors.textSecondary);
  subtitle_->setText(texts.subtitle);
  setColor(reason_, theme.colors.textTertiary);
  reason_->setFont(theme.text.bodySmall.font());
  reason_->setText(texts.reasonLine.value_or(QString()));
  // A hidden label takes no room in the column, while an empty visible one would leave a gap.
  reason_->setVisible(texts.reasonLine.has_value());
  progress_->setVisible(texts.progress);
  // The first call needs its own condition: without a channel chip the old and new values are
  // equal, and the compatibility chip would not be created.
  if (first || before.channelChip != texts.channelChip || before.channelTooltip != texts.channelTooltip) rebuildChips();
  // The status text ticks with the session time, so rebuilding on every refresh could replace a
  // button between mouse press and release.
  if (first || before.failure != texts.failure || before.tunNote != texts.tunNote ||
      before.releaseButton != texts.releaseButton)
    rebuildNotes();
}

void CorporateHeaderCard::elideName() {
  // A resize can arrive before the first setTexts has created the label.
  if (name_ == nullptr) return;
  const int width = name_->width() > 0 ? name_->width() : 0;
  // Starts from the full name in texts_, not from the label's present text, so a name that was cut
  // comes back when the card grows wider.
  name_->setText(width > 0 ? tunnels::screens::elideToLines(texts_.name, name_->font(), width,
                                                            corporate_header_card_detail::kNameLines)
                           : texts_.name);
}

void CorporateHeaderCard::rebuildChips() {
  QLayout* row = chips_->layout();
  // takeAt hands over the item, and deleting a layout item does not delete its widget, so both are
  // deleted, the widget first because it is reached through the item. The loop ends when takeAt
  // returns null.
  while (QLayoutItem* item = row->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  if (texts_.channelChip) {
    auto* channel = new shell::StatusChip(*texts_.channelChip, shell::StatusChipStyle::accent,
                                          shell::StatusChipIcon::none, chips_);
    channel->setObjectName(QStringLiteral("corp-channel-chip"));
    channel->setToolTip(texts_.channelTooltip);
    row->addWidget(channel);
  }
  auto* cisco = new shell::StatusChip(texts::compatibleWithCiscoAnyConnect(shell::localizedTexts(this)),
                                      shell::StatusChipStyle::muted, shell::StatusChipIcon::checkCircle, chips_);
  cisco->setObjectName(QStringLiteral("corp-compat-chip"));
  // A narrow card elides it rather than growing past the screen.
  cisco->setMinimumWidth(std::min(cisco->sizeHint().width(), 80));
  row->addWidget(cisco);
}

void CorporateHeaderCard::rebuildNotes() {
  using namespace corporate_header_card_detail;
  const texts::AppLocalizations& l = shell::localizedTexts(this);
  const shell::AppTheme& theme = shell::themeOf(this);
  const QString key = QString::fromStdString(id_);
  // With nothing to show the bottom area is emptied, and notes_ is cleared so that a later
  // placeNotes does not touch the previous widget.
  if (!texts_.failure && !texts_.tunNote && !texts_.releaseButton) {
    frame_->setBottom(nullptr);
    notes_ = nullptr;
    return;
  }
  // Built in full without a parent and handed to the frame at the end.
  auto* notes = new QWidget;
  notes->setObjectName(QStringLiteral("corp-notes"));
  auto* column = new QVBoxLayout(notes);
  column->setSpacing(10);
  if (texts_.failure) {
    auto* card = new QFrame(notes);
    card->setObjectName(QStringLiteral("corp-failure-card"));
    // The selector names this one frame, so the background and border do not spread to the labels
    // inside it.
    card->setStyleSheet(
        QStringLiteral("#corp-failure-card { background: %1; border: 1px solid %2; border-radius: 10px; }")
            .arg(common::cssColor(theme.colors.status.dangerSoft), common::cssColor(theme.colors.status.dangerMid)));
    auto* cardColumn = new QVBoxLayout(card);
    cardColumn->setContentsMargins(12, 10, 12, 10);
    cardColumn->setSpacing(8);
    auto* line = new QHBoxLayout;
    line->setSpacing(8);
    auto* warning = plainLabel(QStringLiteral("corp-failure-icon"), card);
    warning->setText(QStringLiteral("⚠"));
    warning->setWordWrap(false);
    warning->setStyleSheet(colorRule(theme.colors.status.danger));
    line->addWidget(warning, 0, Qt::AlignTop);
    auto* text = plainLabel(QStringLiteral("corp-failure-text"), card);
    text->setText(texts_.failure->text);
    line->addWidget(text, 1);
    cardColumn->addLayout(line);
    // The fingerprint and its button appear together or not at all: corpFailureCard sets a pin
    // only where trusting it is on offer.
    if (texts_.failure->trustPin) {
      auto* box = new FingerprintBox(QString::fromStdString(*texts_.failure->trustPin), std::nullopt, std::nullopt,
                                     card);
      box->setObjectName(QStringLiteral("corp-failure-fingerprint"));
      cardColumn->addWidget(box);
      auto* trust = new QPushButton(texts::trustFingerprint(l), card);
      trust->setObjectName(QStringLiteral("corp-trust-") + key);
      trust->setProperty("vexoKind", QStringLiteral("text"));
      // The click handler gets its own copy of the pin, so it reports the one displayed beside the
      // button even if texts_ has been replaced since.
      const std::string pin = *texts_.failure->trustPin;
      connect(trust, &QPushButton::clicked, this, [this, pin] {
        if (actions_.trust) actions_.trust(pin);
      });
      cardColumn->addWidget(trust, 0, Qt::AlignLeft);
    }
    column->addWidget(card);
  }
  if (texts_.tunNote) {
    auto* line = new QHBoxLayout;
    line->setSpacing(6);
    auto* info = plainLabel(QStringLiteral("corp-tun-note-icon"), notes);
    info->setText(QStringLiteral("ⓘ"));
    info->setWordWrap(false);
    QFont iconFont = info->font();
    iconFont.setPixelSize(15);
    info->setFont(iconFont);
    info->setStyleSheet(colorRule(theme.colors.textTertiary));
    line->addWidget(info, 0, Qt::AlignTop);
    auto* text = plainLabel(QStringLiteral("corp-tun-note"), notes);
    text->setText(texts::corporateNetworksNeed(l));
    text->setStyleSheet(colorRule(theme.colors.textTertiary));
    text->setFont(theme.text.bodySmall.font());
    line->addWidget(text, 1);
    column->addLayout(line);
  }
  // Uses a callback of its own and does not go through the power action, which in these states is
  // to switch on or nothing.
  if (texts_.releaseButton) {
    auto* release = new QPushButton(texts::corpSwitchOff(l), notes);
    release->setObjectName(QStringLiteral("corp-release-") + key);
    release->setProperty("vexoKind", QStringLiteral("text"));
    connect(release, &QPushButton::clicked, this, [this] {
      if (actions_.release) actions_.release();
    });
    column->addWidget(release, 0, Qt::AlignLeft);
  }
  notes_ = notes;
  frame_->setBottom(notes);
  // The new layout starts with default margins. Without this call they would stay until the next
  // resize.
  placeNotes();
}

void CorporateHeaderCard::placeNotes() {
  // There is nothing to place while no note is shown. The test also comes before frame_ is used,
  // which does not exist until the first setTexts.
  if (notes_ == nullptr) return;
  const shell::CardMetrics& metrics = frame_->metrics();
  // The width of the power switch plus the gap after it, so that indented notes line up with the
  // text column.
  const int indent = metrics.leadingSide + metrics.gap;
  // The padding is taken off on both sides, as corpNotesIndented expects the inner width.
  const int inner = frame_->width() - 2 * shell::StatusCardFrame::kPadding;
  const bool indented = corpNotesIndented(inner, indent, common::textScaleOf(this));
  notes_->layout()->setContentsMargins(indented ? indent : 0, 0, 0, 0);
}

// The base class handles the event first; then the two results that depend on the width are worked
// out again.
void CorporateHeaderCard::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  placeNotes();
  elideName();
}

}  // namespace vexo::app::corporate::screens
