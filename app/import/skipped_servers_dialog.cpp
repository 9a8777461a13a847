#include "app/import/skipped_servers_dialog.hpp"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <any>

#include "app/shell/localized_texts.hpp"
#include "app/shell/router.hpp"
#include "app/shell/ui_log.hpp"
#include "app/texts/connections_texts.hpp"
#include "app/tunnels/control/action_dialogs.hpp"

namespace vexo::app::imports {

namespace skipped_dialog_detail {

QLabel* plainLine(const QString& text, QWidget* parent) {
  auto* label = new QLabel(parent);
  // Provider names and details are outside texts.
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setText(text);
  return label;
}

}  // namespace skipped_dialog_detail

SkippedServersDialog::SkippedServersDialog(const texts::AppLocalizations& l, const QString& name,
                                           const std::vector<SkippedServer>& skipped, QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("skipped-servers-dialog"));
  auto* layout = new QVBoxLayout(this);
  auto* title = skipped_dialog_detail::plainLine(name, this);
  QFont font = title->font();
  font.setBold(true);
  title->setFont(font);
  layout->addWidget(title);
  for (const auto& s : skipped) {
    QString line = QString::fromStdString(s.name);
    const std::string& why = s.detail.empty() ? s.code : s.detail;
    if (!why.empty()) line += QStringLiteral(" — ") + QString::fromStdString(why);
    layout->addWidget(skipped_dialog_detail::plainLine(line, this));
  }
  auto* close = new QPushButton(texts::close(l), this);
  close->setObjectName(QStringLiteral("skipped-servers-close"));
  layout->addWidget(close, 0, Qt::AlignRight);
  connect(close, &QPushButton::clicked, this, &SkippedServersDialog::closed);
}

bridge::Future<void> showSkippedServersDialog(QWidget* item, QString name, std::vector<SkippedServer> skipped) {
  shell::Router* router = tunnels::actionRouterOf(item);
  if (router == nullptr || item == nullptr) co_return;
  auto* content = new SkippedServersDialog(shell::localizedTexts(item), name, skipped);
  QObject::connect(content, &SkippedServersDialog::closed, content, [router] { router->pop(); });
  auto answering = router->showDialog(content);
  shell::uiLog(QStringLiteral("dialog shown: skipped servers %1").arg(skipped.size()));
  co_await answering;
}

}  // namespace vexo::app::imports
