/*
 * Turns a tunnel's statistics into a grid of captioned figures and keeps it current. A controller
 * change queues a refresh, which builds tile data from the connected phase and compares it with
 * what was last shown. If only figures differ, the existing tiles take them in place; otherwise
 * the grid is deleted and built anew. The grid recomputes its columns on resize, and each tile
 * shrinks its figure to the width it gets.
 */
#include "app/tunnels/screens/stat_tiles.hpp"

#include <algorithm>

#include <QBoxLayout>
#include <QGridLayout>
#include <QLabel>
#include <QLocale>
#include <QResizeEvent>

#include "app/common/figure_texts.hpp"
#include "app/common/text_styles.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/next_turn.hpp"
#include "app/shell/theme.hpp"
#include "app/texts/connections_texts.hpp"
#include "app/texts/reports_statistics_texts.hpp"
#include "app/texts/shell_texts.hpp"

namespace vexo::app::tunnels::screens {

namespace stat_tiles_detail {

// Plain text format keeps Qt from reading markup into a caption or glyph.
QLabel* tileLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  return label;
}

}  // namespace stat_tiles_detail

// Takes the gaps and the tile chrome off each column's share and steps down until the caption
// fits. With 700 px and 4 tiles a column leaves (700 - 30) / 4 - 55 = 112.5 px, so a 130 px
// caption drops to two columns, which leave 290 px. One column is accepted without a check, so a
// width of 0 ends there.
int statGridColumns(int width, std::size_t tiles, double widestLabel) {
  if (tiles == 0) return 0;
  int columns = width >= kStatGridFourFrom ? 4 : 2;
  columns = std::min<int>(columns, static_cast<int>(tiles));
  while (columns > 1) {
    const double allowance = static_cast<double>(width - (columns - 1) * kStatGridGap) / columns - kStatTileChrome;
    if (widestLabel <= allowance) break;
    columns = columns > 2 ? 2 : 1;
  }
  return columns;
}

std::vector<StatTileData> zaviraStatsTiles(const texts::AppLocalizations& l, const bridge::ZaviraStats& stats,
                                           bool countConnections, std::vector<StatTileData> extra) {
  std::vector<StatTileData> tiles;
  tiles.push_back({texts::uploaded(l), QStringLiteral("↑"), common::trafficSizeText(stats.tx_bytes), {}, false});
  tiles.push_back({texts::downloaded(l), QStringLiteral("↓"), common::trafficSizeText(stats.rx_bytes), {}, true});
  // Stays empty both when counting is off and when the statistics yield no count; either way the
  // tile shows a dash without a suffix.
  const std::optional<std::size_t> open = countConnections ? bridge::active_connection_count(stats) : std::nullopt;
  tiles.push_back({texts::connections(l), QStringLiteral("≡"), open ? QString::number(*open) : QStringLiteral("—"),
                   open ? u' ' + texts::active(l) : QString(), false});
  const auto& last = stats.last_active_secs;
  // The seconds are unsigned, so they are capped at INT64_MAX before the cast, which could
  // otherwise turn a huge value negative.
  tiles.push_back({texts::lastActive(l), QStringLiteral("ϟ"),
                   last ? common::shortAgeText(static_cast<std::int64_t>(std::min<std::uint64_t>(*last, INT64_MAX)))
                        : QStringLiteral("—"),
                   last ? u' ' + texts::agoSuffix(l) : QString(), false});
  for (StatTileData& tile : extra) tiles.push_back(std::move(tile));
  return tiles;
}

// ---- tile ----

StatTile::StatTile(StatTileData data, const QString& caption, QWidget* parent)
    : QFrame(parent), data_(std::move(data)) {
  namespace d = stat_tiles_detail;
  setObjectName(QStringLiteral("stat-tile"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(14, 12, 14, 12);
  column->setSpacing(10);
  auto* head = new QHBoxLayout;
  head->setSpacing(6);
  icon_ = d::tileLabel(data_.icon, this);
  caption_ = d::tileLabel(caption, this);
  caption_->setObjectName(QStringLiteral("stat-tile-caption"));
  caption_->setFont(common::monoCaptionStyle().font(caption_->font()));
  head->addWidget(icon_);
  head->addWidget(caption_, 1);
  column->addLayout(head);
  figure_ = new QLabel(this);
  figure_->setObjectName(QStringLiteral("stat-tile-value"));
  figure_->setTextFormat(Qt::RichText);
  column->addWidget(figure_);
  applyColors();
  fitFigure();
}

void StatTile::showEvent(QShowEvent* event) {
  QFrame::showEvent(event);
  // The theme is the root's, known once placed.
  applyColors();
}

// Rebuilds the figure's rich text as well as the style sheets, because the colours are written
// into its spans. That is why setFigures calls this to show a new value. The border rule names the
// tile's object name so that the child labels don't get a border too.
void StatTile::applyColors() {
  const shell::AppColors& colors = shell::themeOf(this).colors;
  setStyleSheet(QStringLiteral("#stat-tile { border: 1px solid %1; border-radius: 10px; }")
                    .arg(colors.line.name(QColor::HexArgb)));
  const QString muted = QStringLiteral("color: %1;").arg(colors.textSecondary.name(QColor::HexArgb));
  icon_->setStyleSheet(muted);
  caption_->setStyleSheet(muted);
  const QColor valueColor = data_.highlighted ? colors.accentPalette.accent : colors.textPrimary;
  // Figures are ours, the suffix a catalogue text; both escaped.
  figure_->setText(
      QStringLiteral("<span style=\"color:%1\">%2</span><span style=\"color:%3; font-size:12px\">%4</span>")
          .arg(valueColor.name(), data_.value.toHtmlEscaped(), colors.textSecondary.name(),
               data_.suffix.toHtmlEscaped()));
}

// Leaves the caption and glyph labels untouched, so the label and icon must match the old ones;
// the grid's updateFigures checks that first.
void StatTile::setFigures(const StatTileData& data) {
  if (data == data_) return;
  data_ = data;
  applyColors();
  fitFigure();
}

QString StatTile::captionText() const { return caption_->text(); }
// Unescaped text, used for measuring; the label itself holds markup.
QString StatTile::figureText() const { return data_.value + data_.suffix; }

void StatTile::resizeEvent(QResizeEvent* event) {
  QFrame::resizeEvent(event);
  fitFigure();
}

void StatTile::fitFigure() {
  // One line, scaled down rather than cut.
  QFont font = common::monoTextStyle(22, 600).font(figure_->font());
  // 28 is the left and right margin of 14 each. The floor of 1 covers a tile that has no real
  // width yet.
  const int room = std::max(1, contentsRect().width() - 28);
  const int wanted = QFontMetrics(font).horizontalAdvance(figureText());
  // Scales in proportion: text 200 px wide in 100 px of room gets 22 * 100 / 200 = 11 px. Below 8
  // px it stops shrinking, so very long text can still exceed the room.
  if (wanted > room && wanted > 0) font.setPixelSize(std::max(8, 22 * room / wanted));
  font.setLetterSpacing(QFont::AbsoluteSpacing, -0.44);
  figure_->setFont(font);
}

// ---- grid ----

StatTileGrid::StatTileGrid(std::vector<StatTileData> tiles, const QString& languageCode, QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("stat-tile-grid"));
  grid_ = new QGridLayout(this);
  grid_->setContentsMargins(0, 0, 0, 0);
  grid_->setSpacing(kStatGridGap);
  for (StatTileData& data : tiles) {
    // The caption must be made before data is moved into the tile on the next line.
    const QString caption = common::upperForLanguage(data.label, languageCode);
    tiles_.push_back(new StatTile(std::move(data), caption, this));
  }
  if (tiles_.empty()) setFixedHeight(0);
  // The width is not final before the first layout; resizeEvent corrects the column count later.
  place(statGridColumns(width(), tiles_.size(), widestCaption()));
}

// Measures the captions as shown, since upper case can be wider than the label. Without tiles the
// result is 0.
double StatTileGrid::widestCaption() const {
  double widest = 0;
  const common::TextStyle style = common::monoCaptionStyle();
  for (const StatTile* tile : tiles_)
    widest = std::max(widest, common::measureTextWidth(this, tile->captionText(), style));
  return widest;
}

bool StatTileGrid::updateFigures(const std::vector<StatTileData>& tiles) {
  if (tiles.size() != tiles_.size()) return false;
  // Checks every tile before changing the first, so a mismatch can't leave the grid half updated.
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    const StatTileData& now = tiles_[i]->data();
    if (tiles[i].label != now.label || tiles[i].icon != now.icon) return false;
  }
  for (std::size_t i = 0; i < tiles.size(); ++i) tiles_[i]->setFigures(tiles[i]);
  return true;
}

void StatTileGrid::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  const int columns = statGridColumns(event->size().width(), tiles_.size(), widestCaption());
  // Rearranges just when the count changes, so an ordinary resize doesn't rebuild the layout.
  if (columns != columns_) place(columns);
}

void StatTileGrid::place(int columns) {
  columns_ = columns;
  // Zero columns means no tiles; returning here also avoids dividing by zero below.
  if (columns <= 0) return;
  // Takes the tiles out of the layout only; they remain children of the grid and are added again
  // below.
  for (StatTile* tile : tiles_) grid_->removeWidget(tile);
  // Columns no longer used get stretch 0, or they would still claim width after going from four to
  // two.
  for (int c = 0; c < 4; ++c) grid_->setColumnStretch(c, c < columns ? 1 : 0);
  // Fills row by row: with two columns, tile 3 lands in row 1, column 1.
  for (std::size_t i = 0; i < tiles_.size(); ++i)
    grid_->addWidget(tiles_[i], static_cast<int>(i) / columns, static_cast<int>(i) % columns);
}

// ---- the running tunnel's tiles ----

ZaviraStatsTiles::ZaviraStatsTiles(const ActiveZaviraController& controller, bool countConnections, QWidget* parent)
    : QWidget(parent), controller_(controller), countConnections_(countConnections) {
  setObjectName(QStringLiteral("zavira-stats-tiles"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
}

void ZaviraStatsTiles::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // A widget can be shown many times; the flag keeps the signal connected once.
  if (!watching_) {
    watching_ = true;
    connect(&controller_, &ActiveZaviraController::changed, this, [this] {
      shell::queueOncePerTurn(this, refreshQueued_, [this] {
        // Cleared before refreshing, so that a change arriving during the refresh can queue
        // another.
        refreshQueued_ = false;
        refresh();
      });
    });
  }
  refresh();
}

void ZaviraStatsTiles::refresh() {
  const auto* connected = std::get_if<PhaseConnected>(&controller_.phase());
  const texts::AppLocalizations& l = shell::localizedTexts(this);
  std::vector<StatTileData> tiles;
  // Outside the connected phase, or before statistics arrive, the list stays empty and the grid
  // takes no height.
  if (connected != nullptr && connected->stats) tiles = zaviraStatsTiles(l, *connected->stats, countConnections_);
  // The grid test lets the first refresh through, where an empty list equals the still empty
  // shown_.
  if (tiles == shown_ && grid_ != nullptr) return;
  shown_ = tiles;
  // A tick changes figures only: a new grid would first be laid out at no
  // width, one column tall, and the page under it would jump every tick.
  if (grid_ != nullptr && grid_->updateFigures(shown_)) return;
  // Reached on the first build or when the tiles themselves differ, as when four give way to none.
  // Deleting the old grid also takes it out of the layout.
  delete grid_;
  grid_ = new StatTileGrid(std::move(tiles), texts::languageCode(QLocale(l.localeName())), this);
  layout()->addWidget(grid_);
  // A child created under a visible parent starts hidden, so it is shown explicitly.
  grid_->show();
}

}  // namespace vexo::app::tunnels::screens
