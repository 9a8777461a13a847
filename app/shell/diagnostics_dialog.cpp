/*
 * Lays out the dialog around the connection pool switch and opens it, either for a given folder or
 * for the one found from the core's panic log. In the second case a coroutine reads the log's path
 * from the provider tree, derives the folder, shows the dialog on the page's router and finishes
 * when it closes. Each step that yields nothing ends it early with false.
 */
#include "app/shell/diagnostics_dialog.hpp"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <QPointer>

#include <algorithm>
#include <filesystem>
#include <utility>

#include "app/shell/connection_pool_switch.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/dialog_kit.hpp"
#include "app/shell/provider_scope.hpp"
#include "app/shell/router.hpp"
#include "app/shell/shell_pages.hpp"
#include "app/texts/connections_texts.hpp"

namespace vexo::app::shell {

DiagnosticsDialog::DiagnosticsDialog(Router& router, QString folder, QWidget* textsFrom) {
  const auto& l = localizedTexts(textsFrom);
  setObjectName(QStringLiteral("diagnostics-dialog"));
  QVBoxLayout* column = dialogColumn(this);
  auto* title = new QLabel(texts::diagnostics(l), this);
  title->setObjectName(QStringLiteral("diagnostics-title"));
  setDialogTitleFont(title);
  column->addWidget(title);
  column->addSpacing(16);
  switch_ = new ConnectionPoolSwitch(std::move(folder), textsFrom, this);
  // The note wraps: the dialog's height follows its width.
  QSizePolicy policy = switch_->sizePolicy();
  policy.setHeightForWidth(true);
  switch_->setSizePolicy(policy);
  column->addWidget(switch_);
  column->addSpacing(20);
  close_ = dialogTextButton(texts::close(l), QStringLiteral("diagnostics-close"), this);
  column->addLayout(dialogButtonRow({close_}));
  // The click keeps a reference to the router, so the router has to outlive the dialog.
  connect(close_, &QPushButton::clicked, this, [this, &router] { popDialogIfOnTop(router, this); });
}

QSize DiagnosticsDialog::sizeHint() const {
  // At most kWidth, narrower in a narrow window, as tall as the wrapped note needs.
  int width = kWidth;
  // 80 px stay free in the parent, but the width never falls below 240: a parent of 1000 gives
  // 460, one of 500 gives 420, one of 300 gives 240.
  if (parentWidget() && parentWidget()->width() > 0)
    width = std::min(width, std::max(parentWidget()->width() - 80, 240));
  const int content = layout()->hasHeightForWidth() ? layout()->heightForWidth(width) : QWidget::sizeHint().height();
  // A line to spare: the switch's own label row measures short by one.
  return QSize(width, content + fontMetrics().lineSpacing());
}

void DiagnosticsDialog::paintEvent(QPaintEvent*) { paintDialogPanel(this); }

bridge::Future<std::any> openDiagnosticsDialog(Router& router, const QString& folder, QWidget* textsFrom) {
  return router.showDialog(new DiagnosticsDialog(router, folder, textsFrom));
}

QString connectionPoolMarkerFolder(const QString& panicLogPath) {
  if (panicLogPath.isEmpty()) return {};
  const std::filesystem::path log(panicLogPath.toStdString());
  // The first step drops the file name, the second the log's own folder:
  // /data/vexo/engine/logs/panic.log gives /data/vexo/engine.
  return QString::fromStdString(log.parent_path().parent_path().string());
}

bridge::Future<bool> openDiagnosticsDialogFrom(QWidget* from) {
  // read() is outside code and the widget could go while it runs, so it is watched and checked
  // again before its router is looked up.
  QPointer<QWidget> shown(from);
  const ProviderScope* scope = from ? scopeOf(from) : nullptr;
  // Sharing the source keeps it alive for the whole coroutine, whatever happens to the scope.
  std::shared_ptr<PanicLogPathSource> source = scope ? scope->share<PanicLogPathSource>() : nullptr;
  if (!source || !source->read) co_return false;
  std::optional<std::string> path;
  try {
    path = source->read();
  } catch (...) {
    co_return false;
  }
  if (!path || path->empty() || !shown || !shown->isVisible()) co_return false;
  Router* router = pageRouter(shown.data());
  if (!router) co_return false;
  auto closing = openDiagnosticsDialog(*router, connectionPoolMarkerFolder(QString::fromStdString(*path)),
                                       shown.data());
  (void)co_await closing;
  // True says only that the dialog was shown and has closed; its own result is dropped.
  co_return true;
}

}  // namespace vexo::app::shell
