#include "app/import/import_screen.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QTimer>
#include <QVBoxLayout>

#include "app/import/subscriptions_model.hpp"
#include "app/import/skipped_servers_dialog.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/snack_bar.hpp"
#include "app/texts/active_connection_texts.hpp"
#include "app/shell/next_turn.hpp"
#include "app/shell/provider_scope.hpp"
#include "app/shell/shell_pages.hpp"
#include "app/shell/router.hpp"
#include "app/shell/ui_log.hpp"
#include "app/texts/import_texts.hpp"
#include "app/texts/tunnel_detail_texts.hpp"
#include "app/tunnels/store/zavira_list_model.hpp"

namespace vexo::app::imports {

namespace import_screen_detail {

QWidget* namedSlot(const char* name, QWidget* parent) {
  auto* slot = new QWidget(parent);
  slot->setObjectName(QString::fromLatin1(name));
  auto* layout = new QVBoxLayout(slot);
  layout->setContentsMargins(0, 0, 0, 0);
  return slot;
}

}  // namespace import_screen_detail

namespace isc = import_screen_detail;

ImportScreen::ImportScreen(std::optional<QString> link, QWidget* parent) : QWidget(parent), link_(std::move(link)) {
  setObjectName(QStringLiteral("ImportScreen"));
  auto* layout = new QVBoxLayout(this);
  header_slot_ = isc::namedSlot("import-header-slot", this);
  source_slot_ = isc::namedSlot("import-source-slot", this);
  panel_slot_ = isc::namedSlot("import-panel-slot", this);
  input_ = new QPlainTextEdit(this);
  input_->setObjectName(QStringLiteral("import-text-field"));
  name_ = new QLineEdit(this);
  name_->setObjectName(QStringLiteral("import-name-field"));
  card_slot_ = isc::namedSlot("import-card-slot", this);
  preview_ = new QLabel(this);
  preview_->setObjectName(QStringLiteral("import-preview"));
  preview_->setTextFormat(Qt::PlainText);
  preview_->setWordWrap(true);
  message_ = new QLabel(this);
  message_->setObjectName(QStringLiteral("import-message"));
  message_->setTextFormat(Qt::PlainText);
  message_->setWordWrap(true);
  check_ = new QPushButton(this);
  check_->setObjectName(QStringLiteral("import-check"));
  import_ = new QPushButton(this);
  import_->setObjectName(QStringLiteral("import-button"));
  auto* actions = new QHBoxLayout;
  actions->addWidget(check_);
  actions->addStretch(1);
  actions->addWidget(import_);
  for (QWidget* w : {header_slot_, source_slot_, panel_slot_}) layout->addWidget(w);
  layout->addWidget(input_, 1);
  layout->addWidget(name_);
  layout->addWidget(card_slot_);
  layout->addWidget(preview_);
  layout->addWidget(message_);
  layout->addLayout(actions);
}

ImportScreen::~ImportScreen() = default;

void ImportScreen::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!started_) start();
}

void ImportScreen::start() {
  started_ = true;
  auto* subscriptions = shell::findModel<SubscriptionsModel>(this);
  ImportScreenDeps deps;
  deps.subscriptions = subscriptions;
  deps.api = subscriptions ? &subscriptions->api() : nullptr;
  deps.zaviras = shell::findModel<tunnels::ZaviraListModel>(this);
  deps.texts = &shell::localizedTexts(this);
  deps.log = [](const std::string& line) { shell::uiLog(QString::fromStdString(line)); };
  if (!deps.api || !deps.zaviras) {
    shell::uiLog(QStringLiteral("ImportScreen: models missing"));
    return;
  }
  state_ = std::make_unique<ImportScreenState>(std::move(deps));
  connect(state_.get(), &ImportScreenState::changed, this,
          [this] { shell::queueOncePerTurn(this, rebuild_queued_, [this] { rebuild(); }); });
  connect(input_, &QPlainTextEdit::textChanged, this, [this] {
    const QString text = input_->toPlainText();
    if (text != state_->fieldText()) state_->textEdited(text);
  });
  connect(name_, &QLineEdit::textEdited, this, [this](const QString& text) { state_->setNameText(text); });
  connect(check_, &QPushButton::clicked, this, [this] {
    // Pressed from the keyboard: Import takes the focus once it can run.
    focus_import_ = check_->hasFocus();
    state_->check();
  });
  connect(import_, &QPushButton::clicked, this, [this] { runImport(); });
  rebuild();
  if (link_) {
    // After the first frame, as a paste would arrive.
    QPointer<ImportScreen> self(this);
    const QString link = *link_;
    QTimer::singleShot(0, this, [self, link] {
      if (!self) return;
      self->input_->blockSignals(true);
      self->input_->setPlainText(link);
      self->input_->blockSignals(false);
      self->focus_check_ = true;
      self->state_->handOver(link);
    });
  }
}

void ImportScreen::rebuild() {
  rebuild_queued_ = false;
  if (!state_) return;
  const auto& l = shell::localizedTexts(this);
  const ImportScreenState& s = *state_;
  if (name_->text() != s.nameText()) name_->setText(s.nameText());
  if (input_->toPlainText() != s.fieldText() && !input_->hasFocus()) {
    input_->blockSignals(true);
    input_->setPlainText(s.fieldText());
    input_->blockSignals(false);
  }
  const auto host = s.pendingCheckHost();
  check_->setText(texts::checkAlt(l));
  check_->setVisible(host.has_value());
  QString line;
  if (host) line = *host;
  else if (s.existingSubscription()) line = QString::fromStdString(s.existingSubscription()->displayName);
  else if (s.subscriptionPreview()) line = QString::number(s.subscriptionPreview()->servers.size());
  else if (s.clashPreview()) line = QString::number(s.clashPreview()->proxyNameList.size());
  preview_->setText(line);
  message_->setText(s.message().value_or(QString()));
  import_->setText(texts::importZavira(l));
  import_->setEnabled(s.canImport());
  // A handed-over address waits for Check: the keyboard goes there first,
  // never while the user types.
  if (focus_check_ && host) {
    focus_check_ = false;
    check_->setFocus(Qt::OtherFocusReason);
  }
  if (focus_import_ && s.canImport()) {
    focus_import_ = false;
    import_->setFocus(Qt::OtherFocusReason);
  }
  const auto* fetched = s.subscriptionPreview() ? &*s.subscriptionPreview() : nullptr;
  shell::uiLog(QStringLiteral("import screen: servers=%1 skipped=%2 message=%3")
                   .arg(fetched ? static_cast<qsizetype>(fetched->servers.size()) : 0)
                   .arg(fetched ? static_cast<qsizetype>(fetched->skipped.size()) : 0)
                   .arg(s.message() ? 1 : 0));
  shell::uiLog(QStringLiteral("import screen: kind=%1 check=%2 existing=%3 import=%4 busy=%5")
                   .arg(s.kind() ? QString::number(static_cast<int>(*s.kind())) : QStringLiteral("none"))
                   .arg(host ? QStringLiteral("shown") : QStringLiteral("hidden"))
                   .arg(s.existingSubscription() ? 1 : 0)
                   .arg(s.canImport() ? 1 : 0)
                   .arg(s.busy() ? 1 : 0));
}

void ImportScreen::runImport() {
  QPointer<ImportScreen> self(this);
  auto done = state_->importSelected();
  done.then([self](const bridge::Future<std::optional<ImportOutcome>>& f) {
    // importSelected tells its own failures as the message.
    if (!self || f.failed() || !f.get()) return;
    const ImportOutcome outcome = *f.get();
    shell::uiLog(QStringLiteral("import screen: added"));
    auto* router = shell::pageRouter(self);
    if (!outcome.skipped.empty()) {
      if (auto* messenger = shell::appScaffoldMessengerKey().currentState()) {
        const auto& l = shell::localizedTexts(self);
        shell::SnackBar bar;
        bar.text = texts::serversAddedNotLoaded(l, outcome.servers, static_cast<std::int64_t>(outcome.skipped.size()));
        bar.duration = std::chrono::seconds(4);
        bar.actionLabel = texts::details(l);
        if (router) {
          bar.onAction = [router, outcome] {
            showSkippedServersDialog(router->view(), QString::fromStdString(outcome.name), outcome.skipped);
          };
        }
        messenger->showSnackBar(std::move(bar));
      }
    }
    if (router) {
      if (router->canPop()) router->pop();
      else router->go(QStringLiteral("/"));
    }
  });
}

}  // namespace vexo::app::imports
