#pragma once
// The small display parts of a preset's rules tab: the look of each rule
// action, the action chip and its menu, the kind chip, the default action
// control, the filter bar with the bulk button, the header band they sit
// in, and the empty view of the list. Each part shows what it is given and
// reports choices through callbacks; none stores anything itself.

#include <QColor>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

#include "app/bridge/future.hpp"
#include "app/common/enums.hpp"
#include "app/routing/rule_input.hpp"
#include "app/shell/theme.hpp"
#include "app/texts/app_localizations.hpp"

class QLineEdit;
class QBoxLayout;

namespace vexo::app::routing {

using RuleActionValue = common::RuleActionUi;
using DefaultActionValue = common::PresetDefaultUi;

// Name, short name (compact chips), icon glyph and colour pair of an action.
struct RuleActionStyle {
  QString name;
  QString shortName;
  QString icon;
  QColor foreground;
  QColor background;
};
RuleActionStyle ruleActionStyle(const texts::AppLocalizations& l, const shell::AppColors& colors,
                                RuleActionValue action);
// The default action is drawn as the rule action of the same name.
RuleActionValue ruleActionOf(DefaultActionValue action);

// The kind chip's text and colour.
QString ruleKindText(const texts::AppLocalizations& l, RuleInputKind kind);
QColor ruleKindColor(const shell::AppColors& colors, RuleInputKind kind);

// One entry of an anchored menu: icon, label and the icon's colour.
struct MenuEntry {
  QString icon;
  QString label;
  QColor colour;
};
// The entries as a router dialog entry anchored under `from`, each 48 px
// high, at least `minWidth` and at most `maxWidth` wide; answers the index
// chosen, nothing when dismissed (or when `from` has no router).
bridge::Future<std::optional<int>> chooseMenuEntry(QWidget* from, QString objectName, std::vector<MenuEntry> entries,
                                                   int minWidth = 0, int maxWidth = QWIDGETSIZE_MAX);
// The menu of actions; answers the chosen action.
bridge::Future<std::optional<RuleActionValue>> chooseRuleAction(QWidget* from, std::vector<RuleActionValue> actions,
                                                                QString objectName);

// A pill in the action's colours; with a change callback it opens the menu
// of the three actions, without one it is not interactive.
class RuleActionChip final : public QPushButton {
 public:
  using OnChange = std::function<void(RuleActionValue)>;
  RuleActionChip(RuleActionValue action, bool compact, OnChange onChange, QWidget* parent = nullptr);

  void setAction(RuleActionValue action);
  void setCompact(bool compact);
  // A read-only preset keeps the chip but without menu.
  void setOnChange(OnChange onChange);
  RuleActionValue action() const { return action_; }
  bool interactive() const { return static_cast<bool>(onChange_); }

 private:
  void restyle();
  void openMenu();

  RuleActionValue action_;
  bool compact_;
  OnChange onChange_;
};

class RuleKindChip final : public QLabel {
 public:
  explicit RuleKindChip(RuleInputKind kind, QWidget* parent = nullptr);
  void setKind(RuleInputKind kind);
  RuleInputKind kind() const { return kind_; }

 private:
  RuleInputKind kind_;
};

// "Everything else: …" with the default action's icon; for an editable
// preset an arrow follows and a click opens the direct/proxy menu.
class DefaultActionControl final : public QPushButton {
 public:
  using OnChoose = std::function<void(DefaultActionValue)>;
  DefaultActionControl(DefaultActionValue value, OnChoose onChoose, QWidget* parent = nullptr);
  void setValue(DefaultActionValue value, OnChoose onChoose);
  DefaultActionValue value() const { return value_; }
  bool editable() const { return static_cast<bool>(onChoose_); }

 private:
  void restyle();
  void openMenu();

  DefaultActionValue value_;
  OnChoose onChoose_;
};

// The filter field ("rules-filter") and, for an editable preset, the bulk
// button ("rules-bulk-paste"). The field is the section's filter text.
class RuleFilterBar final : public QWidget {
 public:
  RuleFilterBar(bool compact, std::function<void()> onBulk, QWidget* parent = nullptr);
  QLineEdit* field() const { return field_; }
  QPushButton* bulkButton() const { return bulk_; }
  void setCompact(bool compact);
  void setOnBulk(std::function<void()> onBulk);

 private:
  void rebuildBulk();

  QLineEdit* field_ = nullptr;
  QFrame* box_ = nullptr;
  QPushButton* bulk_ = nullptr;
  QBoxLayout* line_ = nullptr;
  bool compact_;
  std::function<void()> onBulk_;
};

// The band above the list: the default action control and the filter bar,
// stacked when compact, else at the two ends of one row.
class RulesHeader final : public QFrame {
 public:
  RulesHeader(DefaultActionControl* defaultAction, RuleFilterBar* filterBar, bool compact, QWidget* parent = nullptr);
  void setCompact(bool compact);
  bool compact() const { return compact_; }

 private:
  void relayout();

  DefaultActionControl* defaultAction_;
  RuleFilterBar* filterBar_;
  bool compact_;
};

// What the list shows without rows: no rules yet, or nothing matching.
class RulesEmptyView final : public QWidget {
 public:
  explicit RulesEmptyView(const QString& filterText, QWidget* parent = nullptr);
  QString text() const;

 private:
  QLabel* text_ = nullptr;
};

}  // namespace vexo::app::routing
