#pragma once
// The rules tab of the preset page: the ordered rules of the page's
// PresetEditorModel with the controls above them (the header with the
// default action, filter and bulk button, the address check and, for an
// editable preset, the add row) and one RuleRowView per rule shown.
//
// The section finds the page's models in the provider scope (the editor
// model is needed; the list preview, the route check and the page's UI state
// may be absent) when it is first shown or when `bind()` is called. Every
// change goes to the editor model at once; storing is the page's save.
//
// Rows are kept by the rule's local id, so a row being edited keeps its
// field across the model's changes. Compact below 600 px of width (side
// margins 14, else 28). The controls stay pinned above the list while at
// least 160 px are left for it, else they scroll away with it.

#include <QFrame>
#include <QLabel>
#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/routing/preset_editor_model.hpp"
#include "app/routing/rule_list_parts.hpp"
#include "app/shell/rule_fields.hpp"
#include "app/shell/rule_highlight.hpp"
#include "app/shell/rule_list_scroller.hpp"

class QLineEdit;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace vexo::app::shell {
class PinnedControlsLayout;
}

namespace vexo::app::routing {

class PresetPageUiState;
class RouteCheckField;
class RouteCheckModel;
class RuleListPreviewModel;
class RuleRowHighlight;
struct ListPreviewState;

// The status line's text and colour for a list's preview state.
struct ListStatusLook {
  QString text;
  QColor colour;
};
ListStatusLook listStatusLook(const texts::AppLocalizations& l, const shell::AppColors& colors,
                              const ListPreviewState& state);

// Under a list rule ("list-status"): the preview state of its URL. The first
// line shown for a URL the model does not know starts its preview; later
// ones follow its progress. Nothing (zero size) without a model or when the
// model cannot preview.
class ListStatusLine final : public QLabel {
 public:
  ListStatusLine(RuleListPreviewModel* model, std::string url, QWidget* parent = nullptr);
  void setUrl(std::string url);
  const std::string& url() const { return url_; }

 private:
  void refresh();

  QPointer<RuleListPreviewModel> model_;
  std::string url_;
};

// The add row: the field ("rules-add-field") with the problem under it, the
// action chip ("rules-add-action") and the add button ("rules-add"). Enter
// adds without taking the focus from the field.
class RuleAddRow final : public QWidget {
 public:
  using OnAdd = std::function<void(const std::string& text, RuleAction action)>;
  RuleAddRow(bool compact, RuleAction action, std::function<void(RuleAction)> onActionChanged, OnAdd onAdd,
             QWidget* parent = nullptr);

  void setCompact(bool compact);
  void setAction(RuleAction action);
  QLineEdit* field() const { return field_; }
  RuleActionChip* actionChip() const { return chip_; }
  QPushButton* addButton() const { return add_; }
  // The problem's text under the field; empty when none is shown.
  QString problemText() const;

 private:
  void submit();
  void restyleAdd();

  bool compact_;
  OnAdd onAdd_;
  QLineEdit* field_ = nullptr;
  QLabel* problem_ = nullptr;
  RuleActionChip* chip_ = nullptr;
  QPushButton* add_ = nullptr;
};

// One rule: kind chip, text (or the edit field) with the list status,
// warning, action chip, menu and drag handle.
class RuleRowView final : public QFrame {
 public:
  struct Inputs {
    RuleItem rule;
    int index = 0;
    bool readOnly = false;
    bool compact = false;
    bool reorderEnabled = false;
    bool editing = false;
  };
  struct Callbacks {
    std::function<void(int localId)> startEdit;
    std::function<void(int localId, const std::string& text)> commit;
    std::function<void(int localId)> remove;
    std::function<void(int localId, RuleAction action)> setAction;
    // The handle was pressed, moved or released (global position).
    std::function<void(int localId, QPoint global)> dragStart, dragMove, dragEnd;
  };

  RuleRowView(Inputs inputs, Callbacks callbacks, RuleListPreviewModel* preview, shell::FrameScheduler afterFrame,
              QWidget* parent = nullptr);

  void update(const Inputs& inputs);
  const Inputs& inputs() const { return inputs_; }
  int localId() const { return inputs_.rule.localId; }

  shell::RuleInlineEditor* editField() const { return edit_; }
  QLabel* textLabel() const { return text_; }
  QLabel* warning() const { return warning_; }
  RuleActionChip* actionChip() const { return chip_; }
  RuleKindChip* kindChip() const { return kind_; }
  QPushButton* menuButton() const { return menu_; }
  QWidget* dragHandle() const { return handle_; }
  ListStatusLine* statusLine() const { return status_; }
  // The parse of the text shown (the field's while editing).
  RuleInputCheck check() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  void commitOnce(const QString& text);
  void relayout();
  void refresh();
  void openMenu();

  Inputs inputs_;
  Callbacks callbacks_;
  QPointer<RuleListPreviewModel> preview_;
  shell::FrameScheduler afterFrame_;
  bool committed_ = false;
  bool hovered_ = false;
  bool laidOutCompact_ = false;
  RuleKindChip* kind_ = nullptr;
  QLabel* text_ = nullptr;
  shell::RuleInlineEditor* edit_ = nullptr;
  QLabel* warning_ = nullptr;
  ListStatusLine* status_ = nullptr;
  RuleActionChip* chip_ = nullptr;
  QPushButton* menu_ = nullptr;
  QLabel* handle_ = nullptr;
};

class RuleListSection final : public QWidget, public shell::RuleListSurface {
 public:
  static constexpr int kCompactBelow = 600;
  static constexpr int kCompactMargin = 14;
  static constexpr int kWideMargin = 28;
  static constexpr int kListRoom = 160;
  static constexpr int kRowGap = 6;

  struct Options {
    shell::FrameScheduler afterFrame = shell::defaultFrameScheduler();
    shell::ScrollMotion motion = {};
  };

  explicit RuleListSection(QWidget* parent = nullptr);
  RuleListSection(QWidget* parent, Options options);
  ~RuleListSection() override;

  // Finds the models above; true once the editor model was found.
  bool bind();
  bool bound() const { return editor_ != nullptr; }

  bool compact() const { return compact_; }
  int sideMargin() const { return compact_ ? kCompactMargin : kWideMargin; }
  bool pinned() const { return pinned_; }
  std::optional<int> editingRuleId() const { return editingRuleId_; }
  RuleAction effectiveNewRuleAction() const;
  const QString& filterText() const { return filterText_; }

  QLineEdit* filterField() const;
  RulesHeader* header() const { return header_; }
  RuleFilterBar* filterBar() const { return filterBar_; }
  DefaultActionControl* defaultActionControl() const { return defaultAction_; }
  RuleAddRow* addRow() const { return addRow_; }
  RouteCheckField* checkField() const { return checkField_; }
  QScrollArea* scrollArea() const { return scroll_; }
  QLabel* reorderHint() const { return hint_; }
  RulesEmptyView* emptyView() const { return empty_; }
  RuleRowView* rowFor(int localId) const;
  RuleRowHighlight* highlightFor(int localId) const;
  // The local ids of the rows shown, in order.
  std::vector<int> shownRuleIds() const;

  // The section's operations, as the rows and the add row call them.
  void add(const std::string& text, RuleAction action);
  void startEdit(int localId);
  void commit(int localId, const std::string& text);
  void remove(int localId);
  void setAction(int localId, RuleAction action);
  void reorder(int from, int to);
  void openBulk();

 protected:
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // The match scroller's view of the list.
  bool shown() const override;
  std::optional<int> filteredIndexOf(const QString& ruleId) const override;
  void clearFilter() override;
  int count() const override;
  QScrollBar* scrollBar() const override;
  int headerEnd() const override;
  int viewportHeight() const override;

  void buildControls();
  void rebuild();
  void setEditing(std::optional<int> localId);
  void listPreview(const std::vector<std::string>& texts);
  void routeCheckChanged();
  void checkPinned(bool remeasured);
  void applyPinned(bool pinned, bool remeasured);
  bool focusInControls() const;
  void dragMove(int localId, QPoint global);
  void dragEnd(int localId, QPoint global);
  int dropIndexAt(QPoint global) const;

  Options options_;
  QPointer<PresetEditorModel> editor_;
  QPointer<RuleListPreviewModel> preview_;
  QPointer<RouteCheckModel> check_;
  QPointer<PresetPageUiState> ui_;
  QMetaObject::Connection editorConnection_;

  QString filterText_;
  bool compact_ = false;
  bool pinned_ = true;
  int controlsHeight_ = 0;
  int lastMaxHeight_ = -1;  // none yet: counts as infinite
  int savedOffset_ = 0;
  std::optional<int> editingRuleId_;
  std::optional<RuleAction> newRuleAction_;
  int seenReveal_ = 0;
  std::optional<int> dragging_;

  shell::PinnedControlsLayout* layout_ = nullptr;
  QWidget* controls_ = nullptr;
  QVBoxLayout* controlsColumn_ = nullptr;
  RulesHeader* header_ = nullptr;
  DefaultActionControl* defaultAction_ = nullptr;
  RuleFilterBar* filterBar_ = nullptr;
  RouteCheckField* checkField_ = nullptr;
  RuleAddRow* addRow_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  QWidget* content_ = nullptr;
  QVBoxLayout* contentColumn_ = nullptr;
  QLabel* hint_ = nullptr;
  QWidget* rowsBox_ = nullptr;
  QVBoxLayout* rows_ = nullptr;
  RulesEmptyView* empty_ = nullptr;
  std::map<int, RuleRowHighlight*> rowWidgets_;
  std::unique_ptr<shell::RuleSelectionModel> selection_;
  std::unique_ptr<shell::RuleListScroller> scroller_;
};

}  // namespace vexo::app::routing
