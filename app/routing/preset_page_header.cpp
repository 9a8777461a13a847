/*
 * Turns the state of a PresetEditorModel into the widgets of the preset page's top bar, and holds
 * the helpers they share: origin and save-state lookups, drawn icons and the scrolling tab column.
 * PresetTitle and SavePresetButton refresh in place on the model's changed signal,
 * PresetHeaderStatus rebuilds its contents once per turn, and DuplicatePresetButton is set up
 * once. A press on either button finds the PresetsListModel through the provider scope and hands
 * over to a preset action. Names and errors go through plain-text labels or escaped tooltips, so
 * markup in them is shown and not interpreted.
 */
#include "app/routing/preset_page_header.hpp"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QVBoxLayout>

#include <cmath>
#include <utility>

#include "app/common/display_texts.hpp"
#include "app/routing/preset_editor_actions.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/preset_actions.hpp"
#include "app/shell/presets_list_model.hpp"
#include "app/shell/next_turn.hpp"
#include "app/shell/provider_scope.hpp"
#include "app/shell/router.hpp"
#include "app/shell/shell_pages.hpp"
#include "app/shell/theme.hpp"
#include "app/texts/active_connection_texts.hpp"
#include "app/texts/connections_texts.hpp"
#include "app/texts/reports_statistics_texts.hpp"
#include "app/texts/routing_presets_texts.hpp"
#include "app/texts/shell_texts.hpp"

namespace vexo::app::routing {

namespace preset_page_header_detail {

// Ten seconds for the texts on why a preset is read-only, six for a save error; Qt's default
// duration depends on the text length.
constexpr int kLockTooltipMs = 10000;
constexpr int kFailureTooltipMs = 6000;

QString css(const QColor& c) { return c.name(QColor::HexArgb); }

// Tooltips are read as rich text: outside texts (names, errors) go in
// escaped, line breaks kept.
QString plainTip(const QString& text) { return Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal); }

QLabel* plainLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  return label;
}

// Constructing the layout with its owner installs it there, so this may be called once per widget.
// PresetHeaderStatus::rebuild later casts layout() back to this QHBoxLayout.
QHBoxLayout* bareRow(QWidget* owner, int spacing = 0) {
  auto* row = new QHBoxLayout(owner);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(spacing);
  return row;
}

void styleButton(QPushButton* button, bool showLabels) {
  // A small tonal button with labels; a filled square icon button without.
  button->setProperty("vexoKind", showLabels ? QStringLiteral("outlined") : QStringLiteral("filled"));
  if (!showLabels) {
    button->setFixedSize(32, 32);
    button->setStyleSheet(QStringLiteral("QPushButton { border-radius: 6px; padding: 0px; }"));
  }
}

}  // namespace preset_page_header_detail

namespace pphd = preset_page_header_detail;

// The subscription is asked first, so a preset that also has a catalog id counts as a subscription
// preset. Without either there is no origin, and PresetTitle shows no lock.
std::optional<PresetOrigin> presetOriginOf(const PresetEditorModel& model) {
  if (model.subscriptionOrigin()) return PresetOrigin::subscription;
  if (model.catalogId()) return PresetOrigin::catalog;
  return std::nullopt;
}

QString originHeadline(const texts::AppLocalizations& l, PresetOrigin origin) {
  return origin == PresetOrigin::catalog ? texts::readOnlyStarter(l) : texts::readOnlySubscription(l);
}

QString originExplanation(const texts::AppLocalizations& l, PresetOrigin origin) {
  return origin == PresetOrigin::catalog ? texts::presetsStarterPacks(l) : texts::rulesComeSubscription(l);
}

// The order decides when several states hold at once: a retry after a failure shows saving even
// while the old error is still set, and a failed save shows failed rather than unsaved although
// the model is still dirty.
std::optional<SaveStatus> saveStatusOf(const PresetEditorModel& model) {
  if (model.saving()) return SaveStatus::saving;
  if (model.lastSaveError()) return SaveStatus::failed;
  if (model.justSaved()) return SaveStatus::saved;
  if (model.dirty()) return SaveStatus::unsaved;
  return std::nullopt;
}

QString saveStatusText(const texts::AppLocalizations& l, SaveStatus status) {
  switch (status) {
    case SaveStatus::saving:
      return texts::saving(l);
    case SaveStatus::failed:
      return texts::saveFailed(l);
    case SaveStatus::saved:
      return texts::saved(l);
    // Leaves the switch for the return after it, so the function has a value on every path;
    // without a default label the compiler can warn about a newly added status.
    case SaveStatus::unsaved:
      break;
  }
  return texts::unsaved(l);
}

// Does nothing when the page sits under no router; the path is where to go when there is no page
// to pop.
void leavePresetPage(const QWidget* page) {
  if (shell::Router* router = shell::pageRouter(page)) router->popOrGo(QStringLiteral("/routing"));
}

// The returned layout belongs to the inner body, which widgetResizable fits to the viewport. With
// the horizontal bar off, a row whose minimum is wider than the tab cannot be scrolled into view.
// The tab must have no layout yet.
QVBoxLayout* scrollingTabColumn(QWidget* tab, int spacing) {
  auto* outer = new QVBoxLayout(tab);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(tab);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  outer->addWidget(scroll);
  auto* body = new QWidget(scroll);
  // Below the tab in the tree before anything reads the theme or the texts.
  scroll->setWidget(body);
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(20, 20, 20, 20);
  column->setSpacing(spacing);
  return column;
}

// ---- PageIcon ----

PageIcon::PageIcon(Kind kind, int size, QColor color, QWidget* parent)
    : QWidget(parent), kind_(kind), size_(size), color_(std::move(color)) {
  setFixedSize(size, size);
}

void PageIcon::setColor(QColor color) {
  color_ = std::move(color);
  update();
}

void PageIcon::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const double s = size_;
  // A tenth of the size, but at least 1.2 px so that small icons stay visible: 16 gives 1.6, 12
  // and below give 1.2. The round cap is what turns each drawPoint below into a dot of this width.
  const double w = std::max(1.2, s / 10.0);
  QPen pen(color_, w, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  // Shapes are given in fractions of the side, so they scale with size_: for a 16 px icon, at(0.5,
  // 0.25) is the point (8, 4).
  auto at = [s](double x, double y) { return QPointF(x * s, y * s); };
  switch (kind_) {
    case Kind::lock:
      p.drawRoundedRect(QRectF(at(0.2, 0.45), at(0.8, 0.9)), s * 0.08, s * 0.08);
      // Qt counts angles in sixteenths of a degree, counter-clockwise from three o'clock, so this
      // is the upper half of the ellipse. Its ends lie at y = 0.37, the middle of 0.12 and 0.62,
      // where the two lines down to the body begin.
      p.drawArc(QRectF(at(0.32, 0.12), at(0.68, 0.62)), 0, 180 * 16);
      p.drawLine(at(0.32, 0.37), at(0.32, 0.45));
      p.drawLine(at(0.68, 0.37), at(0.68, 0.45));
      break;
    case Kind::copy:
      p.drawRoundedRect(QRectF(at(0.35, 0.35), at(0.88, 0.88)), s * 0.08, s * 0.08);
      p.drawPolyline(QPolygonF({at(0.25, 0.65), at(0.12, 0.65), at(0.12, 0.12), at(0.65, 0.12), at(0.65, 0.25)}));
      break;
    case Kind::save:
      p.drawRoundedRect(QRectF(at(0.15, 0.15), at(0.85, 0.85)), s * 0.08, s * 0.08);
      p.drawRect(QRectF(at(0.32, 0.15), at(0.68, 0.38)));
      p.drawRect(QRectF(at(0.3, 0.58), at(0.7, 0.85)));
      break;
    case Kind::error:
    case Kind::checkCircle:
    case Kind::info:
      p.drawEllipse(QRectF(at(0.1, 0.1), at(0.9, 0.9)));
      if (kind_ == Kind::error) {
        p.drawLine(at(0.5, 0.28), at(0.5, 0.56));
        p.drawPoint(at(0.5, 0.72));
      } else if (kind_ == Kind::info) {
        p.drawLine(at(0.5, 0.44), at(0.5, 0.72));
        p.drawPoint(at(0.5, 0.3));
      } else {
        p.drawPolyline(QPolygonF({at(0.3, 0.52), at(0.45, 0.66), at(0.72, 0.36)}));
      }
      break;
    case Kind::dot:
      p.setPen(Qt::NoPen);
      p.setBrush(color_);
      // 6 px across whatever the icon size: in a 14 px icon it spans 4 to 10 both ways. The pen is
      // off, as its width would enlarge the dot.
      p.drawEllipse(QRectF(at(0.5, 0.5) - QPointF(3, 3), QSizeF(6, 6)));
      break;
    case Kind::warning: {
      QPainterPath tri;
      tri.moveTo(at(0.5, 0.1));
      tri.lineTo(at(0.92, 0.86));
      tri.lineTo(at(0.08, 0.86));
      tri.closeSubpath();
      p.drawPath(tri);
      p.drawLine(at(0.5, 0.38), at(0.5, 0.6));
      p.drawPoint(at(0.5, 0.74));
      break;
    }
    case Kind::rules:
      for (double y : {0.25, 0.5, 0.75}) {
        p.drawPoint(at(0.15, y));
        p.drawLine(at(0.32, y), at(0.88, y));
      }
      break;
    case Kind::dns:
      p.drawRoundedRect(QRectF(at(0.12, 0.15), at(0.88, 0.45)), s * 0.06, s * 0.06);
      p.drawRoundedRect(QRectF(at(0.12, 0.55), at(0.88, 0.85)), s * 0.06, s * 0.06);
      p.drawPoint(at(0.25, 0.3));
      p.drawPoint(at(0.25, 0.7));
      break;
    case Kind::link:
      p.drawRoundedRect(QRectF(at(0.08, 0.32), at(0.56, 0.68)), s * 0.18, s * 0.18);
      p.drawRoundedRect(QRectF(at(0.44, 0.32), at(0.92, 0.68)), s * 0.18, s * 0.18);
      break;
    case Kind::close:
      p.drawLine(at(0.25, 0.25), at(0.75, 0.75));
      p.drawLine(at(0.75, 0.25), at(0.25, 0.75));
      break;
    case Kind::plus:
      p.drawLine(at(0.5, 0.2), at(0.5, 0.8));
      p.drawLine(at(0.2, 0.5), at(0.8, 0.5));
      break;
    case Kind::arrow: {
      // Points to the reading direction's end.
      const bool rtl = layoutDirection() == Qt::RightToLeft;
      // Mirrors x only: right to left, the tip moves from 0.85 to 0.15, while the head stays
      // symmetric about y = 0.5.
      auto x = [rtl](double v) { return rtl ? 1.0 - v : v; };
      p.drawLine(at(x(0.15), 0.5), at(x(0.85), 0.5));
      p.drawPolyline(QPolygonF({at(x(0.6), 0.25), at(x(0.85), 0.5), at(x(0.6), 0.75)}));
      break;
    }
  }
}

// ---- PresetTitle ----

PresetTitle::PresetTitle(PresetEditorModel& model, QWidget* parent) : QWidget(parent), model_(&model) {
  setObjectName(QStringLiteral("preset-title"));
  auto* row = pphd::bareRow(this, 8);
  label_ = pphd::plainLabel({}, this);
  label_->setObjectName(QStringLiteral("preset-title-text"));
  QFont f = label_->font();
  f.setWeight(QFont::DemiBold);
  label_->setFont(f);
  // Ignored keeps the text's length out of the layout's width, so a long name cannot push the
  // header controls out; refresh() then shortens the text to the width the label was given.
  label_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  row->addWidget(label_, 1);
  // The lock is decided once, here; a later change of the model refreshes the name only.
  if (const auto origin = presetOriginOf(model)) {
    const auto& l = shell::localizedTexts(parent);
    lock_ = new PageIcon(PageIcon::Kind::lock, 16, shell::themeOf(parent).colors.textTertiary, this);
    lock_->setObjectName(QStringLiteral("preset-read-only"));
    lock_->setToolTip(pphd::plainTip(originHeadline(l, *origin) + QLatin1Char('\n') + originExplanation(l, *origin)));
    lock_->setToolTipDuration(pphd::kLockTooltipMs);
    row->addWidget(lock_);
  }
  row->addStretch(0);
  connect(&model, &PresetEditorModel::changed, this, [this] { refresh(); });
  refresh();
}

// 40 is 16 for the lock, 8 for the row's spacing and 16 left for the name, which alone makes up
// the other case. The small minimum lets the title shrink instead of widening the bar.
QSize PresetTitle::minimumSizeHint() const { return {lock_ ? 40 : 16, QWidget::minimumSizeHint().height()}; }

void PresetTitle::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  refresh();
}

// Starts from the model's full name each time, so a widened title gets its letters back. A label
// width of 0 sets the name unshortened; the tooltip and the accessible name hold it whole in
// either case.
void PresetTitle::refresh() {
  if (!model_) return;
  const QString name = QString::fromStdString(model_->name());
  const int room = std::max(0, label_->width());
  label_->setText(room > 0 ? label_->fontMetrics().elidedText(name, Qt::ElideRight, room) : name);
  label_->setToolTip(pphd::plainTip(name));
  label_->setAccessibleName(name);
}

// ---- WarningPill ----

WarningPill::WarningPill(const QString& text, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("warning-pill"));
  setAttribute(Qt::WA_StyledBackground);
  const shell::AppTheme& theme = shell::themeOf(parent);
  const QColor error = theme.colors.status.danger;
  setStyleSheet(QStringLiteral("#warning-pill { background: %1; border-radius: 9px; } QLabel { color: %2; }")
                    .arg(pphd::css(theme.colors.status.dangerSoft), pphd::css(error)));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(8, 3, 8, 3);
  row->setSpacing(6);
  row->addWidget(new PageIcon(PageIcon::Kind::warning, 12, error, this));
  text_ = pphd::plainLabel(text, this);
  QFont f = text_->font();
  f.setPixelSize(11);
  f.setWeight(QFont::DemiBold);
  text_->setFont(f);
  row->addWidget(text_);
  // Keeps the pill at the size its text needs, so the row does not stretch it.
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QString WarningPill::text() const { return text_->text(); }

// ---- PresetHeaderStatus ----

PresetHeaderStatus::PresetHeaderStatus(PresetEditorModel& model, bool showLabels, QWidget* parent)
    : QWidget(parent), model_(&model), showLabels_(showLabels) {
  setObjectName(QStringLiteral("preset-header-status"));
  pphd::bareRow(this, showLabels ? 10 : 4);
  // Each change of the model may change the badge, the status or both:
  // built anew once per turn.
  connect(&model, &PresetEditorModel::changed, this,
          [this] { shell::queueOncePerTurn(this, rebuildQueued_, [this] { rebuild(); }); });
  rebuild();
}

QString PresetHeaderStatus::statusText() const { return statusLabel_ ? statusLabel_->text() : QString(); }

void PresetHeaderStatus::rebuild() {
  rebuildQueued_ = false;
  if (!model_) return;
  auto* row = static_cast<QHBoxLayout*>(layout());
  // takeAt hands over the layout item but not its widget, so the item is deleted here and the
  // widget in a later turn of the event loop. The members are cleared afterwards because they
  // would point at widgets about to go, and statusText() tests statusLabel_.
  while (QLayoutItem* item = row->takeAt(0)) {
    if (item->widget()) item->widget()->deleteLater();
    delete item;
  }
  badge_ = nullptr;
  status_ = nullptr;
  statusLabel_ = nullptr;
  const auto& l = shell::localizedTexts(this);
  const shell::AppTheme& theme = shell::themeOf(this);
  if (const int invalid = model_->invalidRuleCount(); invalid > 0) {
    const QString text = texts::invalidCount(l, invalid);
    // Three invalid rules read as the full phrase with labels and as "3" without, where the
    // tooltip carries the phrase.
    badge_ = new WarningPill(showLabels_ ? text : QString::number(invalid), this);
    badge_->setObjectName(QStringLiteral("preset-invalid-badge"));
    if (!showLabels_) badge_->setToolTip(pphd::plainTip(text));
    row->addWidget(badge_);
  }
  const auto status = saveStatusOf(*model_);
  // With nothing to report, status_ and statusLabel_ stay null and the badge, if there is one,
  // stands alone.
  if (!status) return;
  QColor colour = theme.colors.textSecondary;
  PageIcon* mark = nullptr;
  QWidget* progress = nullptr;
  switch (*status) {
    case SaveStatus::saving: {
      auto* bar = new QProgressBar;
      // A range of 0 to 0 is Qt's busy display, which shows activity without a percentage.
      bar->setRange(0, 0);
      bar->setTextVisible(false);
      bar->setFixedSize(14, 14);
      progress = bar;
      break;
    }
    case SaveStatus::failed:
      colour = theme.colors.status.danger;
      mark = new PageIcon(PageIcon::Kind::error, 14, colour);
      break;
    case SaveStatus::saved:
      colour = theme.colors.accentPalette.accent;
      mark = new PageIcon(PageIcon::Kind::checkCircle, 14, colour);
      break;
    case SaveStatus::unsaved:
      colour = theme.colors.status.warning;
      mark = new PageIcon(PageIcon::Kind::dot, 14, colour);
      break;
  }
  // Each case above sets exactly one of mark and progress, so markWidget is not null; a new status
  // has to set one too. Both were made without a parent and get status_ as their owner below.
  QWidget* markWidget = mark ? static_cast<QWidget*>(mark) : progress;
  status_ = new QWidget(this);
  status_->setObjectName(QStringLiteral("preset-save-status"));
  auto* statusRow = pphd::bareRow(status_, *status == SaveStatus::saving ? 8 : 6);
  markWidget->setParent(status_);
  const QString text = saveStatusText(l, *status);
  const QString error = *status == SaveStatus::failed ? common::userErrorText(l, model_->lastSaveError()) : QString();
  if (showLabels_) {
    statusRow->addWidget(markWidget);
    statusLabel_ = pphd::plainLabel(text, status_);
    statusLabel_->setStyleSheet(QStringLiteral("color: %1;").arg(pphd::css(colour)));
    statusRow->addWidget(statusLabel_);
    if (*status == SaveStatus::failed) {
      status_->setToolTip(pphd::plainTip(error));
      status_->setToolTipDuration(pphd::kFailureTooltipMs);
    }
  } else {
    // Without labels the mark alone is visible, so the tooltip tells the status in any case; for a
    // failure it is the status, a line break and the error.
    status_->setFixedSize(28, 28);
    statusRow->addWidget(markWidget, 0, Qt::AlignCenter);
    status_->setToolTip(pphd::plainTip(error.isEmpty() ? text : text + QLatin1Char('\n') + error));
    if (*status == SaveStatus::failed) status_->setToolTipDuration(pphd::kFailureTooltipMs);
  }
  status_->setAccessibleName(text);
  row->addWidget(status_);
}

// ---- SavePresetButton ----

SavePresetButton::SavePresetButton(PresetEditorModel& model, PresetPageUiState* ui, bool showLabels, QWidget* parent)
    : QWidget(parent), model_(&model), ui_(ui), showLabels_(showLabels) {
  auto* row = pphd::bareRow(this);
  button_ = new QPushButton(this);
  button_->setObjectName(QStringLiteral("preset-save"));
  pphd::styleButton(button_, showLabels);
  row->addWidget(button_);
  connect(button_, &QPushButton::clicked, this, [this] { press(); });
  connect(&model, &PresetEditorModel::changed, this, [this] { refresh(); });
  // ruleEditing() lives in the UI state and not in the model, so this second signal is needed to
  // enable the button when an edit begins.
  if (ui != nullptr) connect(ui, &PresetPageUiState::changed, this, [this] { refresh(); });
  refresh();
}

// Enabled while no save is running and the model is dirty or a rule is being edited in place. The
// second case matters with a model that is not dirty yet: a disabled button could not be clicked
// to end the edit and store it. A null ui_ counts as no edit.
void SavePresetButton::refresh() {
  if (!model_) return;
  const auto& l = shell::localizedTexts(this);
  const QString label = model_->saving() ? texts::saving(l) : texts::saveAlt(l);
  const bool editing = ui_ && ui_->ruleEditing();
  button_->setEnabled(!model_->saving() && (model_->dirty() || editing));
  if (showLabels_) {
    button_->setText(QString::fromUtf8("\u2913 ") + label);
    button_->setToolTip({});
  } else {
    button_->setText(QString::fromUtf8("\u2913"));
    button_->setToolTip(pphd::plainTip(label));
  }
  button_->setAccessibleName(label);
}

void SavePresetButton::press() {
  if (!model_ || !button_->isEnabled()) return;
  // Looked up at the press and not kept; without a list model in the scope the press is dropped.
  auto* presets = shell::findModel<shell::PresetsListModel>(this);
  if (presets == nullptr) return;
  // Only a dirty model is stored; an in-place rule edit commits itself
  // when the field loses the focus to this button.
  savePresetAction(this, *presets, *model_);
}

// ---- DuplicatePresetButton ----

DuplicatePresetButton::DuplicatePresetButton(PresetEditorModel& model, bool showLabels, QWidget* parent)
    : QWidget(parent), model_(&model) {
  const auto& l = shell::localizedTexts(parent);
  // A preset with neither origin gets the starter pack wording as a fallback; press() makes the
  // same choice, so tooltip and dialog agree.
  const QString explanation = originExplanation(l, presetOriginOf(model).value_or(PresetOrigin::catalog));
  auto* row = pphd::bareRow(this);
  button_ = new QPushButton(this);
  button_->setObjectName(QStringLiteral("preset-duplicate"));
  pphd::styleButton(button_, showLabels);
  if (showLabels) {
    button_->setText(QString::fromUtf8("\u2750 ") + texts::duplicateToEdit(l));
    button_->setToolTip(pphd::plainTip(explanation));
  } else {
    button_->setText(QString::fromUtf8("\u2750"));
    // The glyph names no action by itself, so the tooltip leads with the words the labelled form
    // has on the button.
    button_->setToolTip(pphd::plainTip(texts::duplicateToEdit(l) + QLatin1Char('\n') + explanation));
  }
  button_->setToolTipDuration(pphd::kLockTooltipMs);
  button_->setAccessibleName(texts::duplicateToEdit(l));
  row->addWidget(button_);
  connect(button_, &QPushButton::clicked, this, [this] { press(); });
}

void DuplicatePresetButton::press() {
  if (!model_) return;
  auto* presets = shell::findModel<shell::PresetsListModel>(this);
  if (presets == nullptr) return;
  // The stored preset is copied; the dialog names it as the page shows it
  // and says why a copy is needed.
  const QString explanation = originExplanation(shell::localizedTexts(this),
                                                presetOriginOf(*model_).value_or(PresetOrigin::catalog));
  shell::duplicatePresetAction(this, *presets, model_->storedName(),
                               {.shownName = QString::fromStdString(model_->name()), .explanation = explanation});
}

}  // namespace vexo::app::routing
