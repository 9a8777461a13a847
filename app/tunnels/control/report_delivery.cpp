/*
 * Carries queued items from disk to the report endpoint and turns each outcome into a decision to
 * keep or remove the item. A trigger starts an uploader's flush, drainQueue walks a snapshot of
 * the queue, and ReportSender wraps each item in an envelope, posts it and maps the status to a
 * DeliveryResult. At the bottom, postJsonAnswer runs one Qt request whose signals and time limit
 * share a PostState, so that the promise is settled once. Failures of a post become retryable
 * results, while failures of the queue file travel up to the trigger, which logs them.
 */
#include "app/tunnels/control/report_delivery.hpp"

#include <QMetaEnum>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>

#include <algorithm>
#include <type_traits>
#include <utility>

#include "app/tunnels/store/zavira_entry.hpp"

namespace vexo::app::tunnels {

namespace report_delivery_detail {

constexpr char kSenderTag[] = "[ReportSender] ";
constexpr char kUploaderTag[] = "[ReportUploader] ";
constexpr qint64 kAnswerChunk = 16384;

std::string networkErrorName(QNetworkReply::NetworkError error) {
  // valueToKey() gives null for a value without a key in the enum; the number is used then.
  const char* name = QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(error);
  return name != nullptr ? name : "network error " + std::to_string(static_cast<int>(error));
}

// What one post keeps between the reply's signals.
struct PostState {
  bridge::Promise<PostAnswer> promise;
  std::shared_ptr<common::Clock> clock;
  common::Clock::TimerId limitTimer = 0;
  // True only while the timer is pending, so finishPost does not cancel a timer that has already
  // fired.
  bool limitArmed = false;
  bool timedOut = false;
  bool settled = false;
  PostAnswer answer;
};

// Settles the promise from what the reply and the state hold. The order of the branches matters: a
// cut answer also ends through abort(), yet its status has arrived and counts as an answer, while
// a timed-out post is an error even if a status line came in before the limit.
void finishPost(const std::shared_ptr<PostState>& state, QNetworkAccessManager* client, QNetworkReply* reply) {
  if (state->settled) return;
  state->settled = true;
  if (state->limitArmed) state->clock->cancel(state->limitTimer);
  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (state->answer.bodyCut && status.isValid()) {
    state->answer.status = status.toInt();
    state->promise.set_value(state->answer);
  } else if (state->timedOut) {
    state->promise.set_error(std::make_exception_ptr(ReportPostError("no answer within the time limit")));
  } else if (status.isValid() && status.toInt() > 0) {
    state->answer.status = status.toInt();
    state->promise.set_value(state->answer);
  } else {
    state->promise.set_error(std::make_exception_ptr(ReportPostError(networkErrorName(reply->error()))));
  }
  // Closing the client shuts its connections; the reply goes with it.
  client->deleteLater();
}

// Reads and discards the body while counting its bytes. An answer of exactly 65536 bytes takes
// four full chunks and passes; one byte more sets bodyCut and aborts. The flag is set before
// abort() because abort() can emit finished at once, and finishPost must already see it.
void drainAnswer(const std::shared_ptr<PostState>& state, QNetworkReply* reply) {
  while (!state->answer.bodyCut) {
    const QByteArray chunk = reply->read(kAnswerChunk);
    if (chunk.isEmpty()) break;
    state->answer.bodyBytesRead += chunk.size();
    if (state->answer.bodyBytesRead > kReportAnswerMaxBytes) {
      state->answer.bodyCut = true;
      reply->abort();
    }
  }
}

std::vector<QSslCertificate> loadRoots(const std::filesystem::path& bundle) {
  // FixedString takes the path literally, so characters such as * or [ in it do not act as a
  // pattern. A missing or unreadable bundle gives an empty list, which postJsonAnswer turns into
  // an error.
  const QList<QSslCertificate> roots = QSslCertificate::fromPath(QString::fromStdString(bundle.string()), QSsl::Pem,
                                                                 QSslCertificate::PatternSyntax::FixedString);
  return {roots.begin(), roots.end()};
}

bool hasTextId(const QueueItem& item, const std::string& key) {
  const auto it = item.find(key);
  return it != item.end() && it->is_string();
}

void logLine(const shell::LogSink& log, const std::string& line) {
  if (log) log(line);
}

}  // namespace report_delivery_detail

namespace rdd = report_delivery_detail;

const char* deliveryResultName(DeliveryResult result) {
  switch (result) {
    case DeliveryResult::delivered:
      return "delivered";
    case DeliveryResult::retryable:
      return "retryable";
    case DeliveryResult::rejected:
      return "rejected";
    case DeliveryResult::tooLarge:
      return "tooLarge";
  }
  return "unknown";
}

bridge::Future<PostAnswer> postJsonAnswer(const QUrl& endpoint, const std::vector<PostHeader>& headers,
                                          const QByteArray& body, const PostOptions& options) {
  auto state = std::make_shared<rdd::PostState>();
  state->clock = options.clock ? options.clock : common::systemClock();
  bridge::Future<PostAnswer> answer = state->promise.future();
  // Checked before a client exists, so the headers, the ingest key among them, never go out over
  // plain http.
  if (endpoint.scheme() != QStringLiteral("https") || endpoint.host().isEmpty()) {
    state->promise.set_error(std::make_exception_ptr(ReportPostError("the endpoint is not an https URL")));
    return answer;
  }
  const std::vector<QSslCertificate> roots = rdd::loadRoots(options.trustedRoots);
  if (roots.empty()) {
    state->promise.set_error(
        std::make_exception_ptr(ReportPostError("no trusted root certificates in " + options.trustedRoots.string())));
    return answer;
  }

  auto* client = new QNetworkAccessManager();
  // Set explicitly on this client, so an application-wide proxy does not apply to it.
  client->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
  // A redirect comes back as its own 3xx status, which the sender treats as retryable; body and
  // key are not passed on to another address.
  client->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
  // The reply has to stay alive until finishPost has read its status and error; it goes when the
  // client is deleted.
  client->setAutoDeleteReplies(false);

  QNetworkRequest request(endpoint);
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  // Replacing the list also stops Qt from adding the system's roots later.
  tls.setCaCertificates(QList<QSslCertificate>(roots.begin(), roots.end()));
  tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
  request.setSslConfiguration(tls);
  request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
  request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  for (const auto& header : headers) request.setRawHeader(header.name, header.value);

  QNetworkReply* reply = client->post(request, body);
  // Answers are read in small steps and dropped; never buffered whole.
  reply->setReadBufferSize(rdd::kAnswerChunk);
  // The client is the context object of both connections, so they end when it is deleted. The
  // lambdas hold the state shared, which keeps it alive after this function has returned.
  QObject::connect(reply, &QNetworkReply::readyRead, client, [state, reply] { rdd::drainAnswer(state, reply); });
  QObject::connect(reply, &QNetworkReply::finished, client, [state, client, reply] {
    // Bytes can still be waiting when finished arrives, so they are counted here, and this last
    // read can still cut the answer. After an abort there is nothing more to read.
    if (!state->answer.bodyCut && !state->timedOut) rdd::drainAnswer(state, reply);
    rdd::finishPost(state, client, reply);
  });
  state->limitTimer = state->clock->schedule(options.limit, [state, reply] {
    // The reply may already be deleted once the post is settled, so this test comes before any use
    // of it.
    if (state->settled) return;
    state->limitArmed = false;
    // Set before abort(), whose finished signal leads to finishPost; otherwise the post would fail
    // with the name of the cancelled operation instead of the time limit.
    state->timedOut = true;
    reply->abort();
  });
  state->limitArmed = true;
  return answer;
}

bridge::Future<int> postJson(const QUrl& endpoint, const std::vector<PostHeader>& headers, const QByteArray& body,
                             const PostOptions& options) {
  auto pending = postJsonAnswer(endpoint, headers, body, options);
  const PostAnswer answer = co_await pending;
  co_return answer.status;
}

PostJsonFn qtPostJson(PostOptions options) {
  return [options = std::move(options)](const QUrl& endpoint, const std::vector<PostHeader>& headers,
                                        const QByteArray& body) { return postJson(endpoint, headers, body, options); };
}

std::optional<QUrl> reportEndpointUrl(const std::string& endpoint) {
  const QUrl url(QString::fromStdString(endpoint), QUrl::StrictMode);
  if (!url.isValid() || url.scheme() != QStringLiteral("https") || url.host().isEmpty()) return std::nullopt;
  return url;
}

// Leaves out user info, port, path and query, so nothing secret in those parts of the URL reaches
// a log.
std::string endpointLogText(const QUrl& url) {
  return (url.scheme() + QStringLiteral("://") + url.host()).toStdString();
}

bool isValidIngestKey(std::string_view key) {
  return key.size() == 43 && std::all_of(key.begin(), key.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
         });
}

std::string reportEnvelope(const QueueItem& report, std::string_view kind, common::Clock::TimePoint sentAt) {
  QueueItem envelope = QueueItem::object();
  envelope["schema_version"] = 1;
  envelope["kind"] = std::string(kind);
  envelope["sent_at"] = entryTimeText(std::chrono::floor<std::chrono::milliseconds>(sentAt));
  envelope["report"] = report;
  // The replace handler puts U+FFFD in place of invalid UTF-8. The default handler would throw,
  // and one damaged text in a queued item would then break the send.
  return envelope.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The endpoint and the key are checked once here, from settings_ after the move; this relies on
// settings_ being declared before endpoint_ and keyValid_. The settings do not change later, so
// configured() keeps its answer.
ReportSender::ReportSender(ReportSenderSettings settings, std::shared_ptr<common::Clock> clock, PostJsonFn post,
                           shell::LogSink log)
    : settings_(std::move(settings)),
      endpoint_(reportEndpointUrl(settings_.endpoint)),
      keyValid_(isValidIngestKey(settings_.ingestKey)),
      clock_(clock ? std::move(clock) : common::systemClock()),
      post_(std::move(post)),
      log_(log ? std::move(log) : shell::defaultLogSink()) {
  // Built in the body because it needs clock_, which by now is never null unless the system clock
  // is.
  if (!post_) post_ = qtPostJson(PostOptions{settings_.trustedRoots, settings_.postLimit, clock_});
}

// Tests in the order endpoint, then key, and names the first obstacle. An empty text goes together
// with configured() being true.
std::string ReportSender::notConfiguredReason() const {
  if (settings_.endpoint.empty()) return "no report endpoint is set";
  if (!endpoint_) return "the report endpoint is not an https URL with a host";
  if (settings_.ingestKey.empty()) return "no ingest key is set";
  if (!keyValid_) return "the ingest key is not 43 base64url characters";
  return {};
}

bridge::Future<DeliveryResult> ReportSender::send(QueueItem item, std::string kind) {
  auto attempting = attempt(std::move(item), std::move(kind));
  const SendAttempt done = co_await attempting;
  co_return done.result;
}

bridge::Future<SendAttempt> ReportSender::attempt(QueueItem item, std::string kind) {
  if (!configured()) {
    // Logged once per sender, so repeated attempts do not fill the log. The result is retryable,
    // which keeps the item queued until the settings are there.
    if (!notConfiguredLogged_) {
      notConfiguredLogged_ = true;
      rdd::logLine(log_, std::string(rdd::kSenderTag) + notConfiguredReason() + "; nothing sent");
    }
    co_return SendAttempt{DeliveryResult::retryable, {}};
  }
  const std::string body = reportEnvelope(item, kind, clock_->now());
  // Measured on the whole envelope, not the item alone: 262144 bytes still go out, 262145 do not.
  // The drain removes such an item, as it would be too large next time as well.
  if (body.size() > kReportBodyMaxBytes) {
    rdd::logLine(log_, std::string(rdd::kSenderTag) + "a " + kind + " of " + std::to_string(body.size()) +
                           " bytes is too large; not sent");
    co_return SendAttempt{DeliveryResult::tooLarge, {}};
  }
  const std::vector<PostHeader> headers{
      {"Content-Type", "application/json; charset=utf-8"},
      {"X-Ingest-Key", QByteArray::fromStdString(settings_.ingestKey)},
  };
  // The exception is kept and handled after the try block; the log line and the hook run once for
  // each failed post.
  std::exception_ptr failure;
  int status = 0;
  try {
    auto posting = post_(*endpoint_, headers, QByteArray::fromStdString(body));
    status = co_await posting;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    rdd::logLine(log_, std::string(rdd::kSenderTag) + "sending a " + kind + " to " + endpointLogText(*endpoint_) +
                           " failed: " + shell::errorText(failure));
    if (errorHook_) errorHook_(failure);
    co_return SendAttempt{DeliveryResult::retryable, failure};
  }
  // For example, 204 is delivered, 404 is rejected and leaves the queue, while 302, 429 and 503
  // are retryable and stay. The test for 429 must come before the 4xx range, or a rate limit would
  // discard the report.
  if (status >= 200 && status <= 299) co_return SendAttempt{DeliveryResult::delivered, {}};
  if (status == 429) co_return SendAttempt{DeliveryResult::retryable, {}};
  if (status >= 400 && status <= 499) co_return SendAttempt{DeliveryResult::rejected, {}};
  co_return SendAttempt{DeliveryResult::retryable, {}};
}

// The age is counted in whole seconds. With now at 1000000, an item queued at 395200 is 604800 old
// and still fresh, and one queued at 395199 is stale. A time in the future gives a negative age
// and counts as fresh.
bool isFreshItem(const QueueItem& item, common::Clock::TimePoint now) {
  const auto it = item.find("_queuedAt");
  if (it == item.end() || !it->is_number()) return true;
  const std::int64_t nowSeconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  const double queuedAt = it->get<double>();
  return static_cast<double>(nowSeconds) - queuedAt <= static_cast<double>(kReportItemMaxAgeSeconds);
}

bridge::Future<int> drainQueue(DiagnosticsQueue queue, std::shared_ptr<ReportSender> sender, QueueDrain drain,
                               StatisticsEnabledFn enabled) {
  const std::string tag = rdd::kUploaderTag;
  // An empty function means that no switch applies, which is how the problem reports pass. The
  // switch comes before the configuration check, so turning statistics off clears the queue even
  // when no endpoint is set.
  if (enabled && !enabled()) {
    // Statistics off: what was queued before is never sent later either.
    auto clearing = queue.clear();
    co_await clearing;
    rdd::logLine(sender->log(), tag + "statistics are off; the " + drain.kind + " queue was cleared");
    co_return 0;
  }
  // Asked before reading, so an unconfigured sender leaves the file alone and no item is dropped
  // for its age.
  if (!sender->configured()) {
    rdd::logLine(sender->log(), tag + sender->notConfiguredReason() + "; the " + drain.kind + " queue is kept");
    co_return 0;
  }
  auto reading = queue.readAll();
  // The walk uses this snapshot; items queued while it waits for a post are left for a later
  // flush.
  const std::vector<QueueItem> items = co_await reading;
  int delivered = 0;
  int posted = 0;
  for (const QueueItem& item : items) {
    // Only delivered and rejected items count towards the limit. With a limit of five, two stale
    // items followed by six accepted ones end with five posted, two dropped and one left.
    if (drain.maxPosted && posted >= *drain.maxPosted) break;
    // Sharing switched off while the walk waited for a post: nothing more
    // leaves (the switch's listener empties the file).
    if (enabled && !enabled()) break;
    if (!rdd::hasTextId(item, drain.idKey)) {
      if (drain.endAtItemWithoutId) break;
      continue;
    }
    const std::string id = item.at(drain.idKey).get<std::string>();
    if (isFreshItem(item, sender->clock()->now())) {
      QueueItem copy = item;
      // The queue's own time mark is not part of the report, and it is taken off a copy.
      copy.erase("_queuedAt");
      auto sending = sender->send(std::move(copy), drain.kind);
      const DeliveryResult result = co_await sending;
      // Later items would meet the same endpoint, so the walk ends here, with this item and those
      // after it still queued in their order.
      if (result == DeliveryResult::retryable) break;
      if (result == DeliveryResult::delivered) ++delivered;
      if (result == DeliveryResult::delivered || result == DeliveryResult::rejected) ++posted;
    }
    // Reached by delivered, rejected, too large and stale items alike. Removing each one before
    // the next is sent means that a walk cut short does not post the finished ones again.
    auto removing = queue.removeById(id);
    co_await removing;
  }
  co_return delivered;
}

// The drain receives its own copies and a share of the sender, so the uploader may be destroyed
// before the future is ready.
bridge::Future<int> QueueUploader::flush() const { return drainQueue(queue_, sender_, drain_, enabled_); }

namespace report_delivery_detail {

// Starts a step; a throw before its future exists counts as its failure.
template <class T>
bridge::Future<T> startStep(const std::function<bridge::Future<T>()>& step) {
  // A step that was not set counts as done, with zero for a count, so a chain can leave steps out.
  if (!step) {
    bridge::Promise<T> none;
    if constexpr (std::is_void_v<T>) {
      none.set_value();
    } else {
      none.set_value(T{});
    }
    return none.future();
  }
  try {
    return step();
  } catch (...) {
    return bridge::Future<T>::failure(std::current_exception());
  }
}

void logStepFailure(const shell::LogSink& log, const char* what, const std::exception_ptr& error) {
  logLine(log, std::string(kUploaderTag) + what + " failed: " + shell::errorTypeName(error));
}

// Both steps share one try block, so a failure before the samples also skips their upload. The
// shared steps and the copied log keep the chain independent of the object that started it.
bridge::Future<void> samplesAfterTheirStep(std::shared_ptr<const ConnectUploadSteps> steps, shell::LogSink log) {
  std::exception_ptr failure;
  try {
    auto before = startStep(steps->beforeSamples);
    co_await before;
    auto samples = startStep(steps->flushSamples);
    co_await samples;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) logStepFailure(log, "the error-sample upload", failure);
}

}  // namespace report_delivery_detail

ReportUploadsOnConnect::ReportUploadsOnConnect(ConnectUploadSteps steps, shell::LogSink log)
    : steps_(std::make_shared<const ConnectUploadSteps>(std::move(steps))),
      log_(log ? std::move(log) : shell::defaultLogSink()) {}

void ReportUploadsOnConnect::phaseChanged(bool connected) {
  // Only the change from false to true starts uploads: true, true, false, true starts them twice.
  const bool rising = connected && !wasConnected_;
  // Updated before the steps start, so a call made from inside a step already compares with the
  // new phase.
  wasConnected_ = connected;
  if (!rising) return;
  // The samples chain below starts without waiting for this one, and a failure here does not hold
  // it back. The callback copies the log instead of capturing this.
  rdd::startStep(steps_->flushTelemetry).then([log = log_](const bridge::Future<int>& done) {
    if (done.failed()) rdd::logStepFailure(log, "the statistics upload", done.error());
  });
  rdd::samplesAfterTheirStep(steps_, log_);
}

ReportsOnNetworkChange::ReportsOnNetworkChange(std::function<bridge::Future<int>()> flush, shell::LogSink log)
    : flush_(std::move(flush)), log_(log ? std::move(log) : shell::defaultLogSink()) {}

void ReportsOnNetworkChange::networkChanged() {
  // Passing through startStep turns a flush that throws straight away into a failed future, so the
  // exception is logged here and does not reach whoever reported the network change.
  rdd::startStep(flush_).then([log = log_](const bridge::Future<int>& done) {
    if (done.failed()) rdd::logStepFailure(log, "the problem-report upload", done.error());
  });
}

}  // namespace vexo::app::tunnels
