#pragma once
// Test support: the text of the snack bar a messenger shows ("" for none).

#include <QLabel>
#include <QString>
#include <QWidget>

#include "app/shell/snack_bar.hpp"

namespace vexo::app::shell {

inline QString shownSnackText(const ScaffoldMessenger& messenger) {
  QWidget* bar = messenger.currentWidget();
  if (!bar) return {};
  QString text;
  for (QLabel* label : bar->findChildren<QLabel*>()) text += label->text();
  return text;
}

}  // namespace vexo::app::shell
