#include "app/settings/screens/diagnostics_section.hpp"

#include <exception>
#include <utility>

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/common/app_dropdown_button.hpp"
#include "app/settings/settings_tiles.hpp"
#include "app/diagnostics/report/problem_report_screen.hpp"
#include "app/diagnostics/report/report_records.hpp"
#include "app/diagnostics/statistics/telemetry_model.hpp"
#include "app/shell/app_state_model.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/provider_scope.hpp"
#include "app/shell/router.hpp"
#include "app/shell/shell_pages.hpp"
#include "app/shell/snack_bar.hpp"
#include "app/shell/theme.hpp"
#include "app/texts/active_connection_texts.hpp"
#include "app/texts/activity_logs_texts.hpp"
#include "app/texts/app_localizations.hpp"
#include "app/texts/connections_texts.hpp"
#include "app/texts/core_errors_network_texts.hpp"
#include "app/texts/routing_issues_logs_texts.hpp"

namespace vexo::app::settings {

namespace diagnostics_section_detail {

QString levelName(const texts::AppLocalizations& l, bridge::LogLevel level) {
  switch (level) {
    case bridge::LogLevel::error:
      return texts::errorAlt2(l);
    case bridge::LogLevel::warn:
      return texts::warn(l);
    case bridge::LogLevel::info:
      return texts::info(l);
    case bridge::LogLevel::debug:
      return texts::debug(l);
    case bridge::LogLevel::trace:
      return texts::trace(l);
  }
  return texts::info(l);
}

QFrame* divider() {
  auto* line = new QFrame;
  line->setObjectName(QStringLiteral("diagnostics-divider"));
  line->setFixedHeight(1);
  line->setAutoFillBackground(true);
  QPalette p = line->palette();
  p.setColor(QPalette::Window, shell::themeOf(line).colors.line);
  line->setPalette(p);
  return line;
}

// A shared settings row under the section's key.
SettingsTile* row(const QString& key, const QString& icon, const QString& title, const QString& subtitle,
                  QWidget* trailing, std::function<void()> onTap) {
  auto* tile = new SettingsTile(
      {.icon = icon, .title = title, .subtitle = subtitle, .trailing = trailing, .onTap = std::move(onTap)});
  tile->setObjectName(key);
  return tile;
}

QPushButton* openButton(const texts::AppLocalizations& l, const QString& key, std::function<void()> onTap) {
  auto* button = new QPushButton(texts::open(l) + QStringLiteral("  →"));
  button->setObjectName(key + QStringLiteral("-open"));
  button->setProperty("vexoKind", QStringLiteral("text"));
  QObject::connect(button, &QPushButton::clicked, button, [onTap = std::move(onTap)] { onTap(); });
  return button;
}

void showSnack(QWidget* from, QString text, std::chrono::milliseconds duration) {
  shell::ScaffoldMessenger* messenger = shell::appScaffoldMessengerKey().currentState();
  if (!messenger || !from) return;
  shell::SnackBar bar;
  bar.text = std::move(text);
  bar.duration = duration;
  messenger->showSnackBar(std::move(bar));
}

QueuedReportActions scopeActions(const shell::ProviderScope* scope) {
  QueuedReportActions actions;
  std::shared_ptr<diagnostics::ProblemReportService> service = scope ? scope->share<diagnostics::ProblemReportService>()
                                                                     : nullptr;
  if (!service || !service->queue) return actions;
  const tunnels::DiagnosticsQueue queue = *service->queue;
  // The queue is "<support>/diagnostics/queue.json".
  const std::filesystem::path support = queue.file().parent_path().parent_path();
  actions.count = [support] { return tunnels::queuedReportCount(support); };
  actions.sendNow = [support](QPointer<QWidget> element) {
    tunnels::SendReportsParts parts;
    parts.appSupport = support;
    parts.settings = diagnostics::buildReportSenderSettings();
    return tunnels::sendQueuedReportsNow(std::move(element), std::move(parts));
  };
  actions.clear = [queue] { return queue.writeAll({}); };
  return actions;
}

}  // namespace diagnostics_section_detail

namespace dsd = diagnostics_section_detail;

DiagnosticsSection::DiagnosticsSection(QWidget* parent, shell::LogSink log)
    : QWidget(parent), log_(std::move(log)), countRead_(shell::settledFuture()) {
  setObjectName(QStringLiteral("diagnostics-section"));
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(0, 0, 0, 0);
  column_->setSpacing(0);
}

void DiagnosticsSection::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  bind();
}

void DiagnosticsSection::bind() {
  if (bound_) return;
  bound_ = true;
  const shell::ProviderScope* scope = shell::scopeOf(this);
  if (scope) {
    appState_ = scope->share<shell::AppStateModel>().get();
    telemetry_ = scope->share<diagnostics::TelemetryModel>();
  }
  if (!actions_.count && !actions_.sendNow && !actions_.clear) actions_ = dsd::scopeActions(scope);
  if (appState_) connect(appState_.data(), &shell::AppStateModel::changed, this, [this] { refreshSharing(); });
  if (telemetry_) connect(telemetry_.get(), &diagnostics::TelemetryModel::changed, this, [this] { refreshSharing(); });
  build();
}

void DiagnosticsSection::rebuild() {
  if (!bound_) return;
  build();
}

void DiagnosticsSection::build() {
  while (QLayoutItem* item = column_->takeAt(0)) {
    if (QWidget* widget = item->widget()) {
      widget->hide();
      widget->setParent(nullptr);
      widget->deleteLater();
    }
    delete item;
  }
  sharingBlock_ = nullptr;
  queuedBlock_ = nullptr;
  const texts::AppLocalizations& l = shell::localizedTexts(this);

  auto* card = new QFrame;
  card->setObjectName(QStringLiteral("diagnostics-card"));
  card->setProperty("vexoKind", QStringLiteral("card"));
  auto* inner = new QVBoxLayout(card);
  inner->setContentsMargins(0, 4, 0, 4);
  inner->setSpacing(0);

  std::vector<common::AppDropdownButton<bridge::LogLevel>::Item> items;
  for (const bridge::LogLevel level : kMenuLogLevels) items.push_back({level, dsd::levelName(l, level)});
  QPointer<DiagnosticsSection> self(this);
  auto* picker = new common::AppDropdownButton<bridge::LogLevel>({
      .value = appState_ ? std::optional(appState_->coreLogLevel) : std::nullopt,
      .items = std::move(items),
      .onChanged =
          [self](const bridge::LogLevel& level) {
            if (self) (void)self->chooseLogLevel(level);
          },
      .selectedValueBuilder =
          [self](const bridge::LogLevel& level) {
            return self ? dsd::levelName(shell::localizedTexts(self.data()), level) : QString();
          },
      .dense = true,
  });
  picker->setObjectName(QStringLiteral("diagnostics-log-level-menu"));
  picker->setToolTip(texts::pickLogLevel(l));
  QPointer<QComboBox> menu(picker);
  inner->addWidget(dsd::row(QStringLiteral("diagnostics-log-level"), QStringLiteral("⚑"), texts::logLevel(l),
                            texts::infoDefaultDebug(l), picker, [menu] {
                              if (menu) menu->showPopup();
                            }));
  inner->addWidget(dsd::divider());

  auto toLogs = [self] {
    if (self) self->push(QStringLiteral("/logs"));
  };
  inner->addWidget(dsd::row(QStringLiteral("diagnostics-logs"), QStringLiteral("☰"), texts::openLogsViewer(l),
                            texts::liveDiagnosticOutput(l),
                            dsd::openButton(l, QStringLiteral("diagnostics-logs"), toLogs), toLogs));
  inner->addWidget(dsd::divider());

  auto toReport = [self] {
    if (self) self->push(QStringLiteral("/report"));
  };
  inner->addWidget(dsd::row(QStringLiteral("diagnostics-report"), QStringLiteral("➤"), texts::reportAProblem(l),
                            texts::sendScrubbedDiagnostic(l),
                            dsd::openButton(l, QStringLiteral("diagnostics-report"), toReport), toReport));
  inner->addWidget(dsd::divider());

  sharingBlock_ = new QWidget;
  sharingBlock_->setObjectName(QStringLiteral("diagnostics-sharing-block"));
  auto* sharingColumn = new QVBoxLayout(sharingBlock_);
  sharingColumn->setContentsMargins(0, 0, 0, 0);
  sharingColumn->setSpacing(0);
  inner->addWidget(sharingBlock_);

  queuedBlock_ = new QWidget;
  queuedBlock_->setObjectName(QStringLiteral("diagnostics-queued-block"));
  auto* queuedColumn = new QVBoxLayout(queuedBlock_);
  queuedColumn->setContentsMargins(0, 0, 0, 0);
  queuedColumn->setSpacing(0);
  queuedBlock_->hide();
  inner->addWidget(queuedBlock_);

  column_->addWidget(card);
  refreshSharing();
  readCount();
}

void DiagnosticsSection::refreshSharing() {
  if (!sharingBlock_) return;
  auto* column = static_cast<QVBoxLayout*>(sharingBlock_->layout());
  while (QLayoutItem* item = column->takeAt(0)) {
    // The switch may be the one whose tap brought us here: it goes later.
    if (QWidget* widget = item->widget()) {
      widget->hide();
      widget->setParent(nullptr);
      widget->deleteLater();
    }
    delete item;
  }
  const texts::AppLocalizations& l = shell::localizedTexts(this);
  const bool corporateSentence = appState_ && appState_->corporateConnectionsAvailable();
  const bool on = telemetry_ && telemetry_->enabled();
  QPointer<DiagnosticsSection> self(this);
  auto* sharing = new SettingsSwitchTile(
      QStringLiteral("◔"), texts::shareAnonymousStatistics(l),
      corporateSentence ? texts::countersWhichProtocolsConnect(l) : texts::countersWhichProtocols(l), on,
      telemetry_ ? std::function<void(bool)>([self](bool value) {
        if (self) (void)self->switchSharing(value);
      })
                 : std::function<void(bool)>());
  sharing->setObjectName(QStringLiteral("diagnostics-sharing"));
  sharing->toggle()->setObjectName(QStringLiteral("diagnostics-sharing-switch"));
  column->addWidget(sharing);
  if (on) {
    auto toTelemetry = [self] {
      if (self) self->push(QStringLiteral("/telemetry"));
    };
    column->addWidget(dsd::row(QStringLiteral("diagnostics-telemetry"), QStringLiteral("◉"),
                               texts::whatExactlyIsSent(l), texts::countersCollectedSo(l),
                               dsd::openButton(l, QStringLiteral("diagnostics-telemetry"), toTelemetry), toTelemetry));
  }
  relayoutScrollingAncestor(this);
}

void DiagnosticsSection::readCount() {
  queued_.reset();
  const int serial = ++countSerial_;
  if (!actions_.count) {
    countRead_ = shell::settledFuture();
    return;
  }
  QPointer<DiagnosticsSection> self(this);
  countRead_ = [](QPointer<DiagnosticsSection> self, int serial,
                  std::function<bridge::Future<int>()> count) -> bridge::Future<void> {
    int items = 0;
    try {
      auto reading = count();
      items = co_await reading;
    } catch (...) {
      if (self && self->log_)
        self->log_("[DiagnosticsSection] reading the report queue failed: " +
                   shell::errorTypeName(std::current_exception()));
      co_return;
    }
    if (!self || serial != self->countSerial_ || !self->queuedBlock_) co_return;
    self->queued_ = items;
    if (items <= 0) co_return;
    const texts::AppLocalizations& l = shell::localizedTexts(self.data());
    auto* column = static_cast<QVBoxLayout*>(self->queuedBlock_->layout());
    column->addWidget(dsd::divider());
    auto* row = dsd::row(QStringLiteral("diagnostics-queued"), QStringLiteral("✉"), texts::reportSQueued(l, items),
                         texts::retryWhenConnection(l), nullptr, [] {});
    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(16, 4, 16, 8);
    buttons->setSpacing(4);
    auto* send = new QPushButton(texts::sendNow(l));
    send->setObjectName(QStringLiteral("diagnostics-send-now"));
    send->setProperty("vexoKind", QStringLiteral("text"));
    auto* clear = new QPushButton(texts::clear(l));
    clear->setObjectName(QStringLiteral("diagnostics-clear"));
    clear->setProperty("vexoKind", QStringLiteral("text"));
    QObject::connect(send, &QPushButton::clicked, self.data(), [self] {
      if (self) (void)self->sendNow();
    });
    QObject::connect(clear, &QPushButton::clicked, self.data(), [self] {
      if (self) (void)self->clearQueue();
    });
    buttons->addWidget(send);
    buttons->addWidget(clear);
    buttons->addStretch(1);
    column->addWidget(row);
    column->addLayout(buttons);
    self->queuedBlock_->show();
    relayoutScrollingAncestor(self.data());
  }(self, serial, actions_.count);
}

void DiagnosticsSection::push(const QString& location) {
  if (shell::Router* router = shell::pageRouter(this)) (void)router->push(location);
}

bridge::Future<void> DiagnosticsSection::chooseLogLevel(bridge::LogLevel level) {
  QPointer<DiagnosticsSection> self(this);
  QPointer<shell::AppStateModel> state = appState_;
  if (!state || level == state->coreLogLevel) co_return;
  std::exception_ptr failure;
  try {
    auto setting = state->setLogLevel(level);
    co_await setting;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  if (self && self->log_)
    self->log_("[DiagnosticsSection] setting the log level failed: " + shell::errorTypeName(failure));
  if (!self || !self->isVisible()) co_return;
  const texts::AppLocalizations& l = shell::localizedTexts(self.data());
  dsd::showSnack(self.data(), texts::setLogLevelFailed(l, QString::fromStdString(shell::errorText(failure))),
                 std::chrono::milliseconds(4000));
  // The menu shows the stored level again.
  self->build();
}

bridge::Future<void> DiagnosticsSection::switchSharing(bool on) {
  QPointer<DiagnosticsSection> self(this);
  std::shared_ptr<diagnostics::TelemetryModel> model = telemetry_;
  shell::LogSink log = log_;
  if (!model) co_return;
  try {
    auto switching = tunnels::switchStatistics(*model, on);
    co_await switching;
  } catch (...) {
    // The model is back at what is stored and has notified.
    if (log) log("[DiagnosticsSection] switching statistics failed: " + shell::errorTypeName(std::current_exception()));
  }
}

bridge::Future<void> DiagnosticsSection::sendNow() {
  QPointer<DiagnosticsSection> self(this);
  auto send = actions_.sendNow;
  shell::LogSink log = log_;
  if (!send) co_return;
  try {
    auto sending = send(QPointer<QWidget>(this));
    co_await sending;
  } catch (...) {
    if (log)
      log("[DiagnosticsSection] sending the queued reports failed: " + shell::errorTypeName(std::current_exception()));
  }
}

bridge::Future<void> DiagnosticsSection::clearQueue() {
  QPointer<DiagnosticsSection> self(this);
  auto clear = actions_.clear;
  shell::LogSink log = log_;
  if (!clear) co_return;
  try {
    auto clearing = clear();
    co_await clearing;
  } catch (...) {
    if (log)
      log("[DiagnosticsSection] clearing the report queue failed: " + shell::errorTypeName(std::current_exception()));
    co_return;
  }
  if (!self || !self->isVisible()) co_return;
  dsd::showSnack(self.data(), texts::queueCleared(shell::localizedTexts(self.data())), std::chrono::milliseconds(4000));
}

}  // namespace vexo::app::settings
