#pragma once
// The small pieces the routing screens share: the converted preset's
// preview card with its action counts, the count pill, the direction
// arrow, the card that deletes a preset, and the section caption style.

#include <QColor>
#include <QFont>
#include <QString>
#include <QWidget>

#include <functional>
#include <string>

#include "app/bridge/types_presets.hpp"

class QLabel;
class QLineEdit;
class QPushButton;

namespace vexo::app::routing {

// The result of converting an engine YAML into a preset.
using ConvertedPresetPreview = bridge::Preset;

struct ActionCounts {
  int block = 0;
  int direct = 0;
  int proxy = 0;
  bool operator==(const ActionCounts&) const = default;
};
ActionCounts countRuleActions(const ConvertedPresetPreview& preview);

// Section captions: 10.5 px, weight 600, letter spacing 0.84.
QFont sectionLabelFont(const QFont& base);

// A capsule with a 6 px dot and "<count> <label>".
class ActionCountPill final : public QWidget {
  Q_OBJECT

 public:
  ActionCountPill(int count, QString label, QColor background, QColor foreground, QWidget* parent = nullptr);
  QString text() const { return text_; }
  QColor background() const { return background_; }
  void setColors(QColor background, QColor foreground);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString text_;
  QColor background_, foreground_;
};

// A right-pointing arrow of 14 px, mirrored right to left.
class DirectionArrow final : public QWidget {
  Q_OBJECT

 public:
  explicit DirectionArrow(QColor color, QWidget* parent = nullptr);
  QSize sizeHint() const override { return {14, 14}; }
  // Whether it points left now (the widget's layout direction).
  bool pointsLeft() const { return layoutDirection() == Qt::RightToLeft; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor color_;
};

// The card of a converted preset: name field, counts, default action and
// the install button (busy: "Installing…", disabled).
class ConvertedPresetCard final : public QWidget {
  Q_OBJECT

 public:
  ConvertedPresetCard(const ConvertedPresetPreview& preview, QLineEdit* nameField, bool busy,
                      std::function<void()> install, QWidget* textsFrom, QWidget* parent = nullptr);
  QPushButton* installButton() const { return install_; }
  std::vector<ActionCountPill*> pills() const { return pills_; }
  QLabel* defaultActionLabel() const { return defaultAction_; }

 protected:
  // A theme put on the tree later brings its action colours.
  void changeEvent(QEvent* event) override;

 private:
  void applyActionColors(const QWidget* themeFrom);

  QPushButton* install_ = nullptr;
  QLabel* defaultAction_ = nullptr;
  std::vector<ActionCountPill*> pills_;
};

// The preset editor's delete card; its button runs `onDelete` (the
// confirmation and the deletion are the preset actions').
class DeletePresetCard final : public QWidget {
  Q_OBJECT

 public:
  DeletePresetCard(std::string presetName, std::function<void()> onDelete, QWidget* textsFrom,
                   QWidget* parent = nullptr);
  QPushButton* deleteButton() const { return delete_; }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void applyBorder(const QWidget* themeFrom);
  QPushButton* delete_ = nullptr;
};

}  // namespace vexo::app::routing
