#pragma once
// The cards at the top of the routing page and the pieces of its preset
// list: the routing switch card, the active preset card with its count
// chips, the count pair, the preset search field, the selection dot and
// the empty list. They hold no state of their own; the routing page owns
// the data and hands it in. Every text comes from the catalogue; preset
// names, descriptions and search texts are outside texts, shown plain.
#include <QAbstractButton>
#include <QColor>
#include <QFrame>
#include <QLineEdit>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>

class QCheckBox;
class QLabel;

namespace vexo::app::common {
class ClampedText;
}

namespace vexo::app::diagnostics::cards {

// "Routing rules", its switch, and the line that tells what applies.
class RoutingSwitchCard final : public QFrame {
  Q_OBJECT

 public:
  // `onChange`: the routing setting's action; `textsFrom`: where the
  // catalogue and theme are found when the card is built before it is placed.
  RoutingSwitchCard(std::function<void(bool)> onChange, QWidget* textsFrom, QWidget* parent = nullptr);
  void setState(bool routingEnabled, bool hasActivePreset);
  QCheckBox* toggle() const { return switch_; }
  QString subtitle() const;

 private:
  std::function<void(bool)> onChange_;
  QPointer<QWidget> textsFrom_;
  QCheckBox* switch_ = nullptr;
  QLabel* subtitle_ = nullptr;
};

// A number in bold and its label, both in the kind's colour; with a glow
// colour the number glows.
class CountChip final : public QWidget {
  Q_OBJECT

 public:
  CountChip(std::uint64_t count, const QString& label, const QColor& color, std::optional<QColor> glow = std::nullopt,
            QWidget* parent = nullptr);
  QString numberText() const;
  QString labelText() const;
  QColor color() const { return color_; }
  std::optional<QColor> glow() const { return glow_; }

 private:
  QLabel* number_ = nullptr;
  QLabel* label_ = nullptr;
  QColor color_;
  std::optional<QColor> glow_;
};

// A number in bold followed by its label.
class CountPair final : public QWidget {
  Q_OBJECT

 public:
  CountPair(std::uint64_t count, const QString& label, QWidget* parent = nullptr);
  QString numberText() const;
  QString labelText() const;

 private:
  QLabel* number_ = nullptr;
  QLabel* label_ = nullptr;
};

struct ActivePresetCardInput {
  QString name;
  QString description;  // may be empty
  std::uint64_t blockRules = 0;
  std::uint64_t directRules = 0;
  std::uint64_t proxyRules = 0;
};

// "ACTIVE PRESET" over the preset's name (at most 2 lines), its description
// when there is one (at most 4 lines), each cut with an ellipsis, and the
// block · direct · proxy chips; the proxy number glows.
class ActivePresetCard final : public QFrame {
  Q_OBJECT

 public:
  ActivePresetCard(const ActivePresetCardInput& input, QWidget* textsFrom, QWidget* parent = nullptr);
  QString presetName() const;
  QString presetDescription() const;
  // The shown (possibly cut) texts; the description's is empty without one.
  QString shownName() const;
  QString shownDescription() const;
  bool descriptionShown() const { return description_ != nullptr; }
  CountChip* blockChip() const { return block_; }
  CountChip* directChip() const { return direct_; }
  CountChip* proxyChip() const { return proxy_; }

 private:
  common::ClampedText* name_ = nullptr;
  common::ClampedText* description_ = nullptr;
  CountChip* block_ = nullptr;
  CountChip* direct_ = nullptr;
  CountChip* proxy_ = nullptr;
};

// The preset list's search: one line with a search mark and the hint
// "Search presets".
class PresetSearchField final : public QLineEdit {
  Q_OBJECT

 public:
  explicit PresetSearchField(QWidget* textsFrom, QWidget* parent = nullptr);
};

// An 18 px circle: selected, a 5 px accent ring on a faint accent fill;
// otherwise a 1.5 px outline. A tap runs its action.
class SelectionDot : public QAbstractButton {
  Q_OBJECT

 public:
  static constexpr int kSize = 18;
  static constexpr double kSelectedRing = 5;
  static constexpr double kOutline = 1.5;

  SelectionDot(bool selected, std::function<void()> onTap, QWidget* parent = nullptr);
  bool selected() const { return selected_; }
  QSize sizeHint() const override { return {kSize, kSize}; }
  // The colours it paints now: the ring (or outline) and the fill.
  QColor ringColor() const;
  QColor fillColor() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  bool selected_ = false;
  std::function<void()> onTap_;
};

// The empty preset list: a crossed-out search mark over "No presets match
// …" for a search text, else "No presets yet — …".
class PresetsEmptyView final : public QWidget {
  Q_OBJECT

 public:
  PresetsEmptyView(const QString& query, QWidget* textsFrom, QWidget* parent = nullptr);
  QString text() const;

 private:
  QLabel* label_ = nullptr;
};

}  // namespace vexo::app::diagnostics::cards
