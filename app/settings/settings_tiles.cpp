/*
 * Builds the rows, captions and cards that settings pages are made of. A SettingsTile is a button
 * whose layout holds icon, texts and an optional trailing widget; SettingsSwitchTile puts a check
 * box in that last place and leaves its state to the owner. settingsCard stacks tiles with
 * dividers, and captionedGroup sets a caption above such content. Colours and language are looked
 * up through the parent chain, so widgets should be created under, or moved to, a root that
 * carries them. The builders reparent what they are given, which passes ownership to the new
 * parent.
 */
#include "app/settings/settings_tiles.hpp"

#include <utility>

#include <QCoreApplication>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QPainter>
#include <QScrollArea>
#include <QStyleOption>
#include <QVBoxLayout>

#include "app/common/figure_texts.hpp"
#include "app/common/text_styles.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/theme.hpp"
#include "app/shell/ui_language.hpp"

namespace vexo::app::settings {

namespace settings_tiles_detail {

// Written as #AARRGGBB, which Qt style sheets read, so a translucent theme colour keeps its alpha.
QString tileCss(const QColor& c) { return c.name(QColor::HexArgb); }

// The catalogue's language, or English for a widget outside the app root.
QString languageAbove(const QWidget* widget) {
  try {
    return shell::localizedTexts(widget).localeName();
  } catch (const shell::NoLocalizedTexts&) {
    return QStringLiteral("en");
  }
}

// Plain format keeps a text such as "<b>" literal. Mouse events pass through the label to the
// button underneath, so a tap on the text counts as a tap on the tile.
QLabel* plainLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  label->setAttribute(Qt::WA_TransparentForMouseEvents);
  return label;
}

constexpr int kTileHorizontal = 16;
constexpr int kTileVertical = 12;

}  // namespace settings_tiles_detail

namespace stx = settings_tiles_detail;  // short for the file

QString localeUpperCase(const QString& text, const QString& languageCode) {
  // Cuts the region or script off at either separator: "pt_BR" and "pt-BR" both become "pt".
  QString code = languageCode.section(QLatin1Char('_'), 0, 0).section(QLatin1Char('-'), 0, 0).toLower();
  return common::upperForLanguage(text, shell::canonicalLanguageCode(code));
}

// source_ keeps the text as given, because capitals cannot be turned back when the language
// changes. Styling without a parent falls back to English and is redone on show or reparenting.
SettingsSectionCaption::SettingsSectionCaption(QString text, QWidget* parent)
    : QLabel(parent), source_(std::move(text)) {
  setObjectName(QStringLiteral("settings-section-caption"));
  setTextFormat(Qt::PlainText);
  setWordWrap(true);
  restyle();
}

bool SettingsSectionCaption::event(QEvent* event) {
  // A palette change is a new theme on the root.
  if (event->type() == QEvent::Show || event->type() == QEvent::ParentChange || event->type() == QEvent::PaletteChange)
    restyle();
  return QLabel::event(event);
}

void SettingsSectionCaption::restyle() {
  setText(localeUpperCase(source_, stx::languageAbove(this)));
  const shell::AppTheme& theme = shell::themeOf(this);
  setFont(common::monoCaptionStyle().font(font()));
  // Only a changed sheet is set: setting one repolishes, which would come
  // back here as another palette change.
  const QString sheet =
      QStringLiteral("color: %1; background: transparent;").arg(stx::tileCss(theme.colors.textTertiary));
  if (styleSheet() != sheet) setStyleSheet(sheet);
}

SettingsTile::SettingsTile(Inputs inputs, QWidget* parent) : QAbstractButton(parent) {
  setObjectName(QStringLiteral("settings-tile"));
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
  const shell::AppTheme& theme = shell::themeOf(this);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(stx::kTileHorizontal, stx::kTileVertical, stx::kTileHorizontal, stx::kTileVertical);
  row->setSpacing(14);
  auto* icon = stx::plainLabel(inputs.icon, this);
  icon->setObjectName(QStringLiteral("settings-tile-icon"));
  icon->setFixedWidth(22);
  icon->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
  icon->setStyleSheet(QStringLiteral("color: %1;").arg(stx::tileCss(theme.colors.textSecondary)));
  row->addWidget(icon, 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  title_ = stx::plainLabel(inputs.title, this);
  title_->setObjectName(QStringLiteral("settings-tile-title"));
  title_->setWordWrap(true);
  QFont bold = title_->font();
  bold.setWeight(QFont::DemiBold);
  title_->setFont(bold);
  title_->setStyleSheet(QStringLiteral("color: %1;").arg(stx::tileCss(theme.colors.textPrimary)));
  texts->addWidget(title_);
  if (inputs.subtitle) {
    // The full text is kept beside the label, since elideSubtitle may replace what the label shows
    // and must measure the original again at the next width.
    subtitleText_ = *inputs.subtitle;
    subtitleLines_ = inputs.subtitleLines;
    subtitle_ = stx::plainLabel(subtitleText_, this);
    subtitle_->setObjectName(QStringLiteral("settings-tile-subtitle"));
    subtitle_->setWordWrap(true);
    if (inputs.subtitleMono) {
      subtitle_->setFont(common::monoTextStyle(12).font(subtitle_->font()));
      common::keepValueLeftToRight(subtitle_);
    }
    subtitle_->setStyleSheet(QStringLiteral("color: %1;").arg(stx::tileCss(theme.colors.textTertiary)));
    texts->addWidget(subtitle_);
  }
  row->addLayout(texts, 1);
  if (inputs.trailing) {
    // The tile takes over the trailing widget, which may arrive without a parent.
    inputs.trailing->setParent(this);
    row->addWidget(inputs.trailing, 0, Qt::AlignVCenter);
  }
  // A tile without an action is disabled even if the inputs asked for enabled. The test runs
  // before the move empties onTap.
  if (inputs.onTap) connect(this, &QAbstractButton::clicked, this, [tap = std::move(inputs.onTap)] { tap(); });
  else inputs.enabled = false;
  setEnabled(inputs.enabled);
  // Title and subtitle are separate labels, so the button itself carries both for assistive tools,
  // as "Title, Subtitle".
  setAccessibleName(inputs.subtitle ? inputs.title + QStringLiteral(", ") + *inputs.subtitle : inputs.title);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

// The texts wrap, so a narrower tile needs more height; the layout works it out, margins included.
int SettingsTile::heightForWidth(int width) const { return layout()->totalHeightForWidth(width); }

QSize SettingsTile::sizeHint() const { return layout()->totalSizeHint(); }

void SettingsTile::resizeEvent(QResizeEvent* event) {
  QAbstractButton::resizeEvent(event);
  // The layout has already given the label its new width when this event arrives, so the cut is
  // made for the right size.
  elideSubtitle();
}

void SettingsTile::elideSubtitle() {
  // A limit of zero or less means the subtitle may take as many lines as it needs.
  if (!subtitle_ || subtitleLines_ <= 0) return;
  // Cut to the line limit at the label's width: whole lines, the last one
  // ending in an ellipsis.
  const QFontMetrics metrics(subtitle_->font());
  const int width = std::max(1, subtitle_->width());
  const QRect all = metrics.boundingRect(QRect(0, 0, width, 100000), Qt::TextWordWrap, subtitleText_);
  // With a line spacing of 16 and a limit of 2, text up to 32 pixels high is shown whole. Setting
  // the full text here also restores it when the tile grows wider after a cut.
  if (all.height() <= metrics.lineSpacing() * subtitleLines_) {
    subtitle_->setText(subtitleText_);
    return;
  }
  QString cut = subtitleText_;
  // Drops one character at a time from the end until text plus ellipsis fits: "abcdef", then
  // "abcde…", then "abcd…". If not even the ellipsis fits, the label keeps its present text.
  while (!cut.isEmpty()) {
    cut.chop(1);
    const QString candidate = cut + QChar(0x2026);
    if (metrics.boundingRect(QRect(0, 0, width, 100000), Qt::TextWordWrap, candidate).height() <=
        metrics.lineSpacing() * subtitleLines_) {
      subtitle_->setText(candidate);
      return;
    }
  }
}

// The child widgets paint themselves; the button adds nothing but a hover tint, and none while
// disabled.
void SettingsTile::paintEvent(QPaintEvent*) {
  if (!underMouse() || !isEnabled()) return;
  QPainter painter(this);
  painter.fillRect(rect(), shell::themeOf(this).colors.overlaySubtle);
}

// The action reads value_ when tapped, not when built, so it asks for the opposite of the current
// state. It captures this before value_ is initialised, which works because the base constructor
// merely stores it. An empty onChanged gives an empty action and so a disabled tile.
SettingsSwitchTile::SettingsSwitchTile(QString icon, QString title, std::optional<QString> subtitle, bool value,
                                       std::function<void(bool)> onChanged, QWidget* parent)
    : SettingsTile(Inputs{.icon = std::move(icon),
                          .title = std::move(title),
                          .subtitle = std::move(subtitle),
                          .trailing = new QCheckBox,
                          .onTap = onChanged ? std::function<void()>([this, onChanged] { onChanged(!value_); })
                                             : std::function<void()>()},
                   parent),
      value_(value) {
  // The base constructor has made the check box a child of this tile, so the search finds it.
  toggle_ = findChild<QCheckBox*>();
  toggle_->setObjectName(QStringLiteral("settings-switch"));
  toggle_->setChecked(value_);
  toggle_->setEnabled(static_cast<bool>(onChanged));
  // The switch itself is one more place to tap the row; it shows only what
  // the owner sets.
  connect(toggle_, &QCheckBox::clicked, this, [this](bool) {
    // The box has flipped itself by now and is put back before the owner is asked. With value_
    // false, a click checks it, this unchecks it, and click() calls onChanged(true); it stays off
    // unless the owner calls setValue(true). Nothing is touched after click(), whose handler may
    // change or remove the row.
    toggle_->setChecked(value_);
    click();
  });
}

// Does not call onChanged: setChecked emits no clicked signal, so an owner can call this from its
// own handler without a loop.
void SettingsSwitchTile::setValue(bool value) {
  value_ = value;
  toggle_->setChecked(value);
}

void relayoutScrollingAncestor(QWidget* content) {
  // Starts at the parent and stops at the nearest scroll area. A null content, or one outside any
  // scroll area, does nothing.
  for (QWidget* up = content ? content->parentWidget() : nullptr; up; up = up->parentWidget()) {
    if (auto* area = qobject_cast<QScrollArea*>(up)) {
      // Posted: it runs after the page's own layout took the new rows.
      QCoreApplication::postEvent(area, new QEvent(QEvent::LayoutRequest));
      return;
    }
  }
}

QWidget* settingsCard(const std::vector<QWidget*>& tiles, QWidget* parent) {
  auto* card = new QFrame(parent);
  card->setObjectName(QStringLiteral("settings-card"));
  // Styled by kind: owners give the card their own key.
  card->setProperty("settingsCard", true);
  const shell::AppTheme& theme = shell::themeOf(parent);
  card->setStyleSheet(
      QStringLiteral("QFrame[settingsCard=\"true\"] { background: %1; border: 1px solid %2; border-radius: 10px; }"
                     "QFrame#settings-card-divider { background: %2; border: none; }")
          .arg(stx::tileCss(theme.colors.surfaceRaised), stx::tileCss(theme.colors.line)));
  auto* column = new QVBoxLayout(card);
  // One pixel on each side keeps the tiles from covering the card's border.
  column->setContentsMargins(1, 1, 1, 1);
  column->setSpacing(0);
  bool first = true;
  for (QWidget* tile : tiles) {
    // Null entries let a caller leave out a row. The divider depends on first, not on the index,
    // so {a, null, b} gives a, one divider, b.
    if (!tile) continue;
    if (!first) {
      auto* divider = new QFrame(card);
      divider->setObjectName(QStringLiteral("settings-card-divider"));
      divider->setFixedHeight(1);
      column->addWidget(divider);
    }
    first = false;
    tile->setParent(card);
    column->addWidget(tile);
  }
  return card;
}

QWidget* captionedGroup(SettingsSectionCaption* caption, QWidget* content, QWidget* parent) {
  auto* box = new QWidget(parent);
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  // Reparenting sends the caption a ParentChange event, so it takes on the language and theme
  // found above the box. Both caption and content must be non-null.
  caption->setParent(box);
  column->addWidget(caption);
  content->setParent(box);
  column->addWidget(content);
  return box;
}

}  // namespace vexo::app::settings
