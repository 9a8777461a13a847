/*
 * Builds the loaded preset page out of a top bar, a tab bar and a stack of three views, and keeps
 * its header in step with the model and the width. The constructor attaches its own provider scope
 * first, because the child widgets look their models up through it, and builds the header controls
 * last. After that, resizes and queued model changes both lead to updateHeader, which measures the
 * texts with headerFitsOnOneLine and replaces the controls only when the answer flips. Tab
 * position is the shared key: one index stands for the QTabBar tab, its TabLabel and its view.
 */
#include "app/routing/preset_page_frame.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QResizeEvent>
#include <QStackedWidget>
#include <QTabBar>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

#include "app/routing/preset_dns_tab.hpp"
#include "app/routing/preset_metadata_tab.hpp"
#include "app/routing/rule_list_section.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/next_turn.hpp"
#include "app/shell/place_log.hpp"
#include "app/shell/router.hpp"
#include "app/shell/shell_pages.hpp"
#include "app/shell/theme.hpp"
#include "app/texts/active_connection_texts.hpp"
#include "app/texts/connections_texts.hpp"
#include "app/texts/import_texts.hpp"
#include "app/texts/routing_presets_texts.hpp"
#include "app/texts/shell_texts.hpp"

namespace vexo::app::routing {

namespace preset_page_frame_detail {

// The title keeps at least this much of the bar (times the text scale).
constexpr double kTitleReserve = 160;
// Back control and the bar's own insets.
constexpr double kBackWidth = 56;
constexpr double kBarInsets = 32;

QString css(const QColor& c) { return c.name(QColor::HexArgb); }

// A theme style at the user's text scale, merged over the context's font.
common::TextStyle scaled(const shell::TextStyle& base, double scale, std::optional<double> size = std::nullopt,
                         std::optional<int> weight = std::nullopt) {
  common::TextStyle out;
  out.fontSize = size.value_or(base.size) * scale;
  out.weight = weight.value_or(base.weight);
  if (base.letterSpacing != 0) out.letterSpacing = base.letterSpacing;
  return out;
}

}  // namespace preset_page_frame_detail

namespace ppfd = preset_page_frame_detail;

double widestTextWidth(const QWidget* context, const QStringList& texts, const common::TextStyle& style) {
  double widest = 0;
  for (const QString& t : texts) widest = std::max(widest, common::measureTextWidth(context, t, style));
  return widest;
}

// Compares worst-case widths, not the current ones, so that a new save status alone does not flip
// the header between words and icons. With needed = 400 and text scale 1, the fixed parts 56 + 32
// + 12 leave room = width - 500, so labels appear from a width of 660; at scale 2 the title's
// share alone grows to 320.
bool headerFitsOnOneLine(const QWidget* context, const PresetEditorModel& model, double availableWidth) {
  const auto& l = shell::localizedTexts(context);
  const shell::AppTheme& theme = shell::themeOf(context);
  const double scale = common::textScaleOf(context);
  // The buttons' label style and their side padding (left plus right).
  const common::TextStyle button = ppfd::scaled(theme.text.labelLarge, scale);
  const double padding = 2.0 * theme.metrics.density.paddingHorizontal;
  double needed = 0;
  if (!model.readOnly()) {
    // A count of 0 is measured as 1, which reserves the badge's place before the first invalid
    // rule appears.
    const double w1 = widestTextWidth(context, {texts::invalidCount(l, std::max(model.invalidRuleCount(), 1))},
                                      ppfd::scaled(theme.text.bodySmall, scale, 11.0, 600));
    const double w2 = widestTextWidth(context,
                                      {texts::saving(l), texts::saveFailed(l), texts::saved(l), texts::unsaved(l)},
                                      ppfd::scaled(theme.text.bodySmall, scale));
    const double w3 = widestTextWidth(context, {texts::saveAlt(l), texts::saving(l)}, button);
    // 34 is the pill's own extent around its text: margins 8 + 8, icon 12 and gap 6. The 10 is the
    // labelled status row's spacing, 22 the 14 px mark with its widest gap of 8, and the 12 the
    // gap before the save button. Changes to those widgets must be repeated here.
    needed = w1 + 34 + 10 + 22 + w2 + 12 + (padding + 16 + 8 + w3);
  } else {
    const double w = widestTextWidth(context, {texts::duplicateToEdit(l)}, button);
    needed = padding + 16 + 8 + w + 16 + 16;
  }
  const double room = availableWidth - ppfd::kBackWidth - ppfd::kBarInsets - needed - 12;
  return room >= ppfd::kTitleReserve * scale;
}

// ---- TabLabel ----

TabLabel::TabLabel(PageIcon::Kind icon, QString title, std::optional<int> count, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("tab-label"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  icon_ = new PageIcon(icon, 14, palette().color(QPalette::WindowText), this);
  row->addWidget(icon_);
  row->addSpacing(8);
  title_ = new QLabel(title, this);
  title_->setTextFormat(Qt::PlainText);
  row->addWidget(title_);
  count_ = new QLabel(this);
  count_->setObjectName(QStringLiteral("tab-label-count"));
  count_->setTextFormat(Qt::PlainText);
  // The monospace face at the label's own size (13 without one).
  const double size = title_->font().pixelSize() > 0 ? title_->font().pixelSize() : 13.0;
  // pixelSize() is -1 for a font set in points, hence the fallback size; 96 dpi stands in when the
  // widget reports none.
  count_->setFont(common::monoTextStyle(size).font(title_->font(), logicalDpiY() > 0 ? logicalDpiY() : 96.0));
  row->addSpacing(6);
  row->addWidget(count_);
  // Lets clicks and hovers over the label go to the QTabBar beneath it, which does the switching
  // and holds the tab's tooltip.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setCount(count);
}

// A count of 0 is shown as "0"; only nullopt hides the number, as on the DNS and Metadata tabs.
void TabLabel::setCount(std::optional<int> count) {
  count_->setText(count ? QString::number(*count) : QString());
  count_->setVisible(count.has_value());
}

// The count takes 60 % of the given alpha, not a fixed 60 %: an opaque colour gives the alpha byte
// 99 in hex, a half-transparent one ends at 0.3.
void TabLabel::setColor(const QColor& color) {
  color_ = color;
  QColor faded = color;
  faded.setAlphaF(color.alphaF() * 0.6F);
  icon_->setColor(color);
  title_->setStyleSheet(QStringLiteral("color: %1;").arg(ppfd::css(color)));
  count_->setStyleSheet(QStringLiteral("color: %1;").arg(ppfd::css(faded)));
}

QString TabLabel::title() const { return title_->text(); }
// Asks isVisibleTo(this), since isVisible() would be false for any count while the page itself is
// not on screen.
QString TabLabel::countText() const { return count_->isVisibleTo(this) ? count_->text() : QString(); }

// ---- PresetPageFrame ----

PresetPageFrame::PresetPageFrame(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("preset-page-frame"));
  // The page-long state below the page's own models.
  scope_.set_parent(shell::scopeOf(parent));
  ui_ = std::make_shared<PresetPageUiState>();
  scope_.provide(ui_);
  shell::attachScope(this, &scope_);
  // May come back null; the frame then has no title, no header controls and no change handling,
  // and the count on the Rules tab reads 0.
  model_ = shell::findModel<PresetEditorModel>(this);
  const shell::AppTheme& theme = shell::themeOf(parent);
  const auto& l = shell::localizedTexts(parent);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  bar_ = new QWidget(this);
  bar_->setObjectName(QStringLiteral("preset-top-bar"));
  auto* barRow = new QHBoxLayout(bar_);
  barRow->setContentsMargins(8, 8, 0, 8);
  barRow->setSpacing(0);
  back_ = new QPushButton(QString::fromUtf8("\u2190"), bar_);
  back_->setObjectName(QStringLiteral("preset-back"));
  back_->setProperty("vexoKind", QStringLiteral("icon"));
  back_->setToolTip(texts::back(l));
  back_->setAccessibleName(texts::back(l));
  QFont arrow = back_->font();
  arrow.setPixelSize(18);
  back_->setFont(arrow);
  connect(back_, &QPushButton::clicked, this, [this] { goBack(); });
  barRow->addWidget(back_);
  (new shell::PlaceLog(QStringLiteral("preset page"), this))->add(QStringLiteral("Back"), back_);
  barRow->addSpacing(8);
  if (model_) {
    title_ = new PresetTitle(*model_, bar_);
    barRow->addWidget(title_, 1);
  } else {
    barRow->addStretch(1);
  }
  column->addWidget(bar_);

  // The tab bar in its surface box with the bottom line.
  auto* tabBox = new QWidget(this);
  tabBox->setObjectName(QStringLiteral("preset-tab-box"));
  tabBox->setAttribute(Qt::WA_StyledBackground);
  tabBox->setStyleSheet(QStringLiteral("#preset-tab-box { background: %1; border-bottom: 1px solid %2; }")
                            .arg(ppfd::css(theme.colors.surface), ppfd::css(theme.colors.line)));
  auto* tabRow = new QHBoxLayout(tabBox);
  tabRow->setContentsMargins(8, 0, 8, 0);
  tabs_ = new QTabBar(tabBox);
  tabs_->setObjectName(QStringLiteral("preset-tabs"));
  tabs_->setDrawBase(false);
  tabs_->setExpanding(false);
  const int ruleCount = model_ ? static_cast<int>(model_->ruleCount()) : 0;
  const struct {
    PageIcon::Kind icon;
    QString title;
    std::optional<int> count;
  } tabDefs[] = {{PageIcon::Kind::rules, texts::rulesAlt(l), ruleCount},
                 {PageIcon::Kind::dns, QStringLiteral("DNS"), std::nullopt},
                 {PageIcon::Kind::info, texts::metadata(l), std::nullopt}};
  for (const auto& def : tabDefs) {
    const int index = tabs_->addTab(QString());
    auto* label = new TabLabel(def.icon, def.title, def.count, tabs_);
    tabs_->setTabButton(index, QTabBar::LeftSide, label);
    tabs_->setTabToolTip(index, def.title);
    labels_.push_back(label);
  }
  tabRow->addWidget(tabs_);
  tabRow->addStretch(1);
  column->addWidget(tabBox);

  views_ = new QStackedWidget(this);
  views_->setObjectName(QStringLiteral("preset-tab-views"));
  // The rules section reads the page's models from the scope, as the
  // other tabs do.
  rulesTab_ = new RuleListSection(views_);
  views_->addWidget(rulesTab_);
  dnsTab_ = new PresetDnsTab(views_);
  views_->addWidget(dnsTab_);
  metadataTab_ = new PresetMetadataTab(views_);
  views_->addWidget(metadataTab_);
  column->addWidget(views_, 1);
  // The stack is switched by the tab's index as it is, so views must be added in the order of
  // tabDefs. Adding the first tab already made it current, before this connection existed, which
  // is why paintTabs() is called once by hand below.
  connect(tabs_, &QTabBar::currentChanged, this, [this](int index) {
    views_->setCurrentIndex(index);
    paintTabs();
  });
  paintTabs();

  if (model_)
    connect(model_.data(), &PresetEditorModel::changed, this,
            [this] { shell::queueOncePerTurn(this, modelQueued_, [this] { modelChanged(); }); });
  // Until now updateHeader has returned at once, so no resize could build controls in a half-made
  // page; the call below builds the first set.
  built_ = true;
  updateHeader(true);
}

// The sign is checked before the cast, as -1 would turn into a huge unsigned index; outside 0 to 2
// the answer is null.
TabLabel* PresetPageFrame::tabLabel(int index) const {
  return index >= 0 && static_cast<std::size_t>(index) < labels_.size() ? labels_[static_cast<std::size_t>(index)]
                                                                        : nullptr;
}

void PresetPageFrame::paintTabs() {
  const shell::AppTheme& theme = shell::themeOf(this);
  for (int i = 0; i < static_cast<int>(labels_.size()); ++i) {
    labels_[static_cast<std::size_t>(i)]->setColor(i == tabs_->currentIndex() ? theme.colors.accentPalette.accent
                                                                              : theme.colors.textSecondary);
  }
}

void PresetPageFrame::goBack() { leavePresetPage(this); }

void PresetPageFrame::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  updateHeader(false);
}

void PresetPageFrame::modelChanged() {
  // Reset before the early return, so that a queued run does not leave the flag set whichever way
  // it ends.
  modelQueued_ = false;
  if (!model_) return;
  if (!labels_.empty()) labels_.front()->setCount(static_cast<int>(model_->ruleCount()));
  tabs_->update();
  // The badge's text may have grown.
  updateHeader(false);
}

// Replaces the controls as a whole, because the status and the buttons are handed showLabels in
// their constructors. An unforced call that gets the same answer as before leaves them alone, so
// an ordinary resize costs a measurement and no new widgets.
void PresetPageFrame::updateHeader(bool force) {
  if (!built_ || !model_) return;
  const bool fits = headerFitsOnOneLine(this, *model_, width());
  if (!force && fits == showLabels_ && controls_ != nullptr) return;
  showLabels_ = fits;
  if (controls_ != nullptr) {
    bar_->layout()->removeWidget(controls_);
    // Deletion waits for the event loop, so a handler of one of the old buttons that is still
    // running is not left on a destroyed object.
    controls_->deleteLater();
  }
  controls_ = new QWidget(bar_);
  controls_->setObjectName(QStringLiteral("preset-header-controls"));
  auto* row = new QHBoxLayout(controls_);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  statusGap_ = showLabels_ ? 12 : 4;
  trailingGap_ = showLabels_ ? 12 : 8;
  if (!model_->readOnly()) {
    row->addWidget(new PresetHeaderStatus(*model_, showLabels_, controls_));
    row->addSpacing(statusGap_);
    row->addWidget(new SavePresetButton(*model_, ui_.get(), showLabels_, controls_));
  } else {
    row->addWidget(new DuplicatePresetButton(*model_, showLabels_, controls_));
  }
  row->addSpacing(trailingGap_);
  static_cast<QHBoxLayout*>(bar_->layout())->addWidget(controls_);
  // Shows the new controls at once when the frame is already on screen; on the constructor's call
  // the frame is still hidden, and they appear together with it.
  if (isVisible()) controls_->show();
}

}  // namespace vexo::app::routing
