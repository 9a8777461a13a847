#pragma once
// The controls of the preset page's top bar: the title with the read-only
// lock, the save status with the invalid-rules badge, the Save button, and
// the Duplicate button of a read-only preset. Each reads the page's
// PresetEditorModel (and the Save button its PresetPageUiState) and follows
// their changes in place; `showLabels` is the frame's choice between
// labelled and icon-only controls.

#include <QPointer>
#include <QString>
#include <QWidget>

#include <optional>

#include "app/routing/preset_editor_model.hpp"
#include "app/routing/preset_page_ui_state.hpp"
#include "app/texts/app_localizations.hpp"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace vexo::app::routing {

// Where a read-only preset comes from: a catalogue id without a
// subscription origin is the starter packs; a subscription origin wins.
enum class PresetOrigin { catalog, subscription };
std::optional<PresetOrigin> presetOriginOf(const PresetEditorModel& model);
QString originHeadline(const texts::AppLocalizations& l, PresetOrigin origin);
QString originExplanation(const texts::AppLocalizations& l, PresetOrigin origin);

// First match: a save runs, the last save failed, just saved, dirty.
enum class SaveStatus { saving, failed, saved, unsaved };
std::optional<SaveStatus> saveStatusOf(const PresetEditorModel& model);
QString saveStatusText(const texts::AppLocalizations& l, SaveStatus status);

// Back from the preset page: pops when something is below, else
// "/routing".
void leavePresetPage(const QWidget* page);

// A tab's scrolling content: a column with 20 px free on every side and
// `spacing` between its items, its widget already in the tab's tree.
QVBoxLayout* scrollingTabColumn(QWidget* tab, int spacing);

// A small painted mark of the page's icons (the theme has no icon font).
class PageIcon final : public QWidget {
  Q_OBJECT
 public:
  enum class Kind { lock, copy, save, error, checkCircle, dot, warning, rules, dns, info, link, close, plus, arrow };
  PageIcon(Kind kind, int size, QColor color, QWidget* parent = nullptr);
  Kind kind() const { return kind_; }
  void setColor(QColor color);
  QSize sizeHint() const override { return {size_, size_}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  Kind kind_;
  int size_;
  QColor color_;
};

// The model's name on one line, cut with an ellipsis, and the lock of a
// read-only preset whose tooltip names the origin.
class PresetTitle final : public QWidget {
  Q_OBJECT
 public:
  PresetTitle(PresetEditorModel& model, QWidget* parent);
  QLabel* label() const { return label_; }
  // None for an editable preset.
  PageIcon* lock() const { return lock_; }
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void refresh();
  QPointer<PresetEditorModel> model_;
  QLabel* label_ = nullptr;
  PageIcon* lock_ = nullptr;
};

// A fully rounded pill in the error colour: a warning mark and the text.
class WarningPill final : public QWidget {
  Q_OBJECT
 public:
  WarningPill(const QString& text, QWidget* parent);
  QString text() const;

 private:
  QLabel* text_ = nullptr;
};

// The badge (when rules are refused) and the save status.
class PresetHeaderStatus final : public QWidget {
  Q_OBJECT
 public:
  PresetHeaderStatus(PresetEditorModel& model, bool showLabels, QWidget* parent);
  // Null when not shown.
  WarningPill* badge() const { return badge_; }
  QWidget* status() const { return status_; }
  // The status's text with labels, else empty.
  QString statusText() const;

 private:
  void rebuild();
  QPointer<PresetEditorModel> model_;
  bool showLabels_;
  WarningPill* badge_ = nullptr;
  QWidget* status_ = nullptr;
  QLabel* statusLabel_ = nullptr;
  bool rebuildQueued_ = false;
};

// "preset-save": enabled when no save runs and the model is dirty or a
// rule is being edited in place; it saves only a dirty model.
class SavePresetButton final : public QWidget {
  Q_OBJECT
 public:
  SavePresetButton(PresetEditorModel& model, PresetPageUiState* ui, bool showLabels, QWidget* parent);
  QPushButton* button() const { return button_; }
  void press();

 private:
  void refresh();
  QPointer<PresetEditorModel> model_;
  QPointer<PresetPageUiState> ui_;
  bool showLabels_;
  QPushButton* button_ = nullptr;
};

// "preset-duplicate": starts the duplicate flow with the current name.
class DuplicatePresetButton final : public QWidget {
  Q_OBJECT
 public:
  DuplicatePresetButton(PresetEditorModel& model, bool showLabels, QWidget* parent);
  QPushButton* button() const { return button_; }
  void press();

 private:
  QPointer<PresetEditorModel> model_;
  QPushButton* button_ = nullptr;
};

}  // namespace vexo::app::routing
