#pragma once
// "Add rules in bulk": many rules pasted at once (one a line, lists split at
// commas and semicolons, YAML items, or a Clash rule-provider "payload:"
// block), all with one chosen action. While typing it counts the lines the
// rule input accepts and refuses; after an add that refused lines it shows
// how many were added and the refused lines, selectable, so they can be
// copied and fixed.
//
// A router dialog entry: `openBulkRuleDialog` settles once it is closed.

#include <QStringList>
#include <QWidget>

#include <functional>
#include <map>

#include "app/bridge/future.hpp"
#include "app/routing/rule_list_parts.hpp"
#include "app/shell/router.hpp"

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QStackedLayout;

namespace vexo::app::routing {

class BulkRuleDialog final : public QWidget {
 public:
  // Adds the valid lines with the action, above the existing rules; answers
  // the refused lines in input order.
  using AddRules = std::function<QStringList(const QStringList& lines, RuleActionValue action)>;

  BulkRuleDialog(shell::Router& router, RuleActionValue start, AddRules add, QWidget* textsFrom);

  QPlainTextEdit* textField() const { return text_; }
  QPushButton* actionChoice(RuleActionValue action) const;
  QPushButton* addButton() const { return add_; }
  QPushButton* cancelButton() const { return cancel_; }
  QPushButton* closeButton() const { return close_; }
  RuleActionValue action() const { return action_; }
  // The pasted text's rule lines, and how many of them are valid.
  const QStringList& lines() const { return lines_; }
  int validCount() const { return valid_; }
  QString validText() const;
  // Empty while no line is refused.
  QString invalidText() const;
  bool showingResult() const;
  QString resultAddedText() const;
  QString resultRefusedTitle() const;
  QString resultRefusedLines() const;

 private:
  void setAction(RuleActionValue action);
  void recount();
  void addValid();
  void closeSelf();

  shell::Router& router_;
  // The texts of the page that opened it: the dialog is placed later.
  const texts::AppLocalizations& texts_;
  AddRules addRules_;
  RuleActionValue action_;
  QStringList lines_;
  int valid_ = 0;
  QStackedLayout* views_ = nullptr;
  QPlainTextEdit* text_ = nullptr;
  std::map<RuleActionValue, QPushButton*> choices_;
  QLabel* validBadge_ = nullptr;
  QLabel* invalidBadge_ = nullptr;
  QPushButton* add_ = nullptr;
  QPushButton* cancel_ = nullptr;
  QWidget* result_ = nullptr;
  QLabel* added_ = nullptr;
  QLabel* refusedTitle_ = nullptr;
  QPlainTextEdit* refused_ = nullptr;
  QPushButton* close_ = nullptr;
};

// Shows the dialog above every page of `router`; settles when it closes.
bridge::Future<void> openBulkRuleDialog(shell::Router& router, RuleActionValue start, BulkRuleDialog::AddRules add,
                                        QWidget* textsFrom);

}  // namespace vexo::app::routing
