/*
 * Shows the page where a user checks a problem report, adds a note, and sends, copies or saves it.
 * The first show with a service at hand starts the build behind a progress page, and its end
 * switches the stack to a ready or a failed page. Sending, copying and saving each take a fresh
 * JSON from the built report and the note as it stands. The build and the send can outlive the
 * page, so they hold the shared `alive_` flag and check it before touching the page again.
 */
#include "app/diagnostics/report/problem_report_screen.hpp"

#include <exception>
#include <utility>

#include <QClipboard>
#include <QLocale>
#include <QFrame>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QStackedLayout>
#include <QVBoxLayout>

#include "app/common/display_texts.hpp"
#include "app/common/wrap_row_layout.hpp"
#include "app/diagnostics/scrub/error_log_text.hpp"
#include "app/common/text_styles.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/provider_scope.hpp"
#include "app/shell/shell_pages.hpp"
#include "app/shell/router.hpp"
#include "app/shell/snack_bar.hpp"
#include "app/shell/theme.hpp"
#include "app/shell/ui_log.hpp"
#include "app/texts/active_connection_texts.hpp"
#include "app/texts/core_errors_network_texts.hpp"
#include "app/texts/corporate_status_texts.hpp"
#include "app/texts/reports_statistics_texts.hpp"
#include "app/texts/subscriptions_texts.hpp"
#include "app/tunnels/control/save_text_as.hpp"

namespace vexo::app::diagnostics {

namespace problem_report_screen_detail {

// A missing key, a value that is not a string, or a JSON value that is not an object gives an
// empty text, so an incomplete build record leaves a gap in a row and does not throw.
QString jsonText(const QueueItem& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return QString::fromStdString(it->get<std::string>());
}

// Base of the page's headings, blocks and table cells. Wrapping is on by default, and a caller
// that needs one line turns it off afterwards.
QLabel* plainLabel(const QString& text, QWidget* parent, const QString& name) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(name);
  // Log lines, names and error texts come from outside.
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return label;
}

// Changes only the weight of the label's own font, so family and size still follow the
// application's.
QLabel* heading(const QString& text, QWidget* parent, const QString& name) {
  auto* label = plainLabel(text, parent, name);
  QFont font = label->font();
  font.setWeight(QFont::DemiBold);
  label->setFont(font);
  return label;
}

// For log and crash text, whose lines must keep their left-to-right order when the interface
// language runs from right to left.
QLabel* monoBlock(const QString& text, QWidget* parent, const QString& name) {
  auto* label = plainLabel(text, parent, name);
  label->setFont(common::monoTextStyle(11.5).font(label->font()));
  common::keepValueLeftToRight(label);
  label->setWordWrap(true);
  return label;
}

}  // namespace problem_report_screen_detail

namespace prsd = problem_report_screen_detail;

// Lists the facts for the table as untranslated key and value pairs in display order. Version
// "1.4.0", build "7" and channel "beta" give "1.4.0 (7) beta". With a shape, the protocol row is
// there even when its value is empty, while transport, tls and fingerprint appear only when set.
std::vector<ReportDetailRow> reportDetailRows(const ProblemReport& report) {
  std::vector<ReportDetailRow> rows;
  const QueueItem& app = report.app;
  rows.emplace_back(QStringLiteral("app"), prsd::jsonText(app, "version") + QStringLiteral(" (") +
                                               prsd::jsonText(app, "build") + QStringLiteral(") ") +
                                               prsd::jsonText(app, "channel"));
  rows.emplace_back(QStringLiteral("platform"),
                    prsd::jsonText(app, "platform") + QLatin1Char(' ') + prsd::jsonText(app, "osVersion"));
  rows.emplace_back(QStringLiteral("backend"), QStringLiteral("clash"));
  if (report.shape) {
    const tunnels::ReportShape& shape = *report.shape;
    rows.emplace_back(QStringLiteral("protocol"), QString::fromStdString(shape.protocol.value_or("")));
    if (shape.transport) rows.emplace_back(QStringLiteral("transport"), QString::fromStdString(*shape.transport));
    if (shape.tlsMode) rows.emplace_back(QStringLiteral("tls"), QString::fromStdString(*shape.tlsMode));
    if (shape.fingerprint) rows.emplace_back(QStringLiteral("fingerprint"), QString::fromStdString(*shape.fingerprint));
  }
  // The row names only the class of failure; its scrubbed text is in the JSON that is sent, copied
  // or saved.
  if (report.outcome) rows.emplace_back(QStringLiteral("error"), QStringLiteral("ConnectFailed"));
  rows.emplace_back(QStringLiteral("tunnels"), QString::number(report.counters.zaviraCount));
  rows.emplace_back(QStringLiteral("subscriptions"), QString::number(report.counters.subscriptionCount));
  return rows;
}

// The part about dropped lines is an empty text at 0, so the sentence then mentions only the
// redactions.
QString reportIntroText(const texts::AppLocalizations& l, int redactedCount, int droppedLines) {
  const QString dropped = droppedLines == 0 ? QString() : texts::lineSDropped(l, droppedLines);
  return texts::sentDeveloperSecret(l, redactedCount, dropped);
}

// A retryable result has two texts: with an error its user-facing reason is added, without one the
// server is called unavailable.
QString sendOutcomeText(const texts::AppLocalizations& l, const tunnels::SendAttempt& attempt) {
  switch (attempt.result) {
    case tunnels::DeliveryResult::delivered:
      return texts::reportSentThankYou(l);
    case tunnels::DeliveryResult::rejected:
      return texts::rejectedByTheServer(l);
    case tunnels::DeliveryResult::tooLarge:
      return texts::reportTooLarge(l);
    case tunnels::DeliveryResult::retryable:
      if (attempt.error) return texts::queuedWillRetryReason(l, common::userErrorText(l, attempt.error));
      return texts::queuedServerUnavailable(l);
  }
  // Reached only by a value that has no case above; it keeps each path returning a text.
  return texts::queuedServerUnavailable(l);
}

// Sets up only the progress page, which the stack shows because it is added first. Nothing is
// built yet: the service is looked up from the widget's surroundings, so that waits for showEvent.
ProblemReportScreen::ProblemReportScreen(std::optional<common::ReportContext> context, QWidget* parent)
    : QWidget(parent), context_(std::move(context)) {
  setObjectName(QStringLiteral("ProblemReportScreen"));
  stack_ = new QStackedLayout(this);
  auto* building = new QWidget(this);
  building->setObjectName(QStringLiteral("reportBuilding"));
  auto* buildingLayout = new QVBoxLayout(building);
  auto* progress = new QProgressBar(building);
  // An equal minimum and maximum makes Qt show a busy bar with no percentage, as the build reports
  // no progress.
  progress->setRange(0, 0);
  progress->setTextVisible(false);
  progress->setMaximumWidth(160);
  buildingLayout->addStretch();
  buildingLayout->addWidget(progress, 0, Qt::AlignHCenter);
  buildingLayout->addStretch();
  stack_->addWidget(building);
}

// The flag lives in shared memory, and running coroutines hold their own pointer to it, so they
// can still read false after the page is gone.
ProblemReportScreen::~ProblemReportScreen() { *alive_ = false; }

// Qt sends this at each show, so `started_` keeps a page that was hidden and shown again from
// building a second report and losing the note.
void ProblemReportScreen::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (started_) return;
  const shell::ProviderScope* scope = shell::scopeOf(this);
  std::shared_ptr<ProblemReportService> service = scope ? scope->share<ProblemReportService>() : nullptr;
  // `started_` is still false here, so a page shown without a service tries again at its next
  // show.
  if (!service) return;
  started_ = true;
  service_ = std::move(service);
  build(service_);
}

// Takes the service by value, so it lives as long as the build does, even if the page goes first.
bridge::Future<void> ProblemReportScreen::build(std::shared_ptr<ProblemReportService> service) {
  std::shared_ptr<bool> alive = alive_;
  std::exception_ptr failure;
  std::optional<ProblemReport> built;
  try {
    auto building = buildProblemReport(service->sources, context_);
    // Stored in a local, not in `report_`: the page may have been destroyed during the wait, and
    // only the check below tells.
    built = co_await building;
  } catch (...) {
    // Kept for later, because the page may be gone after a failure too; both outcomes pass the
    // same check before anything on the page is used.
    failure = std::current_exception();
  }
  if (!*alive) co_return;
  if (failure) {
    shell::uiLog(QStringLiteral("[ProblemReport] the report was not built: ") + errorLogText(failure));
    showFailed(common::userErrorText(shell::localizedTexts(this), failure));
    co_return;
  }
  // Must come before showReady, which reads `report_` without checking it.
  report_ = std::move(built);
  showReady();
}

// Adds a page with the reason and no actions. As `state_` is then failed, send, copy and save
// return at once.
void ProblemReportScreen::showFailed(const QString& reason) {
  const texts::AppLocalizations& l = shell::localizedTexts(this);
  auto* failed = new QWidget(this);
  failed->setObjectName(QStringLiteral("reportFailed"));
  auto* layout = new QVBoxLayout(failed);
  layout->addWidget(prsd::heading(texts::reportAProblem(l), failed, QStringLiteral("reportTitle")));
  layout->addStretch();
  failedText_ = prsd::plainLabel(texts::couldNotBuild(l, reason), failed, QStringLiteral("reportFailedText"));
  failedText_->setAlignment(Qt::AlignCenter);
  layout->addWidget(failedText_);
  layout->addStretch();
  stack_->addWidget(failed);
  stack_->setCurrentWidget(failed);
  // Set before the signal, so a slot that reads the state sees the new one. showReady keeps the
  // same order.
  state_ = State::failed;
  emit stateChanged();
}

// Needs `report_` to be set, and runs once per page because the build does. The labels copy their
// texts, so the local reference into `report_` is not used after this call.
void ProblemReportScreen::showReady() {
  const texts::AppLocalizations& l = shell::localizedTexts(this);
  const ProblemReport& report = *report_;
  readyPage_ = new QWidget(this);
  readyPage_->setObjectName(QStringLiteral("reportReady"));
  auto* outer = new QVBoxLayout(readyPage_);
  outer->setContentsMargins(16, 12, 16, 12);
  outer->addWidget(prsd::heading(texts::reportAProblem(l), readyPage_, QStringLiteral("reportTitle")));

  auto* scroll = new QScrollArea(readyPage_);
  scroll->setObjectName(QStringLiteral("reportScroll"));
  // The body follows the width of the area, so long log lines wrap to it and the column grows
  // downwards.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* body = new QWidget(scroll);
  auto* column = new QVBoxLayout(body);
  // Room for the scroll bar beside the right-aligned values.
  column->setContentsMargins(0, 0, 12, 0);
  column->setSpacing(10);
  column->addWidget(prsd::plainLabel(reportIntroText(l, report.redactedCount, report.droppedLines), body,
                                     QStringLiteral("reportIntro")));
  column->addWidget(prsd::heading(texts::whatWillBeSent(l), body, QStringLiteral("reportDetailsHeading")));
  auto* table = new QWidget(body);
  table->setObjectName(QStringLiteral("reportDetails"));
  auto* grid = new QGridLayout(table);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setHorizontalSpacing(16);
  int row = 0;
  for (const auto& [key, value] : reportDetailRows(report)) {
    auto* keyLabel = prsd::plainLabel(key, table, QStringLiteral("reportDetailKey"));
    // An unwrapped key keeps its column as wide as the longest key; the column stretch below gives
    // the rest of the width to the values, which may wrap.
    keyLabel->setWordWrap(false);
    auto* valueLabel = prsd::plainLabel(value, table, QStringLiteral("reportDetailValue"));
    valueLabel->setFont(common::monoTextStyle(12).font(valueLabel->font()));
    valueLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    grid->addWidget(keyLabel, row, 0);
    grid->addWidget(valueLabel, row, 1);
    ++row;
  }
  grid->setColumnStretch(1, 1);
  column->addWidget(table);

  note_ = new QPlainTextEdit(body);
  note_->setObjectName(QStringLiteral("reportNote"));
  note_->setPlaceholderText(texts::whatWereDoing(l));
  // Between four and six lines of the note's own font plus 12 pixels: a line spacing of 16 gives
  // 76 to 108 pixels. Longer notes scroll inside the field.
  note_->setMinimumHeight(note_->fontMetrics().lineSpacing() * 4 + 12);
  note_->setMaximumHeight(note_->fontMetrics().lineSpacing() * 6 + 12);
  column->addWidget(note_);

  column->addWidget(prsd::heading(texts::logs(l), body, QStringLiteral("reportLogsHeading")));
  // The placeholder is only for the page; the JSON keeps an empty "logs" text.
  column->addWidget(prsd::monoBlock(report.logs.empty() ? texts::noLogLinesAlt(l) : QString::fromStdString(report.logs),
                                    body, QStringLiteral("reportLogs")));
  if (report.crash) {
    column->addWidget(prsd::heading(texts::crash(l), body, QStringLiteral("reportCrashHeading")));
    column->addWidget(prsd::monoBlock(QString::fromStdString(*report.crash), body, QStringLiteral("reportCrash")));
  }
  // Takes up spare height, so a short report stays at the top of the area.
  column->addStretch();
  scroll->setWidget(body);
  // The page's own ground shows through the area and its content.
  body->setObjectName(QStringLiteral("reportBody"));
  body->setAutoFillBackground(false);
  scroll->viewport()->setAutoFillBackground(false);
  // The selector names the body by its object name, so the labels and the note field inside keep
  // their own backgrounds. Renaming "reportBody" in one place only would lose the colour. The
  // theme is read once, when the page is built.
  scroll->setStyleSheet(QStringLiteral("QScrollArea, QWidget#reportBody { background: %1; }")
                            .arg(shell::themeOf(this).colors.background.name()));
  outer->addWidget(scroll, 1);

  auto* bar = new QWidget(readyPage_);
  bar->setObjectName(QStringLiteral("reportBar"));
  auto* barLayout = new QHBoxLayout(bar);
  barLayout->setContentsMargins(0, 8, 0, 0);
  // The three actions go on to a second line when a narrow window or a
  // longer language leaves them no room beside Cancel.
  auto* actions = new QWidget(bar);
  auto* actionsLayout = new common::WrapRowLayout(8, actions);
  actionsLayout->setContentsMargins(0, 0, 0, 0);
  // Kept in a member because setBusy switches it; the other buttons need no later access.
  sendButton_ = new QPushButton(texts::send(l), bar);
  sendButton_->setObjectName(QStringLiteral("reportSend"));
  sendButton_->setProperty("vexoKind", QStringLiteral("filled"));
  auto* copyButton = new QPushButton(texts::copyAlt(l), bar);
  copyButton->setObjectName(QStringLiteral("reportCopy"));
  copyButton->setProperty("vexoKind", QStringLiteral("outlined"));
  auto* saveButton = new QPushButton(texts::saveToFile(l), bar);
  saveButton->setObjectName(QStringLiteral("reportSave"));
  saveButton->setProperty("vexoKind", QStringLiteral("outlined"));
  auto* cancelButton = new QPushButton(texts::cancel(l), bar);
  cancelButton->setObjectName(QStringLiteral("reportCancel"));
  cancelButton->setProperty("vexoKind", QStringLiteral("text"));
  actionsLayout->addWidget(sendButton_);
  actionsLayout->addWidget(copyButton);
  actionsLayout->addWidget(saveButton);
  barLayout->addWidget(actions, 1);
  barLayout->addWidget(cancelButton, 0, Qt::AlignTop);
  outer->addWidget(bar);
  // With `this` as the context object, Qt drops these connections when the page is destroyed, so
  // no lambda runs on a dead page.
  connect(sendButton_, &QPushButton::clicked, this, [this] { send(); });
  connect(copyButton, &QPushButton::clicked, this, [this] { copy(); });
  connect(saveButton, &QPushButton::clicked, this, [this] { save(); });
  connect(cancelButton, &QPushButton::clicked, this, [this] { leave(); });

  stack_->addWidget(readyPage_);
  stack_->setCurrentWidget(readyPage_);
  state_ = State::ready;
  emit stateChanged();
}

// Works on a copy, so `report_` keeps its empty note and each call takes the field's current text.
// Before the report is built it gives an empty object.
QueueItem ProblemReportScreen::currentReportJson() const {
  if (!report_) return QueueItem::object();
  ProblemReport report = *report_;
  // The note goes as typed: the user sees every word of it before sending.
  report.userNote = note_ ? note_->toPlainText().toStdString() : std::string();
  return report.toJson();
}

// `busy_` is what send checks, and the disabled button shows it. Copy and save stay usable during
// a send.
void ProblemReportScreen::setBusy(bool busy) {
  busy_ = busy;
  if (sendButton_) sendButton_->setEnabled(!busy);
}

// Uses its arguments and the app-wide messenger but no member of the page. It must stay that way,
// because send calls it after the page may have been destroyed. Without a messenger the text is
// not shown.
void ProblemReportScreen::notify(const QString& text, std::chrono::milliseconds duration) {
  shell::ScaffoldMessenger* messenger = shell::appScaffoldMessengerKey().currentState();
  if (!messenger) return;
  shell::SnackBar bar;
  bar.text = text;
  bar.duration = duration;
  messenger->showSnackBar(std::move(bar));
}

// Does nothing while another send runs, before the report is ready, or without a sender or a
// queue. It may finish after the user has left the page, and the result is still shown then.
bridge::Future<void> ProblemReportScreen::send() {
  if (busy_ || state_ != State::ready || !service_ || !service_->sender || !service_->queue) co_return;
  // Set before the first wait, so a second click during the send ends at the check above.
  setBusy(true);
  std::shared_ptr<bool> alive = alive_;
  // Own reference: the sender and the queue must last until the send ends, even when the page and
  // its `service_` are gone.
  std::shared_ptr<ProblemReportService> service = service_;
  // The notice shows even when the page went meanwhile: in its language.
  const QString localeName = shell::localizedTexts(this).localeName();
  tunnels::SendAttempt sent;
  try {
    // The JSON is made before the wait, so words typed into the note during the send are not part
    // of it.
    auto sending = sendProblemReport(service->sender, *service->queue, currentReportJson());
    sent = co_await sending;
  } catch (...) {
    // The queue could not be written: the report is not kept either.
    sent = tunnels::SendAttempt{tunnels::DeliveryResult::retryable, std::current_exception()};
  }
  // Logs only the name of the result, none of the report's content.
  shell::uiLog(QStringLiteral("[ProblemReport] send: ") +
               QString::fromLatin1(tunnels::deliveryResultName(sent.result)));
  if (*alive) {
    notify(sendOutcomeText(shell::localizedTexts(this), sent), kReportSendNoticeDuration);
  } else {
    // The page's texts cannot be reached any more, so the catalogue is loaded again from the
    // locale name saved before the wait. It is held in a local because the text is made from it.
    const std::unique_ptr<texts::AppLocalizations> l = texts::catalogueForLocale(QLocale(localeName));
    notify(sendOutcomeText(*l, sent), kReportSendNoticeDuration);
  }
  if (!*alive) co_return;
  // The button comes back after any result. `report_` is unchanged, so another send carries the
  // same reportId with the note as it then stands.
  setBusy(false);
}

// Puts the same indented JSON that save writes on the clipboard, with the current note. A copyText
// function in the service takes the place of the system clipboard.
void ProblemReportScreen::copy() {
  if (state_ != State::ready || !service_) return;
  const QString text = QString::fromStdString(problemReportText(currentReportJson()));
  if (service_->copyText) {
    service_->copyText(text);
  } else if (QClipboard* clipboard = QGuiApplication::clipboard()) {
    clipboard->setText(text);
  }
}

// The name and text are fixed before the wait, so later edits to the note do not change the saved
// file. After the wait only locals are used, so this needs no check of `alive_`.
bridge::Future<void> ProblemReportScreen::save() {
  if (state_ != State::ready || !report_) co_return;
  const texts::AppLocalizations& l = shell::localizedTexts(this);
  // Held in a local, so the callable and what it captures last until the save has ended.
  const tunnels::SaveTextAs saveAs = tunnels::saveTextAsOf(this);
  const QString text = QString::fromStdString(problemReportText(currentReportJson()));
  const QString name = QString::fromStdString(problemReportFileName(report_->reportId));
  std::exception_ptr failure;
  try {
    auto saving = saveAs(this, QStringList{QStringLiteral("json")}, texts::saveReport(l), name, text);
    co_await saving;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) shell::uiLog(QStringLiteral("[ProblemReport] the report was not saved: ") + errorLogText(failure));
}

// A running send is not stopped by leaving. With a router, the page is popped or the router goes
// to "/"; without one, the widget closes itself.
void ProblemReportScreen::leave() {
  if (shell::Router* router = shell::pageRouter(this)) {
    router->popOrGo(QStringLiteral("/"));
    return;
  }
  close();
}

}  // namespace vexo::app::diagnostics
