#pragma once
// The page of "/report": builds the problem report when it first shows,
// shows exactly what will be sent (the details table, the logs, the crash
// text), takes the user's note and sends, copies or saves the report, or
// leaves it (an unsent report is dropped).
//
// What it needs comes from the provider tree's ProblemReportService; tests
// provide one over fakes. Saving goes through the app's one save-as
// (`tunnels::saveTextAsOf`).
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include "app/bridge/future.hpp"
#include "app/common/values.hpp"
#include "app/diagnostics/report/problem_report.hpp"
#include "app/texts/app_localizations.hpp"

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QStackedLayout;
class QVBoxLayout;

namespace vexo::app::diagnostics {

inline constexpr std::chrono::milliseconds kReportSendNoticeDuration{8000};

struct ProblemReportService {
  ProblemReportSources sources;
  std::shared_ptr<tunnels::ReportSender> sender;
  std::optional<tunnels::DiagnosticsQueue> queue;
  // Puts the text on the clipboard (the system clipboard when empty).
  std::function<void(const QString&)> copyText;
};

// The details table's rows, top to bottom: key, value.
using ReportDetailRow = std::pair<QString, QString>;
std::vector<ReportDetailRow> reportDetailRows(const ProblemReport& report);
// The paragraph above the table.
QString reportIntroText(const texts::AppLocalizations& l, int redactedCount, int droppedLines);
// What a send told the user.
QString sendOutcomeText(const texts::AppLocalizations& l, const tunnels::SendAttempt& attempt);

class ProblemReportScreen final : public QWidget {
  Q_OBJECT

 public:
  enum class State { building, failed, ready };

  explicit ProblemReportScreen(std::optional<common::ReportContext> context, QWidget* parent = nullptr);
  ~ProblemReportScreen() override;

  State state() const { return state_; }
  bool busy() const { return busy_; }
  const std::optional<ProblemReport>& report() const { return report_; }
  // The report as sending, copying or saving takes it now: with the note.
  QueueItem currentReportJson() const;

  // The bar's actions (the buttons call them).
  bridge::Future<void> send();
  void copy();
  bridge::Future<void> save();
  void leave();

  // The widgets tests look at.
  QPlainTextEdit* noteField() const { return note_; }
  QPushButton* sendButton() const { return sendButton_; }

 signals:
  void stateChanged();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  bridge::Future<void> build(std::shared_ptr<ProblemReportService> service);
  void showFailed(const QString& reason);
  void showReady();
  void setBusy(bool busy);
  static void notify(const QString& text, std::chrono::milliseconds duration);

  std::optional<common::ReportContext> context_;
  std::shared_ptr<ProblemReportService> service_;
  State state_ = State::building;
  bool started_ = false;
  bool busy_ = false;
  std::optional<ProblemReport> report_;
  // Tells running coroutines the page is gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  QStackedLayout* stack_ = nullptr;
  QWidget* readyPage_ = nullptr;
  QLabel* failedText_ = nullptr;
  QPlainTextEdit* note_ = nullptr;
  QPushButton* sendButton_ = nullptr;
};

}  // namespace vexo::app::diagnostics
