#include "app/import/skipped_servers_dialog.hpp"

#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>
#include <any>

#include "app/shell/localized_texts.hpp"
#include "app/shell/router.hpp"
#include "app/shell/theme.hpp"
#include "app/texts/active_connection_texts.hpp"
#include "app/texts/core_errors_network_texts.hpp"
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

QString refusalReasonText(const texts::AppLocalizations& l, const SkippedServer& server) {
  const QString detail = QString::fromStdString(server.detail);
  const std::string& code = server.code;
  if (code == "parse") return texts::linkCouldNot(l);
  if (code == "unsupported_scheme") return texts::linksAreNotSupported(l, detail);
  if (code == "unsupported_type") return texts::typeIsNotSupported(l, detail);
  if (code == "unsupported_transport") return texts::transportIsNotSupported(l, detail);
  if (code == "httpupgrade_not_vless") return texts::hTTPUpgradeWorksOnly(l);
  if (code == "reality_not_vless") return texts::realityWorksOnly(l);
  if (code == "unsupported_cipher") return texts::cipherIsNotSupported(l, detail);
  if (code == "unsupported_plugin") return texts::pluginIsNotSupported(l, detail);
  if (code == "unsupported_version") return texts::isNotSupported(l, detail);
  if (code == "missing_field") return texts::theFieldIsMissing(l, detail);
  if (code == "bad_value") return texts::fieldValueCannot(l, detail);
  if (code == "balancer_member") return texts::serverBalancerCould(l, detail);
  if (code == "telegram_link") return texts::telegramProxyLink(l);
  if (code == "too_many_entries") return texts::moreServersReads(l);
  return texts::vexosEngineDoes(l);
}

SkippedServersDialog::SkippedServersDialog(const texts::AppLocalizations& l, const QString& name,
                                           const std::vector<SkippedServer>& skipped, QWidget* parent)
    : QWidget(parent) {
  using skipped_dialog_detail::plainLine;
  setObjectName(QStringLiteral("skipped-servers-dialog"));
  const QString muted = QStringLiteral("color: %1;").arg(shell::themeOf(this).colors.textSecondary.name());
  auto* layout = new QVBoxLayout(this);
  auto* title = new QLabel(texts::notLoaded(l, static_cast<std::int64_t>(skipped.size())), this);
  title->setObjectName(QStringLiteral("skipped-servers-title"));
  title->setTextFormat(Qt::PlainText);
  QFont font = title->font();
  font.setBold(true);
  font.setPointSizeF(font.pointSizeF() * 1.2);
  title->setFont(font);
  layout->addWidget(title);
  auto* subscription = plainLine(name, this);
  subscription->setObjectName(QStringLiteral("skipped-servers-name"));
  subscription->setStyleSheet(muted);
  layout->addWidget(subscription);
  auto* scroll = new QScrollArea(this);
  scroll->setObjectName(QStringLiteral("skipped-servers-list"));
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* list = new QWidget(scroll);
  auto* items = new QVBoxLayout(list);
  items->setContentsMargins(0, 0, 0, 0);
  int n = 0;
  for (const auto& s : skipped) {
    auto* server = plainLine(QString::fromStdString(s.name), list);
    server->setObjectName(QStringLiteral("skipped-server-%1").arg(n));
    items->addWidget(server);
    auto* reason = plainLine(refusalReasonText(l, s), list);
    reason->setObjectName(QStringLiteral("skipped-reason-%1").arg(n++));
    reason->setStyleSheet(muted);
    QFont small = reason->font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    reason->setFont(small);
    items->addWidget(reason);
  }
  items->addStretch(1);
  scroll->setWidget(list);
  // The list takes the dialog's ground in either theme.
  scroll->viewport()->setAutoFillBackground(false);
  list->setAutoFillBackground(false);
  scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
  layout->addWidget(scroll, 1);
  auto* close = new QPushButton(texts::close(l), this);
  close->setObjectName(QStringLiteral("skipped-servers-close"));
  close->setProperty("vexoKind", QStringLiteral("text"));
  layout->addWidget(close, 0, Qt::AlignRight);
  connect(close, &QPushButton::clicked, this, &SkippedServersDialog::closed);
}

bridge::Future<void> showSkippedServersDialog(QWidget* item, QString name, std::vector<SkippedServer> skipped) {
  shell::Router* router = tunnels::actionRouterOf(item);
  if (router == nullptr || item == nullptr) co_return;
  auto* content = new SkippedServersDialog(shell::localizedTexts(item), name, skipped);
  // As wide as the window allows, the list as tall as the rest leaves.
  const QSize view = router->view() != nullptr ? router->view()->size() : QSize(480, 640);
  content->setMinimumWidth(std::max(200, std::min(640, view.width() - 48)));
  content->setMaximumHeight(std::max(200, view.height() - 48));
  if (auto* list = content->findChild<QWidget*>(QStringLiteral("skipped-servers-list")))
    list->setMinimumHeight(std::min(160, std::max(80, view.height() / 4)));
  QObject::connect(content, &SkippedServersDialog::closed, content, [router] { router->pop(); });
  auto answering = router->showDialog(content);
  shell::uiLog(QStringLiteral("dialog shown: skipped servers %1").arg(skipped.size()));
  co_await answering;
  shell::uiLog(QStringLiteral("dialog closed: skipped servers"));
}

}  // namespace vexo::app::imports
