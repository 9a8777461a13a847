#pragma once
// Delivery of the queued diagnostics to the report endpoint: one sender and
// the drains of two queues (statistics records, error samples).
//
//   auto sender = std::make_shared<ReportSender>(settings, clock);
//   TelemetryUploader(telemetryQueue, sender, statisticsOn).flush();
//   ErrorSampleUploader(sampleQueue, sender, statisticsOn).flush();
//
// The post goes straight to the endpoint (never through a proxy), over
// HTTPS only, trusting only the roots of the shipped bundle, within a time
// limit and reading at most 64 KiB of the answer: a silent or endless
// endpoint costs one retryable attempt, never a stalled flush. Without an
// endpoint or an ingest key nothing is sent and the queues stay. Log lines
// name the endpoint by scheme and host only and never show the key or an
// item's content.
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <QByteArray>
#include <QUrl>

#include "app/bridge/future.hpp"
#include "app/common/clock.hpp"
#include "app/shell/model_support.hpp"
#include "app/tunnels/control/diagnostics_queue.hpp"

namespace vexo::app::tunnels {

enum class DeliveryResult { delivered, retryable, rejected, tooLarge };
using SendOutcome = DeliveryResult;
const char* deliveryResultName(DeliveryResult result);

// One send and, when the post threw, what it threw (the reason a page
// shows for a retryable outcome).
struct SendAttempt {
  DeliveryResult result = DeliveryResult::retryable;
  std::exception_ptr error;
};

// Envelopes above this many bytes (UTF-8) are never sent.
inline constexpr std::size_t kReportBodyMaxBytes = 262144;
// What is read of an answer; the rest is dropped with the connection.
inline constexpr std::int64_t kReportAnswerMaxBytes = 65536;
inline constexpr std::chrono::milliseconds kReportPostLimit{30000};
// Older queued items are dropped unsent; exactly this old is still sent.
inline constexpr std::int64_t kReportItemMaxAgeSeconds = 604800;
inline constexpr int kErrorSamplesPerFlush = 5;
inline constexpr char kReportEndpointPath[] = "/v1/report";
inline constexpr char kDefaultTrustedRoots[] = "/etc/ssl/certs/ca-certificates.crt";

inline constexpr char kKindTelemetry[] = "telemetry";
inline constexpr char kKindErrorSample[] = "error_sample";
inline constexpr char kKindProblemReport[] = "problem_report";

// The sender's settings. No endpoint host and no key are built in: both come
// from the installation; until then nothing leaves the device.
struct ReportSenderSettings {
  // An https URL whose path is kReportEndpointPath.
  std::string endpoint;
  // The "X-Ingest-Key": 43 characters of the base64url alphabet.
  std::string ingestKey;
  // The only roots trusted for the endpoint's certificate (PEM bundle).
  std::filesystem::path trustedRoots = kDefaultTrustedRoots;
  std::chrono::milliseconds postLimit = kReportPostLimit;
};

// A failed post; its text names no URL, key or content.
class ReportPostError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct PostHeader {
  QByteArray name;
  QByteArray value;
};

struct PostAnswer {
  int status = 0;
  std::int64_t bodyBytesRead = 0;
  // The answer was longer than kReportAnswerMaxBytes and left unread.
  bool bodyCut = false;
};

struct PostOptions {
  std::filesystem::path trustedRoots = kDefaultTrustedRoots;
  std::chrono::milliseconds limit = kReportPostLimit;
  std::shared_ptr<common::Clock> clock;
};

// One POST on a client of its own (closed after, whatever the outcome), no
// proxy, only `trustedRoots`, no redirects followed. Fails with a
// ReportPostError on any failure to connect, verify, send or answer within
// `limit`.
bridge::Future<PostAnswer> postJsonAnswer(const QUrl& endpoint, const std::vector<PostHeader>& headers,
                                          const QByteArray& body, const PostOptions& options);
// The status code of postJsonAnswer.
bridge::Future<int> postJson(const QUrl& endpoint, const std::vector<PostHeader>& headers, const QByteArray& body,
                             const PostOptions& options);

// How a sender posts; tests wrap the real one to count requests.
using PostJsonFn = std::function<bridge::Future<int>(const QUrl&, const std::vector<PostHeader>&, const QByteArray&)>;
PostJsonFn qtPostJson(PostOptions options);

// The endpoint of the settings when it is an https URL with a host, else
// none. The text for logs of a URL: scheme and host only.
std::optional<QUrl> reportEndpointUrl(const std::string& endpoint);
std::string endpointLogText(const QUrl& url);
bool isValidIngestKey(std::string_view key);

// The envelope's text: {"schema_version":1,"kind":…,"sent_at":…,"report":…}
// in this order, compact, "sent_at" as UTC ISO 8601 with milliseconds.
std::string reportEnvelope(const QueueItem& report, std::string_view kind, common::Clock::TimePoint sentAt);

class ReportSender {
 public:
  // Without `post`, the Qt post over the settings' roots and limit.
  ReportSender(ReportSenderSettings settings, std::shared_ptr<common::Clock> clock, PostJsonFn post = {},
               shell::LogSink log = {});

  // An https endpoint and a well-formed key are set.
  bool configured() const { return endpoint_.has_value() && keyValid_; }
  // Why nothing is sent (a log text without the key); empty when configured.
  std::string notConfiguredReason() const;

  // Called with the error of each failed post.
  void setErrorHook(std::function<void(std::exception_ptr)> hook) { errorHook_ = std::move(hook); }

  // Posts one item as `kind`. Never fails: every failure is `retryable`.
  // The sender must outlive the answer (the uploaders hold it shared).
  bridge::Future<DeliveryResult> send(QueueItem item, std::string kind);
  // The same, with the post's error when it threw.
  bridge::Future<SendAttempt> attempt(QueueItem item, std::string kind);

  const std::shared_ptr<common::Clock>& clock() const { return clock_; }
  const shell::LogSink& log() const { return log_; }

 private:
  ReportSenderSettings settings_;
  std::optional<QUrl> endpoint_;
  bool keyValid_ = false;
  std::shared_ptr<common::Clock> clock_;
  PostJsonFn post_;
  shell::LogSink log_;
  std::function<void(std::exception_ptr)> errorHook_;
  bool notConfiguredLogged_ = false;
};

// Whether statistics may leave the device, read at each flush.
using StatisticsEnabledFn = std::function<bool()>;

// What a drain does with one queue.
struct QueueDrain {
  std::string idKey;
  std::string kind;
  // At most this many items posted (delivered or rejected); none: all.
  std::optional<int> maxPosted;
  // An item without a text id ends the walk instead of being passed over.
  bool endAtItemWithoutId = false;
};
// A queue's drain through one sender, re-checking the statistics switch at
// each flush. With statistics off the queue is emptied unsent.
class QueueUploader {
 public:
  QueueUploader(DiagnosticsQueue queue, std::shared_ptr<ReportSender> sender, StatisticsEnabledFn enabled,
                QueueDrain drain)
      : queue_(std::move(queue)), sender_(std::move(sender)), enabled_(std::move(enabled)), drain_(std::move(drain)) {}
  // The number delivered. Fails only when the queue file cannot be read or
  // written.
  bridge::Future<int> flush() const;

 private:
  DiagnosticsQueue queue_;
  std::shared_ptr<ReportSender> sender_;
  StatisticsEnabledFn enabled_;
  QueueDrain drain_;
};

// The drain of the statistics records ("recordId", kind "telemetry").
class TelemetryUploader : public QueueUploader {
 public:
  TelemetryUploader(DiagnosticsQueue queue, std::shared_ptr<ReportSender> sender, StatisticsEnabledFn enabled)
      : QueueUploader(std::move(queue), std::move(sender), std::move(enabled),
                      QueueDrain{"recordId", kKindTelemetry, std::nullopt}) {}
};

// The drain of the error samples ("sampleId", kind "error_sample"), at most
// kErrorSamplesPerFlush posted per flush.
class ErrorSampleUploader : public QueueUploader {
 public:
  ErrorSampleUploader(DiagnosticsQueue queue, std::shared_ptr<ReportSender> sender, StatisticsEnabledFn enabled)
      : QueueUploader(std::move(queue), std::move(sender), std::move(enabled),
                      QueueDrain{"sampleId", kKindErrorSample, kErrorSamplesPerFlush}) {}
};

// The drain of the queued problem reports ("reportId", kind
// "problem_report"): the user asked for each, so no statistics switch
// holds them back. An entry without an id ends the walk: what follows it
// waits for the next network change.
class ProblemReportUploader : public QueueUploader {
 public:
  ProblemReportUploader(DiagnosticsQueue queue, std::shared_ptr<ReportSender> sender)
      : QueueUploader(std::move(queue), std::move(sender), StatisticsEnabledFn{},
                      QueueDrain{"reportId", kKindProblemReport, std::nullopt, true}) {}
};

// Walks `queue` once in order: items without a text id stay (and end the
// walk with endAtItemWithoutId); stale ones are
// removed unsent; fresh ones are sent without "_queuedAt" and removed unless
// retryable, which ends the walk. Answers the number delivered.
bridge::Future<int> drainQueue(DiagnosticsQueue queue, std::shared_ptr<ReportSender> sender, QueueDrain drain,
                               StatisticsEnabledFn enabled);

// Fresh: no numeric "_queuedAt", or at most kReportItemMaxAgeSeconds old.
bool isFreshItem(const QueueItem& item, common::Clock::TimePoint now);

// When the queues are drained: on each change of the controller into
// connected (not again while it stays connected) the statistics records are
// flushed without waiting, and the error samples after the step before them
// (the replay of pending statistics events) has finished. A failing step is
// logged by its type name and ends only its own chain.
struct ConnectUploadSteps {
  std::function<bridge::Future<int>()> flushTelemetry;
  std::function<bridge::Future<void>()> beforeSamples;
  std::function<bridge::Future<int>()> flushSamples;
};

class ReportUploadsOnConnect {
 public:
  explicit ReportUploadsOnConnect(ConnectUploadSteps steps, shell::LogSink log = {});
  // The controller's phase, each time it changes.
  void phaseChanged(bool connected);

 private:
  std::shared_ptr<const ConnectUploadSteps> steps_;
  shell::LogSink log_;
  bool wasConnected_ = false;
};

// Queued problem reports go out when the network changes: each change
// starts `flush`; its failure, also a failure to start, is swallowed.
class ReportsOnNetworkChange {
 public:
  explicit ReportsOnNetworkChange(std::function<bridge::Future<int>()> flush, shell::LogSink log = {});
  void networkChanged();

 private:
  std::function<bridge::Future<int>()> flush_;
  shell::LogSink log_;
};

}  // namespace vexo::app::tunnels
