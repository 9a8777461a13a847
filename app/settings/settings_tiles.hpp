#pragma once
// The rows and captions every settings group is made of: `SettingsTile`
// (icon, title, subtitle, trailing control, tap), `SettingsSwitchTile` (the
// same with a switch the whole row toggles), `SettingsSectionCaption` (a
// group's upper-cased mono caption) and `settingsCard` (tiles stacked in a
// bordered card with a 1-pixel divider between them).
#include <functional>
#include <optional>
#include <vector>

#include <QAbstractButton>
#include <QCheckBox>
#include <QLabel>
#include <QString>

namespace vexo::app::settings {

// `text` upper-cased for the UI language `languageCode`: deprecated codes
// read as their current ones, and Turkish and Azerbaijani give a dotted
// capital I for every "i".
QString localeUpperCase(const QString& text, const QString& languageCode);

// A group's caption: the text upper-cased for the catalogue's language
// above it, in the mono caption style and the muted colour. The catalogue
// and theme are read when the caption is first shown or polished.
class SettingsSectionCaption final : public QLabel {
  Q_OBJECT

 public:
  explicit SettingsSectionCaption(QString text, QWidget* parent = nullptr);
  // The caption's own text, before upper-casing.
  const QString& sourceText() const { return source_; }

 protected:
  bool event(QEvent* event) override;

 private:
  void restyle();
  QString source_;
};

class SettingsTile : public QAbstractButton {
  Q_OBJECT

 public:
  struct Inputs {
    QString icon;  // a glyph drawn in the muted colour
    QString title;
    std::optional<QString> subtitle;
    int subtitleLines = 0;  // 0: no limit; else cut with an ellipsis
    bool subtitleMono = false;
    QWidget* trailing = nullptr;  // taken
    std::function<void()> onTap;  // none: the tile is disabled
    bool enabled = true;
  };
  explicit SettingsTile(Inputs inputs, QWidget* parent = nullptr);

  QLabel* titleLabel() const { return title_; }
  QLabel* subtitleLabel() const { return subtitle_; }
  QString subtitleText() const { return subtitleText_; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void elideSubtitle();
  QLabel* title_ = nullptr;
  QLabel* subtitle_ = nullptr;
  QString subtitleText_;
  int subtitleLines_ = 0;
};

// The row toggles: a tap anywhere calls `onChanged` with the opposite of
// the shown value; the switch shows only what the owner sets. Without
// `onChanged` the row and its switch are disabled.
class SettingsSwitchTile final : public SettingsTile {
  Q_OBJECT

 public:
  SettingsSwitchTile(QString icon, QString title, std::optional<QString> subtitle, bool value,
                     std::function<void(bool)> onChanged, QWidget* parent = nullptr);
  bool value() const { return value_; }
  void setValue(bool value);
  QCheckBox* toggle() const { return toggle_; }

 private:
  bool value_;
  QCheckBox* toggle_;
};

// A card on the raised surface with the tiles stacked, a 1-pixel divider
// between each two. Takes the tiles.
QWidget* settingsCard(const std::vector<QWidget*>& tiles, QWidget* parent = nullptr);

// Tells the nearest scroll area above `content` that its height changed. A
// scroll area sizes its page only when the page is set or resized, so rows
// that appear later would otherwise be squeezed into the old height.
void relayoutScrollingAncestor(QWidget* content);

// A caption 8 above its content, in one box. Takes both.
QWidget* captionedGroup(SettingsSectionCaption* caption, QWidget* content, QWidget* parent = nullptr);

}  // namespace vexo::app::settings
