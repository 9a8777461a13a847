#include "app/tunnels/screens/zavira_status_card.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <QResizeEvent>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QTextLayout>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <utility>

#include "app/common/display_texts.hpp"
#include "app/common/text_styles.hpp"
#include "app/diagnostics/scrub/error_log_text.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/theme.hpp"
#include "app/shell/ui_log.hpp"
#include "app/texts/corporate_status_texts.hpp"
#include "app/texts/routing_issues_logs_texts.hpp"
#include "app/texts/tunnel_detail_texts.hpp"
#include "app/tunnels/screens/middle_ellipsis_text.hpp"
#include "app/common/wrap_row_layout.hpp"
#include "app/tunnels/screens/zavira_card_model.hpp"
#include "app/tunnels/store/zavira_entry.hpp"

namespace vexo::app::tunnels::screens {

using shell::StatusChipIcon;
using shell::StatusChipStyle;

namespace status_card_detail {

const QString kJoin = QStringLiteral(" · ");
constexpr QChar kZeroWidthSpace(0x200B);

bool connectedPhase(const ZaviraPhase& phase) { return std::holds_alternative<PhaseConnected>(phase); }

// The warning glyph of the no-traffic line, in the error colour.
class WarningGlyph : public QWidget {
 public:
  explicit WarningGlyph(QWidget* parent) : QWidget(parent) { setFixedSize(14, 14); }

 protected:
  void paintEvent(QPaintEvent*) override {
    const QColor error = shell::themeOf(this).colors.status.danger;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPolygonF triangle;
    triangle << QPointF(7, 1.5) << QPointF(13, 12.5) << QPointF(1, 12.5);
    p.setPen(QPen(error, 1.3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPolygon(triangle);
    p.drawLine(QPointF(7, 5.5), QPointF(7, 8.5));
    p.drawPoint(QPointF(7, 10.6));
  }
};

QLabel* plainLabel(QWidget* parent, const QString& objectName) {
  auto* label = new QLabel(parent);
  label->setObjectName(objectName);
  // Names and hosts come from subscriptions and servers: never rich text.
  label->setTextFormat(Qt::PlainText);
  label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  return label;
}

// The root's style sheet colours every label, so a palette alone would not show.
void setTextColour(QLabel* label, const QColor& colour) {
  label->setStyleSheet(QStringLiteral("color: %1;").arg(colour.name(QColor::HexArgb)));
}

}  // namespace status_card_detail

using status_card_detail::connectedPhase;
using status_card_detail::kJoin;

ZaviraStatusCardInputs statusCardInputsOf(const ZaviraCardModel& model, const ActiveZaviraController* controller,
                                          std::vector<QString> corporateNetworks) {
  ZaviraStatusCardInputs in;
  in.phase = model.isActive ? model.phase : ZaviraPhase{PhaseIdle{}};
  in.subtitle = model.cardLine;
  in.subtitleMaxLines = model.cardLineMaxLines;
  in.secondName = model.memberAddress;
  in.shortenableName = model.preferredMemberName;
  in.showHandshake = !isAutoEntry(model.entry);
  in.chipTexts = model.chipTexts;
  in.globeChip = model.locationText;
  if (model.mtu) in.mtu = QString::number(*model.mtu);
  in.corporateNetworks = std::move(corporateNetworks);
  if (model.isActive && controller) {
    in.healthy = controller->healthy();
    in.trouble = controller->trouble();
  }
  in.serverProblemShown = model.subscriptionTrouble;
  return in;
}

// ---- texts ----

QString handshakeTimeText(std::int64_t ms) {
  if (ms <= 999) return QStringLiteral("%1ms").arg(ms);
  return QStringLiteral("%1s").arg(QString::number(static_cast<double>(ms) / 1000.0, 'f', 2));
}

QString statusTitleText(const texts::AppLocalizations& l, const ZaviraPhase& phase) {
  struct Title {
    const texts::AppLocalizations& l;
    QString operator()(const PhaseIdle&) const { return texts::disconnected(l); }
    QString operator()(const PhaseConnecting&) const { return texts::connectingAlt(l); }
    QString operator()(const PhaseConnected&) const { return texts::connectedAlt2(l); }
    QString operator()(const PhaseDisconnecting&) const { return texts::disconnectingAlt(l); }
    QString operator()(const PhaseFailed&) const { return texts::errorAlt(l); }
  };
  return std::visit(Title{l}, phase);
}

std::optional<QString> statusHandshakeText(const texts::AppLocalizations& l, bool showHandshake,
                                           const ZaviraPhase& phase) {
  if (!showHandshake) return std::nullopt;
  const auto* connected = std::get_if<PhaseConnected>(&phase);
  if (!connected || !connected->handshakeMs) return std::nullopt;
  return texts::handshake(l, handshakeTimeText(*connected->handshakeMs));
}

std::optional<QString> trafficWarningText(const texts::AppLocalizations& l, const ZaviraPhase& phase,
                                          std::optional<bool> healthy, std::optional<ZaviraTrouble> trouble,
                                          bool serverProblemShown) {
  if (!connectedPhase(phase) || healthy != false) return std::nullopt;
  // The server notice already explains everything but what only the tunnel sees.
  const bool tunnelOwn = trouble == ZaviraTrouble::peerDropsTraffic || trouble == ZaviraTrouble::keyInUseElsewhere;
  if (serverProblemShown && !tunnelOwn) return std::nullopt;
  if (trouble == ZaviraTrouble::peerDropsTraffic) return texts::serverDropsTraffic(l);
  if (trouble == ZaviraTrouble::keyInUseElsewhere) return texts::configConnectedAnother(l);
  if (trouble == ZaviraTrouble::noInternet) return texts::networkNoInternet(l);
  return texts::connectedButNo(l);
}

std::optional<QString> statusFailureText(const texts::AppLocalizations& l, const ZaviraPhase& phase) {
  const auto* failed = std::get_if<PhaseFailed>(&phase);
  if (!failed) return std::nullopt;
  if (failed->error) return common::userErrorText(l, failed->error);
  // The controller's own text may quote a source address with its token.
  return diagnostics::redactUrls(QString::fromStdString(failed->errorText));
}

std::vector<StatusChipSpec> statusCardChips(const texts::AppLocalizations& l, const ZaviraStatusCardInputs& in) {
  std::vector<StatusChipSpec> chips;
  auto add = [&](const QString& text, StatusChipStyle style, StatusChipIcon icon = StatusChipIcon::none) {
    if (!text.isEmpty()) chips.push_back({text, style, icon});
  };
  if (in.firstChip) add(*in.firstChip, StatusChipStyle::accent);
  for (const QString& text : in.chipTexts) add(text, StatusChipStyle::accent);
  if (in.globeChip) add(*in.globeChip, StatusChipStyle::muted, StatusChipIcon::globe);
  if (in.mtu && !in.mtu->isEmpty())
    add(QStringLiteral("MTU ") + *in.mtu, StatusChipStyle::muted, StatusChipIcon::layers);
  for (const QString& name : in.corporateNetworks) {
    if (!name.isEmpty()) add(texts::corpNetwork(l, name), StatusChipStyle::accent);
  }
  return chips;
}

QString withAddressBreaks(const QString& text) {
  QString out;
  out.reserve(text.size() * 2);
  for (const QChar c : text) {
    if (c == u'.') out += status_card_detail::kZeroWidthSpace;
    out += c;
    if (c == u':') out += status_card_detail::kZeroWidthSpace;
  }
  return out;
}

NameAndAddressLines nameAndAddressLines(const QString& subtitle, const QString& secondName,
                                        const std::optional<QString>& handshake,
                                        const std::function<double(const QString&)>& measure, double width) {
  QString tail = secondName;
  if (handshake) tail += kJoin + *handshake;
  const QString whole = subtitle + kJoin + tail;
  if (measure(whole) <= width) return {whole, std::nullopt};
  QString second = withAddressBreaks(secondName);
  if (handshake) second += kJoin + *handshake;
  return {subtitle, second};
}

QString elideToLines(const QString& text, const QFont& font, double width, std::optional<int> maxLines) {
  if (!maxLines || text.isEmpty() || width <= 0) return text;
  const int limit = std::max(1, *maxLines);
  QTextLayout layout(text, font);
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.beginLayout();
  std::vector<std::pair<int, int>> lines;
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(width);
    lines.emplace_back(line.textStart(), line.textLength());
  }
  layout.endLayout();
  if (static_cast<int>(lines.size()) <= limit) return text;
  const auto [start, length] = lines[static_cast<std::size_t>(limit - 1)];
  QString out = text.left(start);
  const QString rest = text.mid(start);
  out += QFontMetricsF(font).elidedText(rest.simplified(), Qt::ElideRight, width);
  return out;
}

// ---- the card ----

ZaviraStatusCard::ZaviraStatusCard(ZaviraStatusCardInputs inputs, std::shared_ptr<common::Clock> clock, QWidget* parent)
    : QWidget(parent), inputs_(std::move(inputs)), clock_(std::move(clock)) {
  setObjectName(QStringLiteral("zavira-status-card"));
  compact_ = common::useCompactLayout(this);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  frame_ = new shell::StatusCardFrame(shell::cardMetrics(compact_), this);
  outer->addWidget(frame_);

  auto* body = new QWidget;
  body_ = new QVBoxLayout(body);
  body_->setContentsMargins(0, 0, 0, 0);
  body_->setSpacing(0);
  const shell::CardMetrics metrics = frame_->metrics();
  title_ = new shell::StatusCardTitle(QString(), metrics.titleSize, false, body);
  subtitle_ = status_card_detail::plainLabel(body, QStringLiteral("status-card-subtitle"));
  secondLine_ = status_card_detail::plainLabel(body, QStringLiteral("status-card-second-line"));
  for (QLabel* line : {subtitle_, secondLine_}) line->setWordWrap(true);

  warning_ = new QWidget(body);
  warning_->setObjectName(QStringLiteral("status-card-warning"));
  auto* warningRow = new QHBoxLayout(warning_);
  warningRow->setContentsMargins(0, 0, 0, 0);
  warningRow->setSpacing(6);
  warningRow->addWidget(new status_card_detail::WarningGlyph(warning_), 0, Qt::AlignTop);
  warningText_ = status_card_detail::plainLabel(warning_, QStringLiteral("status-card-warning-text"));
  warningText_->setWordWrap(true);
  warningRow->addWidget(warningText_, 1);

  chips_ = new QWidget(body);
  chips_->setObjectName(QStringLiteral("status-card-chips"));
  chipRow_ = new common::WrapRowLayout(kChipSpacing, chips_);
  chipRow_->setContentsMargins(0, 0, 0, 0);
  progress_ = new shell::StatusProgressBar(clock_, body);
  failure_ = status_card_detail::plainLabel(body, QStringLiteral("status-card-failure"));
  failure_->setWordWrap(true);

  body_->addWidget(title_);
  body_->addSpacing(kGapAfterTitle);
  body_->addWidget(subtitle_);
  subtitleIndex_ = body_->indexOf(subtitle_);
  body_->addWidget(secondLine_);
  body_->addSpacing(kGapAfterSubtitle);
  body_->addWidget(warning_);
  body_->addSpacing(kGapAfterWarning);
  body_->addWidget(chips_);
  body_->addSpacing(kGapAfterChips);
  body_->addWidget(progress_);
  body_->addSpacing(kGapAfterProgress);
  body_->addWidget(failure_);
  body_->addStretch(1);
  frame_->setBody(body);
  // The texts come from the catalogue above the card: it fills itself once shown.
}

void ZaviraStatusCard::setInputs(ZaviraStatusCardInputs inputs) {
  inputs_ = std::move(inputs);
  if (isVisible()) refresh();
}

void ZaviraStatusCard::setLeading(QWidget* leading) { frame_->setLeading(leading); }
void ZaviraStatusCard::setBottom(QWidget* bottom) { frame_->setBottom(bottom); }

void ZaviraStatusCard::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (!isVisible()) return;
  const bool compact = common::useCompactLayout(this);
  if (compact != compact_) {
    compact_ = compact;
    refresh();
  } else {
    layoutSubtitle();
  }
}

bool ZaviraStatusCard::event(QEvent* event) {
  const bool handled = QWidget::event(event);
  // A new theme or font changes every colour and measure of the card.
  const QEvent::Type type = event->type();
  const bool restyled = type == QEvent::PaletteChange || type == QEvent::FontChange || type == QEvent::StyleChange;
  if (type == QEvent::Show || (restyled && isVisible())) {
    compact_ = common::useCompactLayout(this);
    refresh();
  }
  return handled;
}

void ZaviraStatusCard::refresh() {
  const texts::AppLocalizations& l = shell::localizedTexts(this);
  const shell::AppTheme& theme = shell::themeOf(this);
  const shell::CardMetrics metrics = shell::cardMetrics(compact_);
  frame_->setMetrics(metrics);
  const bool connected = connectedPhase(inputs_.phase);
  frame_->setConnected(connected);
  title_->setFontSize(metrics.titleSize);
  title_->setText(statusTitleText(l, inputs_.phase));
  // What the card shows (with the failure text) goes to the UI log once per change (the end-to-end tests read it there).
  if (const QString shown = statusTitleText(l, inputs_.phase) +
                            statusHandshakeText(l, inputs_.showHandshake, inputs_.phase)
                                .or_else([&] { return statusFailureText(l, inputs_.phase); })
                                .transform([](const QString& h) { return kJoin + h; })
                                .value_or(QString());
      shown != property("vexoLoggedStatus").toString()) {
    setProperty("vexoLoggedStatus", shown);
    shell::uiLog(QStringLiteral("status card: ") + shown);
  }
  title_->setConnected(connected);

  QFont mono = common::monoTextStyle(metrics.subtitleSize).font(font());
  for (QLabel* line : {subtitle_, secondLine_}) {
    line->setFont(mono);
    status_card_detail::setTextColour(line, theme.colors.textSecondary);
  }
  layoutSubtitle();

  const std::optional<QString> warning = trafficWarningText(l, inputs_.phase, inputs_.healthy, inputs_.trouble,
                                                            inputs_.serverProblemShown);
  warning_->setVisible(warning.has_value());
  warningText_->setText(warning.value_or(QString()));
  for (QLabel* errorLine : {warningText_, failure_})
    status_card_detail::setTextColour(errorLine, theme.colors.status.danger);

  const std::vector<StatusChipSpec> chips = statusCardChips(l, inputs_);
  if (chips != shownChips_) rebuildChips(chips);
  chips_->setVisible(!chips.empty());

  progress_->setVisible(std::holds_alternative<PhaseConnecting>(inputs_.phase) ||
                        std::holds_alternative<PhaseDisconnecting>(inputs_.phase));
  const std::optional<QString> failure = statusFailureText(l, inputs_.phase);
  failure_->setVisible(failure.has_value());
  if (failure) {
    const double width = failure_->width() > 1 ? failure_->width() : std::max(1, frame_->width() / 2);
    failure_->setText(elideToLines(*failure, failure_->font(), width, 2));
  }
}

void ZaviraStatusCard::layoutSubtitle() {
  const texts::AppLocalizations& l = shell::localizedTexts(this);
  const std::optional<QString> handshake = statusHandshakeText(l, inputs_.showHandshake, inputs_.phase);
  const QFont font = subtitle_->font();
  const QFontMetricsF metrics(font);
  // Before the first layout the body has no width; the frame's share of it stands in.
  double width = subtitle_->width();
  if (width <= 1) {
    width = std::max(1, frame_->width() - frame_->metrics().leadingSide - frame_->metrics().gap -
                            2 * shell::StatusCardFrame::kPadding);
  }
  if (inputs_.secondName) {
    const NameAndAddressLines lines = nameAndAddressLines(
        inputs_.subtitle, *inputs_.secondName, handshake,
        [&](const QString& text) { return metrics.horizontalAdvance(text); }, width);
    subtitle_->setText(lines.second ? elideToLines(lines.first, font, width, inputs_.subtitleMaxLines) : lines.first);
    secondLine_->setVisible(lines.second.has_value());
    secondLine_->setText(lines.second.value_or(QString()));
    return;
  }
  secondLine_->hide();
  QString line = inputs_.subtitle;
  if (handshake) line += kJoin + *handshake;
  const bool middle = inputs_.shortenableName && inputs_.subtitleMaxLines;
  subtitle_->setVisible(!middle);
  if (!middle) {
    if (middleSubtitle_) middleSubtitle_->hide();
    subtitle_->setText(elideToLines(line, font, width, inputs_.subtitleMaxLines));
    return;
  }
  // The server's name gives way in the middle, so the handshake stays readable.
  if (!middleSubtitle_ || middleLines_ != *inputs_.subtitleMaxLines) {
    delete middleSubtitle_;
    middleLines_ = *inputs_.subtitleMaxLines;
    middleSubtitle_ = new MiddleEllipsisText(line, *inputs_.shortenableName, middleLines_, subtitle_->parentWidget());
    middleSubtitle_->setObjectName(QStringLiteral("status-card-subtitle-middle"));
    middleSubtitle_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    body_->insertWidget(subtitleIndex_ + 1, middleSubtitle_);
  }
  middleSubtitle_->setFont(font);
  middleSubtitle_->setStyleSheet(subtitle_->styleSheet());
  middleSubtitle_->setLine(line, *inputs_.shortenableName);
  middleSubtitle_->show();
}

void ZaviraStatusCard::rebuildChips(const std::vector<StatusChipSpec>& chips) {
  while (QLayoutItem* item = chipRow_->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  for (const StatusChipSpec& spec : chips)
    chipRow_->addWidget(new shell::StatusChip(spec.text, spec.style, spec.icon, chips_));
  shownChips_ = chips;
}

}  // namespace vexo::app::tunnels::screens
