#include "app/common/figure_texts.hpp"
#include "app/settings/reach_check_section.hpp"

#include <exception>
#include <utility>

#include <QBoxLayout>
#include <QCheckBox>
#include <QEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QScopeGuard>

#include "app/bridge/types_settings.hpp"
#include "app/diagnostics/scrub/error_log_text.hpp"
#include "app/settings/reach_entries_editor.hpp"
#include "app/shell/app_state_model.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/next_turn.hpp"
#include "app/shell/provider_scope.hpp"
#include "app/shell/theme.hpp"
#include "app/texts/connections_texts.hpp"
#include "app/texts/network_settings_texts.hpp"
#include "app/texts/reports_statistics_texts.hpp"

namespace vexo::app::settings {

namespace reach_check_detail {

QString rcCss(const QColor& c) { return c.name(QColor::HexArgb); }

QLabel* rcLabel(const QString& text, const QColor& colour, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  // Addresses are the user's own input.
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setStyleSheet(QStringLiteral("color: %1;").arg(rcCss(colour)));
  return label;
}

QString rcJoined(const std::vector<std::string>& items) {
  QStringList parts;
  for (const auto& item : items) parts << QString::fromStdString(item);
  return parts.join(QStringLiteral(", "));
}

QFrame* rcDivider(const shell::AppTheme& theme, QWidget* parent) {
  auto* divider = new QFrame(parent);
  divider->setFrameShape(QFrame::HLine);
  divider->setStyleSheet(QStringLiteral("color: %1;").arg(rcCss(theme.colors.line)));
  return divider;
}

// After the store settled: a refused one left the model as it was and
// notified nothing, so the switch is put back to the stored value. A store
// may settle at once, inside the switch's own toggled(): the rebuild that
// replaces the switch waits for the next loop turn.
bridge::Future<void> rcStoreProbe(QPointer<ReachCheckSection> section, QPointer<shell::AppStateModel> state,
                                  bridge::ReachProbe probe, shell::LogSink log) {
  std::exception_ptr failure;
  try {
    auto storing = state->setReachProbe(std::move(probe));
    co_await storing;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && log)
    log("ReachCheckSection: storing the download check failed: " + diagnostics::errorLogText(failure).toStdString());
  if (section) section->scheduleRebuild();
}

}  // namespace reach_check_detail

namespace rcd = reach_check_detail;

QString countryLabel(const std::optional<std::string>& country) {
  return common::countryLabel(country ? std::optional<QString>(QString::fromStdString(*country)) : std::nullopt);
}

QString reachTargetsSubtitle(const texts::AppLocalizations& t, const std::vector<std::string>& own,
                             const std::vector<std::string>& defaults, const std::optional<std::string>& country) {
  if (!own.empty()) return rcd::rcJoined(own);
  const QString list = defaults.empty() ? QString::fromUtf8("\u2014") : rcd::rcJoined(defaults);
  return texts::defaultsFor(t, countryLabel(country)) + QLatin1Char('\n') + list;
}

ReachTargetsRow::ReachTargetsRow(const QString& key, const QString& title, const QString& subtitle, QWidget* parent)
    : QFrame(parent) {
  setObjectName(key);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
  const shell::AppTheme& theme = shell::themeOf(parent ? parent : this);
  auto* line = new QHBoxLayout(this);
  line->setContentsMargins(14, 10, 14, 10);
  line->setSpacing(12);
  auto* column = new QVBoxLayout;
  column->setSpacing(2);
  auto* titleLabel = rcd::rcLabel(title, theme.colors.textPrimary, this);
  QFont medium = theme.text.bodyMedium.font();
  medium.setWeight(QFont::Medium);
  titleLabel->setFont(medium);
  column->addWidget(titleLabel);
  auto* subtitleLabel = rcd::rcLabel(subtitle, theme.colors.textTertiary, this);
  subtitleLabel->setObjectName(key + QStringLiteral("-subtitle"));
  subtitleLabel->setFont(theme.text.bodySmall.font());
  column->addWidget(subtitleLabel);
  line->addLayout(column, 1);
  auto* chevron = rcd::rcLabel(QString::fromUtf8("\u203A"), theme.colors.textSecondary, this);
  chevron->setWordWrap(false);
  line->addWidget(chevron, 0, Qt::AlignVCenter);
}

void ReachTargetsRow::mouseReleaseEvent(QMouseEvent* event) {
  QFrame::mouseReleaseEvent(event);
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) emit tapped();
}

void ReachTargetsRow::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) {
    emit tapped();
    return;
  }
  QFrame::keyPressEvent(event);
}

ReachCheckSection::ReachCheckSection(QWidget* parent, shell::LogSink log) : QWidget(parent), log_(std::move(log)) {
  setObjectName(QStringLiteral("reach-check-section"));
  state_ = shell::findModel<shell::AppStateModel>(this);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  if (state_) connect(state_.data(), &shell::AppStateModel::changed, this, [this] { scheduleRebuild(); });
  rebuildNow();
}

void ReachCheckSection::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange) scheduleRebuild();
}

void ReachCheckSection::scheduleRebuild() {
  shell::queueOncePerTurn(this, rebuildQueued_, [this] { rebuildNow(); });
}

void ReachCheckSection::setDownloadCheck(bool on) {
  if (!state_) return;
  bridge::ReachProbe probe = state_->reachProbe;
  probe.download_check_off = !on;
  auto running = rcd::rcStoreProbe(this, state_, std::move(probe), log_);
  (void)running;
}

void ReachCheckSection::rebuildNow() {
  rebuildQueued_ = false;
  if (body_ != nullptr) {
    // Out of the tree at once, deleted once whatever runs in it returned.
    body_->hide();
    body_->setParent(nullptr);
    body_->deleteLater();
  }
  const shell::AppTheme& theme = shell::themeOf(this);
  const auto& t = shell::localizedTexts(this);
  auto* card = new QFrame(this);
  card->setObjectName(QStringLiteral("reachCheckCard"));
  card->setStyleSheet(
      QStringLiteral("QFrame#reachCheckCard { background: %1; border: 1px solid %2; border-radius: 10px; }")
          .arg(rcd::rcCss(theme.colors.surfaceRaised), rcd::rcCss(theme.colors.line)));
  body_ = card;
  auto* column = new QVBoxLayout(card);
  column->setContentsMargins(1, 1, 1, 1);
  column->setSpacing(0);
  layout()->addWidget(card);
  // Shown once filled: children added to a shown widget stay hidden.
  const auto showCard = qScopeGuard([this, card] {
    if (isVisible()) card->show();
  });
  if (!state_) return;
  const bridge::ReachProbe& probe = state_->reachProbe;
  const bridge::ReachDefaults& defaults = state_->reachDefaults;

  auto* switchRow = new QWidget(card);
  auto* line = new QHBoxLayout(switchRow);
  line->setContentsMargins(14, 10, 14, 10);
  line->setSpacing(12);
  auto* words = new QVBoxLayout;
  words->setSpacing(2);
  auto* title = rcd::rcLabel(texts::downloadCheck(t), theme.colors.textPrimary, switchRow);
  QFont medium = theme.text.bodyMedium.font();
  medium.setWeight(QFont::Medium);
  title->setFont(medium);
  words->addWidget(title);
  auto* subtitle = rcd::rcLabel(texts::everyMinutesDownloads(t), theme.colors.textTertiary, switchRow);
  subtitle->setFont(theme.text.bodySmall.font());
  words->addWidget(subtitle);
  line->addLayout(words, 1);
  auto* toggle = new QCheckBox(switchRow);
  toggle->setObjectName(QStringLiteral("reach-probe-download"));
  toggle->setChecked(!probe.download_check_off);
  connect(toggle, &QCheckBox::toggled, this, [this](bool on) { setDownloadCheck(on); });
  line->addWidget(toggle, 0, Qt::AlignVCenter);
  column->addWidget(switchRow);

  for (const bool global : {true, false}) {
    column->addWidget(rcd::rcDivider(theme, card));
    auto* row = new ReachTargetsRow(global ? QStringLiteral("reach-probe-global")
                                           : QStringLiteral("reach-probe-domestic"),
                                    global ? texts::globalAddresses(t) : texts::addressesInsideTheCountry(t),
                                    reachTargetsSubtitle(t, global ? probe.global : probe.domestic,
                                                         global ? defaults.global : defaults.domestic, probe.country),
                                    card);
    connect(row, &ReachTargetsRow::tapped, this, [this, global] { (void)openReachEntriesEditor(this, global); });
    column->addWidget(row);
  }
}

}  // namespace vexo::app::settings
