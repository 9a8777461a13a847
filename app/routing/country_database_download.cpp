/*
 * Downloads the country database from monthly mirrors, unpacks it under a size limit and keeps the
 * core's geoip slot filled from it. downloadCountryDatabase tries the mirrors in turn through
 * downloadFromMirror, where the reply's signals, a timer and the model's cancel hook share one
 * MirrorState and finishMirror settles its promise. Installing and repairing the slot both go
 * through refreshClashGeoipSlot, which also adds or resolves the routing issue.
 * countryDatabaseCalls binds these steps for the downloader model. The model and the issues list
 * may go during a wait and are held by QPointer; the core API is held by plain pointer or
 * reference and must outlive the work.
 */
#include "app/routing/country_database_download.hpp"

#include <QMetaEnum>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <utility>

#include "app/diagnostics/scrub/error_log_text.hpp"
#include "app/routing/routing_issues_model.hpp"
#include "app/tunnels/auto/auto_member_rows.hpp"
#include "platform/files.hpp"

namespace vexo::app::routing {

namespace country_download_detail {

using Bytes = std::vector<std::uint8_t>;
constexpr char kUserAgent[] = "VexoZaviraClient/0.6 (geo-updater)";
// A failed cleanup adds its issue under this key and a later good one resolves it by the same key,
// so both must use this constant.
constexpr char kCleanupKey[] = "cleanup:retired";

std::string logText(const std::exception_ptr& failure) { return diagnostics::errorLogText(failure).toStdString(); }

// An empty sink is allowed and drops the line.
void logLine(const shell::LogSink& log, const std::string& line) {
  if (log) log(line);
}

std::string networkErrorName(QNetworkReply::NetworkError error) {
  const char* name = QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(error);
  // valueToKey gives null for a value the enum has no name for; the number is logged then.
  return name != nullptr ? name : "network error " + std::to_string(static_cast<int>(error));
}

// Ignores case, so "X.MMDB.GZ" counts too. Only the end of the string is looked at: an address
// with a query after the suffix is not taken as gzip. The unsigned char parameter keeps tolower
// defined for bytes above 127.
bool endsWithGz(std::string address) {
  std::transform(address.begin(), address.end(), address.begin(), [](unsigned char c) { return std::tolower(c); });
  return address.size() >= 3 && address.compare(address.size() - 3, 3, ".gz") == 0;
}

// The extra roots add to the system's and do not replace them. FixedString takes each path
// literally, so a "*" or "[" in it is no pattern.
QList<QSslCertificate> trustedRoots(const std::vector<std::filesystem::path>& extra) {
  QList<QSslCertificate> roots = QSslConfiguration::systemCaCertificates();
  for (const auto& file : extra)
    roots.append(QSslCertificate::fromPath(QString::fromStdString(file.string()), QSsl::Pem,
                                           QSslCertificate::PatternSyntax::FixedString));
  return roots;
}

// One download between the reply's signals.
struct MirrorState {
  bridge::Promise<Bytes> promise;
  CountryDatabaseMirror mirror;
  CountryDatabaseDownloadSettings settings;
  QPointer<shell::CountryDatabaseDownloader> model;
  // Created without a parent, so finishMirror has to release it.
  QNetworkAccessManager* client = nullptr;
  QNetworkReply* reply = nullptr;
  common::Clock::TimerId limitTimer = 0;
  // limitTimer holds a live timer id only while this is true.
  bool limitArmed = false;
  bool timedOut = false;
  bool tooLarge = false;
  // Set once, in finishMirror. A timer, cancel hook or second finished signal that comes later
  // sees it and does nothing.
  bool settled = false;
  // Set when a 200 reply is first read. It keeps later chunks from resetting the counters, and
  // tells a "chunk stall" from a "connect timed out".
  bool lengthSeen = false;
  std::int64_t received = 0;
  // 0 means that the length is not known.
  std::int64_t total = 0;
  common::Clock::TimePoint lastNotice{};
  Bytes body;

  // A model that is gone counts as a cancel, since nobody is left to take the result.
  bool cancelled() const { return !model || model->cancelRequested(); }

  // One timer serves both limits: it starts with connectLimit and is armed again with stallLimit
  // after each kept chunk. The callback holds a weak pointer, so a waiting timer does not keep the
  // download's state alive.
  void armLimit(std::chrono::milliseconds limit, const std::shared_ptr<MirrorState>& self) {
    if (limitArmed) settings.clock->cancel(limitTimer);
    limitTimer = settings.clock->schedule(limit, [weak = std::weak_ptr<MirrorState>(self)] {
      auto state = weak.lock();
      if (!state || state->settled) return;
      state->limitArmed = false;
      // The flag must be set before abort(), which can emit finished before it returns;
      // finishMirror reads the flag to name the cause.
      state->timedOut = true;
      state->reply->abort();
    });
    limitArmed = true;
  }
};

void noteLength(MirrorState& state) {
  if (state.lengthSeen) return;
  state.lengthSeen = true;
  const QVariant length = state.reply->header(QNetworkRequest::ContentLengthHeader);
  const qint64 declared = length.isValid() ? length.toLongLong() : 0;
  // A missing, zero or negative length ends as 0, the unknown total.
  state.total = declared >= 1 ? declared : 0;
  state.received = 0;
  if (state.model) state.model->setProgress(0, state.total);
}

void readChunks(const std::shared_ptr<MirrorState>& state) {
  const QVariant status = state->reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  // Only a 200's body is kept; another status fails once finished.
  if (!status.isValid() || status.toInt() != 200) {
    // Read and dropped, so an error page does not pile up in the reply's buffer.
    state->reply->readAll();
    return;
  }
  noteLength(*state);
  const QByteArray chunk = state->reply->readAll();
  if (chunk.isEmpty()) return;
  if (state->cancelled()) {
    state->reply->abort();
    return;
  }
  // Checked before the copy, so body never grows past maxBytes. With a limit of 100 and 90 bytes
  // held, a chunk of 10 is kept and one of 11 stops the download.
  if (state->body.size() + static_cast<std::size_t>(chunk.size()) > state->settings.maxBytes) {
    state->tooLarge = true;
    state->reply->abort();
    return;
  }
  state->body.insert(state->body.end(), chunk.begin(), chunk.end());
  state->received += chunk.size();
  state->armLimit(state->settings.stallLimit, state);
  const auto now = state->settings.clock->now();
  // Limits how often the model is told. The last chunk's figures may be skipped here; finishMirror
  // reports the final ones.
  if (now - state->lastNotice >= state->settings.progressInterval) {
    state->lastNotice = now;
    if (state->model) state->model->setProgress(state->received, state->total);
  }
}

// Returns null on success. The order of the checks decides the cause that is told: an abort from
// this side also leaves an error on the reply, so cancel, timeout and size come before anything
// the reply says. A cancel during a stall is thus a cancel.
std::exception_ptr finishedFailure(MirrorState& state) {
  if (state.cancelled()) return std::make_exception_ptr(shell::CountryDatabaseCancelled());
  if (state.timedOut)
    return std::make_exception_ptr(
        shell::CountryDatabaseStalled(state.lengthSeen ? "chunk stall" : "connect timed out"));
  if (state.tooLarge)
    return std::make_exception_ptr(CountryDatabaseFormatError("the download is larger than " +
                                                              std::to_string(state.settings.maxBytes) + " bytes"));
  const QVariant status = state.reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  // Comes before the reply's own error, because Qt reports an error for a status such as 404 as
  // well and the number says more.
  if (status.isValid() && status.toInt() != 200)
    return std::make_exception_ptr(HttpStatusError(status.toInt(), state.mirror.address));
  // A reply that ended without any HTTP status is a failure even if it carries no error.
  if (state.reply->error() != QNetworkReply::NoError || !status.isValid())
    return std::make_exception_ptr(shell::CountryDatabaseNetworkError(networkErrorName(state.reply->error())));
  return nullptr;
}

void finishMirror(const std::shared_ptr<MirrorState>& state) {
  if (state->settled) return;
  // Picks up data that is still unread when the reply finishes. After an abort from this side the
  // rest is not wanted.
  if (!state->timedOut && !state->tooLarge && !state->cancelled()) readChunks(state);
  state->settled = true;
  if (state->limitArmed) state->settings.clock->cancel(state->limitTimer);
  if (state->model) {
    state->model->setCurrentClient({});
    state->model->setProgress(state->received, state->total);
  }
  std::exception_ptr failure = finishedFailure(*state);
  Bytes bytes;
  if (!failure) {
    // An exception must not escape into Qt's signal delivery, so a broken or oversized gzip
    // becomes the promise's error.
    try {
      bytes = endsWithGz(state->mirror.address) ? gunzipCountryDatabase(state->body, state->settings.maxBytes)
                                                : std::move(state->body);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  // Closing the client shuts its connections; the reply goes with it.
  state->client->deleteLater();
  // Settled last, so whoever waits finds the cancel hook cleared and the final progress set.
  if (failure) state->promise.set_error(failure);
  else state->promise.set_value(std::move(bytes));
}

void addDownloadIssue(RoutingIssuesModel* issues, const CountryDatabaseEndpoints& endpoints,
                      const std::string& detail) {
  if (!issues) return;
  // The source address is the issue's key. refreshClashGeoipSlot resolves by the same address, so
  // a later good store clears the issue of an earlier failed download.
  issues->add(tunnels::RoutingIssue{tunnels::RoutingIssueKind::downloadFailed, endpoints.sourceAddress,
                                    tunnels::displayHost(endpoints.sourceAddress), bridge::SourceRole::geoip, detail});
}

// Takes its arguments by value because the caller's may be gone once the coroutine waits. The bool
// result is dropped: a failed store has already been logged and added as an issue, and it does not
// fail the update.
bridge::Future<void> installGeoipSlot(const bridge::CoreApi* api, QPointer<RoutingIssuesModel> issues,
                                      CountryDatabaseEndpoints endpoints, shell::LogSink log, Bytes bytes) {
  auto refreshing = refreshClashGeoipSlot(*api, std::move(bytes), issues.data(), endpoints, std::move(log), true);
  co_await refreshing;
}

Bytes readLoadedDatabase(const shell::CountryDatabaseDownloader& model) {
  // Any source but `cached` reads the bundled file. A file that cannot be read, or is over the
  // size cap, throws.
  const std::filesystem::path& file = model.source() == shell::CountryDatabaseSource::cached ? model.files().downloaded
                                                                                             : model.files().bundled;
  auto read = platform::read_regular_file(file, shell::kCountryDatabaseMaxBytes);
  if (!read) throw std::runtime_error(platform::regular_file_error_text(read.error().code));
  return std::move(*read);
}

}  // namespace country_download_detail

namespace cdl = country_download_detail;

std::string countryDatabaseMonthText(std::chrono::system_clock::time_point now, int monthsBack) {
  const std::chrono::year_month_day day{std::chrono::floor<std::chrono::days>(now)};
  // year_month arithmetic carries across the year: January 2025 with monthsBack 1 gives "2024-12".
  // The date is taken in UTC, not local time.
  const std::chrono::year_month month = std::chrono::year_month(day.year(), day.month()) -
                                        std::chrono::months(monthsBack);
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u", static_cast<int>(month.year()), static_cast<unsigned>(month.month()));
  return text;
}

std::vector<CountryDatabaseMirror> countryDatabaseMirrors(const CountryDatabaseEndpoints& endpoints,
                                                          std::chrono::system_clock::time_point now) {
  const auto address = [&](int back) {
    return endpoints.downloadBase + "/free/dbip-country-lite-" + countryDatabaseMonthText(now, back) + ".mmdb.gz";
  };
  // The order is the order of trying: if this month's file cannot be had, the previous month's is
  // next.
  return {{endpoints.vendorName + " Lite (current month)", address(0)},
          {endpoints.vendorName + " Lite (previous month)", address(1)}};
}

// Gives the short reason for the log and the issue. `failure` must not be null, as it is rethrown
// to find its type.
std::string downloadFailureReason(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const HttpStatusError& e) {
    return "HTTP " + std::to_string(e.status());
  } catch (const shell::CountryDatabaseStalled&) {
    return "timed out";
  } catch (const shell::CountryDatabaseNetworkError&) {
    return "network error";
  } catch (const CountryDatabaseFormatError&) {
    return "not a valid file";
  } catch (...) {
    return "download failed";
  }
}

// Unpacks in steps of 64 KiB and checks the size after each, so a small input that expands hugely
// is stopped at most one buffer past the limit. Reading ends with the first gzip member; bytes
// after it are ignored.
std::vector<std::uint8_t> gunzipCountryDatabase(const std::vector<std::uint8_t>& packed, std::uint64_t maxBytes) {
  z_stream stream{};
  // 16 + 15: a gzip wrapper only, the largest window.
  if (inflateInit2(&stream, 16 + 15) != Z_OK) throw CountryDatabaseFormatError("the gzip decoder did not start");
  std::vector<std::uint8_t> out;
  stream.next_in = const_cast<Bytef*>(packed.data());
  stream.avail_in = static_cast<uInt>(packed.size());
  std::uint8_t buffer[65536];
  int result = Z_OK;
  while (result != Z_STREAM_END) {
    stream.next_out = buffer;
    stream.avail_out = sizeof buffer;
    result = inflate(&stream, Z_NO_FLUSH);
    if (result != Z_OK && result != Z_STREAM_END) break;
    const std::size_t produced = sizeof buffer - stream.avail_out;
    if (out.size() + produced > maxBytes) {
      result = Z_MEM_ERROR;
      // Leaves the loop instead of throwing here, so that inflateEnd frees the decoder first.
      break;
    }
    out.insert(out.end(), buffer, buffer + produced);
    // With no input left and nothing produced, more calls could not reach the end of the stream.
    if (result == Z_OK && produced == 0 && stream.avail_in == 0) {
      result = Z_BUF_ERROR;  // cut short
      break;
    }
  }
  inflateEnd(&stream);
  if (result == Z_MEM_ERROR)
    throw CountryDatabaseFormatError("the unpacked database is larger than " + std::to_string(maxBytes) + " bytes");
  if (result != Z_STREAM_END) throw CountryDatabaseFormatError("not a valid gzip file");
  return out;
}

// Starts the request and returns at once; finishMirror settles the future later. The shared state
// is kept alive by the lambdas connected to the reply. They have the client as their context, so
// deleting the client drops them and the state with them.
bridge::Future<std::vector<std::uint8_t>> downloadFromMirror(shell::CountryDatabaseDownloader& model,
                                                             CountryDatabaseMirror mirror,
                                                             CountryDatabaseDownloadSettings settings) {
  auto state = std::make_shared<cdl::MirrorState>();
  state->mirror = std::move(mirror);
  state->settings = std::move(settings);
  state->model = &model;
  auto answer = state->promise.future();

  state->client = new QNetworkAccessManager();
  // Goes straight to the mirror, past any proxy set for the application or the system.
  state->client->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
  // The reply has to outlive its finished signal, as finishMirror still reads its status and
  // error.
  state->client->setAutoDeleteReplies(false);
  QNetworkRequest request(QUrl(QString::fromStdString(state->mirror.address)));
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  tls.setCaCertificates(cdl::trustedRoots(state->settings.extraRoots));
  tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
  request.setSslConfiguration(tls);
  request.setRawHeader("User-Agent", cdl::kUserAgent);
  // The body is kept as sent: the .gz is unpacked here, bounded.
  request.setRawHeader("Accept-Encoding", "identity");
  request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
  request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  state->reply = state->client->get(request);
  QObject::connect(state->reply, &QNetworkReply::readyRead, state->client, [state] { cdl::readChunks(state); });
  QObject::connect(state->reply, &QNetworkReply::finished, state->client, [state] { cdl::finishMirror(state); });
  // The hook holds a weak pointer, so a model that keeps it does not keep the download's state.
  // The abort ends in finishMirror like any other finish.
  model.setCurrentClient([weak = std::weak_ptr<cdl::MirrorState>(state)] {
    if (auto held = weak.lock(); held && !held->settled) held->reply->abort();
  });
  // Armed after the reply is set, because the timer's callback aborts that reply.
  state->armLimit(state->settings.connectLimit, state);
  return answer;
}

// Gives the bytes of the first mirror that works. If all fail, it throws the first failure, not
// the last one. The model and the issues list are watched through QPointer, as either may be
// deleted during a download.
bridge::Future<std::vector<std::uint8_t>> downloadCountryDatabase(shell::CountryDatabaseDownloader& model,
                                                                  RoutingIssuesModel* issuesIn,
                                                                  CountryDatabaseDownloadSettings settings) {
  QPointer<shell::CountryDatabaseDownloader> self(&model);
  QPointer<RoutingIssuesModel> issues(issuesIn);
  const std::vector<CountryDatabaseMirror> mirrors = countryDatabaseMirrors(settings.endpoints, settings.now());
  std::exception_ptr first;
  std::exception_ptr cancel;
  for (const auto& mirror : mirrors) {
    if (!self) throw shell::CountryDatabaseCancelled();
    if (self->cancelRequested()) {
      cancel = std::make_exception_ptr(shell::CountryDatabaseCancelled());
      break;
    }
    self->setProgress(0, 0);
    self->setCurrentMirror(mirror.label);
    std::exception_ptr failure;
    try {
      auto downloading = downloadFromMirror(*self, mirror, settings);
      auto bytes = co_await downloading;
      co_return bytes;
    } catch (...) {
      failure = std::current_exception();
    }
    // Asked again after the wait: a cancel ends the loop whatever error the mirror gave, and the
    // next one is not tried.
    if (!self || self->cancelRequested()) {
      cancel = std::make_exception_ptr(shell::CountryDatabaseCancelled());
      break;
    }
    if (!first) first = failure;
  }
  // Leaves before the log line and the issue below, so a cancel is not recorded as a failed
  // download.
  if (cancel) std::rethrow_exception(cancel);
  if (self) self->setCurrentMirror(std::nullopt);
  // Reached without a failure only if the list of mirrors was empty.
  if (!first) first = std::make_exception_ptr(shell::CountryDatabaseNetworkError("No mmdb mirror produced a response"));
  const std::string host = tunnels::displayHost(settings.endpoints.sourceAddress);
  const std::string reason = downloadFailureReason(first);
  cdl::logLine(settings.log,
               "db-ip download (" + host + ") failed on every mirror: " + reason + " (" + cdl::logText(first) + ")");
  cdl::addDownloadIssue(issues.data(), settings.endpoints, reason);
  std::rethrow_exception(first);
}

// Answers false instead of throwing when the store fails, after logging it and adding an issue.
// The bytes are taken by value, so they live in the coroutine until the store is done.
bridge::Future<bool> refreshClashGeoipSlot(const bridge::CoreApi& api, std::vector<std::uint8_t> bytes,
                                           RoutingIssuesModel* issuesIn, const CountryDatabaseEndpoints& endpointsIn,
                                           shell::LogSink log, bool settleMissing) {
  QPointer<RoutingIssuesModel> issues(issuesIn);
  // Copied because the caller's reference may not last through the wait.
  const CountryDatabaseEndpoints endpoints = endpointsIn;
  std::exception_ptr failure;
  try {
    auto storing = api.storeDbipGeoip(bytes);
    co_await storing;
  } catch (...) {
    failure = std::current_exception();
  }
  const std::string host = tunnels::displayHost(endpoints.sourceAddress);
  if (failure) {
    const std::string text = cdl::logText(failure);
    cdl::logLine(log, "clash geoip slot (" + host + ") refresh failed: " + text);
    cdl::addDownloadIssue(issues.data(), endpoints, text);
    co_return false;
  }
  if (issues) {
    issues->resolve(tunnels::RoutingIssueKind::downloadFailed, endpoints.sourceAddress);
    // An install passes true. A repair passes false and leaves the missing-at-connect issue
    // standing, as the rewritten slot applies only at the next connect.
    if (settleMissing) issues->resolve(tunnels::RoutingIssueKind::missingAtConnect, endpoints.sourceAddress);
  }
  co_return true;
}

// Rewrites the slot from the database already loaded, without a download. The early returns log
// why and leave the slot as it is; only an unreadable database file also adds an issue.
bridge::Future<void> repairGeoIpSlot(const bridge::CoreApi& api, shell::CountryDatabaseDownloader& model,
                                     RoutingIssuesModel* issuesIn, CountryDatabaseEndpoints endpoints,
                                     shell::LogSink log) {
  QPointer<RoutingIssuesModel> issues(issuesIn);
  const std::string host = tunnels::displayHost(endpoints.sourceAddress);
  if (model.busy()) {
    cdl::logLine(log, "clash geoip slot (" + host + ") repair: left to the country database update that is running");
    co_return;
  }
  std::optional<std::vector<std::uint8_t>> bytes;
  try {
    bytes = loadedCountryDatabaseBytes(model);
  } catch (const std::exception& e) {
    cdl::logLine(log, "clash geoip slot (" + host + ") repair: the loaded country database could not be read: " +
                          cdl::logText(std::current_exception()));
    cdl::addDownloadIssue(issues.data(), endpoints, e.what());
    co_return;
  }
  // Nothing loaded is no failure, so this adds no issue.
  if (!bytes) {
    cdl::logLine(log, "clash geoip slot (" + host + ") repair: no country database is loaded to rewrite it from");
    co_return;
  }
  // A download that started meanwhile writes the slot itself.
  if (model.busy()) {
    cdl::logLine(log, "clash geoip slot (" + host + ") repair: left to the country database update that is running");
    co_return;
  }
  auto refreshing = refreshClashGeoipSlot(api, std::move(*bytes), issues.data(), endpoints, log, false);
  // Only success is logged here; a failed store was logged by refreshClashGeoipSlot.
  if (co_await refreshing)
    cdl::logLine(log, "clash geoip slot (" + host +
                          ") rewritten from the loaded country database; it applies at the next connect");
}

// An empty result means nothing is loaded. A loaded database whose file cannot be read throws
// instead, so callers have to handle both.
std::optional<std::vector<std::uint8_t>> loadedCountryDatabaseBytes(const shell::CountryDatabaseDownloader& model) {
  if (!model.loaded()) return std::nullopt;
  return cdl::readLoadedDatabase(model);
}

bridge::Future<void> cleanRetiredGeoSlots(const bridge::CoreApi& api, RoutingIssuesModel* issuesIn,
                                          shell::LogSink log) {
  QPointer<RoutingIssuesModel> issues(issuesIn);
  std::exception_ptr failure;
  std::uint64_t removed = 0;
  try {
    auto cleaning = api.cleanRetiredGeoSlots();
    removed = co_await cleaning;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    const std::string text = cdl::logText(failure);
    cdl::logLine(log, "geo cache: retired-slot cleanup failed: " + text);
    // Checked after the wait, during which the issues list may have been deleted.
    if (issues)
      issues->add(tunnels::RoutingIssue{tunnels::RoutingIssueKind::cleanupFailed, cdl::kCleanupKey, "geo-cache",
                                        std::nullopt, text});
    co_return;
  }
  if (removed > 0) cdl::logLine(log, "geo cache: removed " + std::to_string(removed) + " retired slot(s)");
  // Runs even when nothing was removed: a cleanup with 0 slots still clears an earlier failure.
  if (issues) issues->resolve(tunnels::RoutingIssueKind::cleanupFailed, cdl::kCleanupKey);
}

shell::CountryDatabaseCalls countryDatabaseCalls(const bridge::CoreApi& api, RoutingIssuesModel* issuesIn,
                                                 CountryDatabaseDownloadSettings settings) {
  // Kept as a raw pointer by the lambdas below, so the core API must outlive the returned calls.
  const bridge::CoreApi* core = &api;
  QPointer<RoutingIssuesModel> issues(issuesIn);
  // One constant copy of the settings serves both the download and the slot refresh.
  auto shared = std::make_shared<const CountryDatabaseDownloadSettings>(std::move(settings));
  shell::CountryDatabaseCalls calls;
  calls.loadIntoCore = [core](const shell::CountryDatabaseCalls::Bytes& bytes) { return core->geoLoadDb(bytes); };
  calls.download = [issues, shared](shell::CountryDatabaseDownloader& model) {
    // The settings are copied into the coroutine here, so a running download does not depend on
    // `calls` staying alive.
    return downloadCountryDatabase(model, issues.data(), *shared);
  };
  calls.refreshGeoipSlot = [core, issues, shared](const shell::CountryDatabaseCalls::Bytes& bytes) {
    return cdl::installGeoipSlot(core, issues, shared->endpoints, shared->log, bytes);
  };
  calls.lookupsReady = [core] { tunnels::HostCountryLookup::shared(*core).setLoaded(true); };
  calls.clearLookups = [core] { tunnels::HostCountryLookup::shared(*core).clearCache(); };
  return calls;
}

}  // namespace vexo::app::routing
