#pragma once
// The live figures of a connected tunnel as tiles: uploaded, downloaded,
// open connections and the time since the last traffic, plus any tiles the
// caller appends. The grid picks its columns from the measured width and
// the widest caption, so a narrow pane goes from four columns to two to one.
//
//   auto* tiles = new StatTileGrid(zaviraStatsTiles(l, stats, clash, {}), languageCode, parent);

#include <QFrame>
#include <QString>

#include <cstddef>
#include <vector>

#include "app/bridge/types_tunnel.hpp"
#include "app/texts/app_localizations.hpp"
#include "app/tunnels/control/active_zavira_controller.hpp"

class QGridLayout;
class QLabel;

namespace vexo::app::tunnels::screens {

struct StatTileData {
  QString label;
  QString icon;  // a glyph drawn before the caption
  QString value;
  QString suffix;  // empty for none
  bool highlighted = false;
  bool operator==(const StatTileData&) const = default;
};

inline constexpr int kStatGridGap = 10;
inline constexpr int kStatGridFourFrom = 640;
// Icon, gaps and padding a tile needs beside its caption.
inline constexpr int kStatTileChrome = 55;

// Columns for `tiles` tiles in `width` pixels whose widest (upper-cased)
// caption measures `widestLabel`: 4 from 640 px, else 2, never more than
// tiles; fewer while the caption does not fit (4 or 3 → 2 → 1).
int statGridColumns(int width, std::size_t tiles, double widestLabel);

// The four tiles of a running tunnel, then `extra`. Connections are counted
// only for engine tunnels with a snapshot; "—" otherwise.
std::vector<StatTileData> zaviraStatsTiles(const texts::AppLocalizations& l, const bridge::ZaviraStats& stats,
                                           bool countConnections, std::vector<StatTileData> extra = {});

class StatTile : public QFrame {
  Q_OBJECT

 public:
  StatTile(StatTileData data, const QString& caption, QWidget* parent = nullptr);
  const StatTileData& data() const { return data_; }
  // New figures under the same caption and glyph: drawn in place.
  void setFigures(const StatTileData& data);
  // The caption as shown (upper case for the language) and value + suffix.
  QString captionText() const;
  QString figureText() const;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void fitFigure();
  void applyColors();

  StatTileData data_;
  QLabel* icon_ = nullptr;
  QLabel* caption_ = nullptr;
  QLabel* figure_ = nullptr;
  double figurePixelSize_ = 22;
};

class StatTileGrid : public QWidget {
  Q_OBJECT

 public:
  // Captions are upper-cased for `languageCode` (the catalogue's).
  StatTileGrid(std::vector<StatTileData> tiles, const QString& languageCode, QWidget* parent = nullptr);
  int columns() const { return columns_; }
  std::vector<StatTile*> tiles() const { return tiles_; }
  // Takes new figures for tiles of the same captions in the same order;
  // false (nothing changed) when the tiles themselves differ.
  bool updateFigures(const std::vector<StatTileData>& tiles);
  // The widest upper-cased caption in the caption style.
  double widestCaption() const;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void place(int columns);

  std::vector<StatTile*> tiles_;
  QGridLayout* grid_ = nullptr;
  int columns_ = 0;
};

// The figures of the controller's connected phase for one tunnel; follows
// the controller once per loop turn and rebuilds only when a text changed.
class ZaviraStatsTiles : public QWidget {
  Q_OBJECT

 public:
  ZaviraStatsTiles(const ActiveZaviraController& controller, bool countConnections, QWidget* parent = nullptr);
  StatTileGrid* grid() const { return grid_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void refresh();

  const ActiveZaviraController& controller_;
  bool countConnections_ = false;
  bool watching_ = false;
  bool refreshQueued_ = false;
  std::vector<StatTileData> shown_;
  StatTileGrid* grid_ = nullptr;
};

}  // namespace vexo::app::tunnels::screens
