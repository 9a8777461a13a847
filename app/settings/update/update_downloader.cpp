/*
 * Downloads one installer into a folder, picks up a partial file where it stopped, and names it as
 * the installer only once its length and SHA-256 match the build. A public `download` call starts
 * a coroutine that runs passes over the links; each attempt goes direct and then, after a network
 * failure, through the local proxy port. One Fetch object carries one such exchange on Qt signals
 * and answers with an End value, which the pass loop turns into a result, a dropped link or a
 * back-off. The shared state carries the cancel flag, the cancel signal and the hook that aborts
 * the current request; it has no lock, so calls belong on the thread of the event loop.
 * File-system errors travel up as exceptions and become results at the outermost coroutine.
 */
#include "app/settings/update/update_downloader.hpp"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QRegularExpression>
#include <QTimer>

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "app/bridge/errors.hpp"
#include "app/routing/region_trace.hpp"
#include "app/diagnostics/startup/power_shell.hpp"

namespace vexo::app::settings {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// With no default case, a compiler can warn when an enumerator is missing here; the last return
// serves values outside the enum.
const char* downloadFailureName(DownloadFailure f) {
  switch (f) {
    case DownloadFailure::cancelled:
      return "cancelled";
    case DownloadFailure::damaged:
      return "damaged";
    case DownloadFailure::diskFull:
      return "diskFull";
    case DownloadFailure::network:
      return "network";
    case DownloadFailure::server:
      return "server";
    case DownloadFailure::signature:
      return "signature";
  }
  return "unknown";
}

// Compares only the first byte position. With 500 bytes on disk, "bytes 500-999/1000" passes and
// "bytes 0-999/1000" does not. The end and total are left to the size limit while writing and to
// the final digest.
bool contentRangeAccepted(const std::optional<QByteArray>& contentRange, std::int64_t have) {
  // A partial answer that does not say where its bytes start cannot be
  // appended safely.
  if (!contentRange) return false;
  static const QRegularExpression shape(
      QRegularExpression::anchoredPattern(QStringLiteral("bytes (\\d+)-(\\d+)/(\\d+|\\*)")));
  const QRegularExpressionMatch match = shape.match(QString::fromLatin1(*contentRange));
  if (!match.hasMatch()) return false;
  bool ok = false;
  // A number too large for 64 bits clears `ok` and the range is refused.
  const qlonglong first = match.captured(1).toLongLong(&ok);
  return ok && first == have;
}

std::optional<QUrl> downloadRedirectTarget(const QUrl& current, const QList<QByteArray>& locations,
                                           const QSet<QString>& allowedHosts, int followed) {
  // Several Location headers leave it unclear where to go, so they are refused just like a chain
  // that has reached the limit. A missing header is passed on as an empty optional.
  if (followed >= kDownloadRedirectLimit || locations.size() > 1) return std::nullopt;
  std::optional<QString> location;
  if (!locations.isEmpty()) location = QString::fromUtf8(locations.front());
  return followRedirect(current, location, allowedHosts);
}

QString installerFileName(const UpdateBuild& build) {
  // The path stays percent-encoded while it is split, so an encoded slash does not count as a
  // separator: "a%2Fb.exe" is one segment, decoded next and turned into "a_b.exe".
  const QString path = build.url.path(QUrl::FullyEncoded);
  const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
  const QString segment = slash < 0 ? path : path.mid(slash + 1);
  QString name = QUrl::fromPercentEncoding(segment.toUtf8());
  for (QChar& c : name) {
    const char16_t u = c.unicode();
    if (u < 0x20 || u == u'\\' || u == u'/' || u == u':' || u == u'*' || u == u'?' || u == u'"' || u == u'<' ||
        u == u'>' || u == u'|')
      c = QLatin1Char('_');
  }
  // Names made only of dots and blanks, such as "..", would point at a folder instead of a file
  // inside it, and an empty one at the download folder itself.
  QString bare = name;
  bare.remove(QLatin1Char('.'));
  if (bare.trimmed().isEmpty()) return QStringLiteral("update");
  // Windows opens a device for these names whatever the extension: the
  // name is kept, behind a "_".
  static const QRegularExpression reserved(
      QRegularExpression::anchoredPattern(QStringLiteral("(CON|PRN|AUX|NUL|COM[0-9]|LPT[0-9])[ ]*(\\..*)?")),
      QRegularExpression::CaseInsensitiveOption);
  // The whole name has to match: "nul.exe" becomes "_nul.exe", while "console.exe" stays as it is.
  if (reserved.match(name).hasMatch()) return QLatin1Char('_') + name;
  return name;
}

namespace download_detail {

// How one attempt ended. `complete` says only that the body came to its end, not that the bytes
// are right; `network` is the value that leads to another try.
enum class End { complete, network, server, oversize, cancelled };

// Unread body bytes Qt may hold before it stops reading the socket, and the
// piece read and written at a time.
constexpr qint64 kReadBufferBytes = 16 << 20;
// 1 MiB for each piece, against 16 MiB that Qt may buffer.
constexpr std::size_t kChunkBytes = 1 << 20;
constexpr auto kNoDataLimit = 30s;

// Identifies the build a partial file belongs to. The digest is lower-cased so that a manifest
// differing only in letter case does not throw the partial away.
std::string descriptionText(const UpdateBuild& build) {
  const nlohmann::json description = {{"url", build.url.toString(QUrl::FullyEncoded).toStdString()},
                                      {"sha256", build.sha256.toLower().toStdString()},
                                      {"size_bytes", build.sizeBytes}};
  return description.dump();
}

// The errno value is kept as the error's code, which the outermost coroutine later compares with
// ENOSPC.
[[noreturn]] void throwFileError(const std::string& what, const fs::path& file, int code) {
  throw fs::filesystem_error(what, file, std::error_code(code, std::generic_category()));
}

// The partial file's length, 0 when there is none.
std::int64_t lengthOf(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  // Only a missing file counts as empty. Any other error is thrown, since taking it for 0 would
  // restart over bytes that may still be there.
  if (ec == std::errc::no_such_file_or_directory) return 0;
  if (ec) throw fs::filesystem_error("update download: reading the partial file's size", file, ec);
  return static_cast<std::int64_t>(size);
}

void removeQuietly(const fs::path& file) {
  std::error_code ignored;
  fs::remove(file, ignored);
}

void removeOrThrow(const fs::path& file) {
  std::error_code ec;
  // Removing a file that does not exist is no error, so callers need not check first.
  fs::remove(file, ec);
  if (ec) throw fs::filesystem_error("update download: deleting a file", file, ec);
}

// The description is small; a plain write, flushed, is enough: a cut one
// fails the comparison and the download starts afresh.
void writeDescription(const fs::path& file, const UpdateBuild& build) {
  const std::string text = descriptionText(build);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throwFileError("update download: writing the description", file, errno);
  std::size_t done = 0;
  // A write may take fewer bytes than offered, so the loop goes on from `done`; a signal merely
  // repeats the call.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before `close`, which may overwrite errno.
      const int code = errno;
      ::close(fd);
      throwFileError("update download: writing the description", file, code);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && errno != EINTR) throwFileError("update download: writing the description", file, errno);
}

// The partial file, written chunk by chunk as the body arrives.
class PartialFile {
 public:
  PartialFile() = default;
  // The object owns its descriptor; a copy would close the same number twice.
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  ~PartialFile() { close(); }

  // Appending continues a resumed file, truncating starts it over. Expects that no file is open in
  // this object.
  void open(const fs::path& file, bool append) {
    path_ = file;
    // Never through a link planted under the name.
    fd_ = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (append ? O_APPEND : O_TRUNC), 0600);
    if (fd_ < 0) throwFileError("update download: opening the partial file", file, errno);
  }
  void write(const char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::write(fd_, data + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throwFileError("update download: writing the partial file", path_, errno);
      done += static_cast<std::size_t>(n);
    }
  }
  bool isOpen() const { return fd_ >= 0; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closing as the end of a body: a failure there is a write failure.
  void closeChecked() {
    if (fd_ < 0) return;
    // Given up before closing, so the destructor does not close the same number again when this
    // throws.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 && errno != EINTR) throwFileError("update download: closing the partial file", path_, errno);
  }

 private:
  fs::path path_;
  int fd_ = -1;
};

// SHA-256 over a file's bytes: read from disk, or fed as they are written.
class FileDigest {
 public:
  FileDigest() { reset(); }

  // Also the way to start over: the old bytes are forgotten and the length returns to 0 with them.
  void reset() {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1)
      throw std::runtime_error("SHA-256 is not available");
    length_ = 0;
  }
  void add(const char* data, std::size_t size) {
    EVP_DigestUpdate(ctx_.get(), data, size);
    length_ += static_cast<std::int64_t>(size);
  }
  // The file's bytes (its first `limit` bytes), streamed.
  void addFile(const fs::path& file, std::optional<std::int64_t> limit) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throwFileError("update download: reading a file to hash", file, errno);
    std::vector<char> buffer(1 << 20);
    // Without a limit the largest value stands in, so only the end of the file stops the loop.
    std::int64_t left = limit.value_or(std::numeric_limits<std::int64_t>::max());
    while (left > 0) {
      const auto want = static_cast<std::size_t>(
          std::min<std::int64_t>(left, static_cast<std::int64_t>(buffer.size())));
      const ssize_t n = ::read(fd, buffer.data(), want);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int code = errno;
        ::close(fd);
        throwFileError("update download: reading a file to hash", file, code);
      }
      // A file shorter than the limit ends here without an error; `length` then tells how much was
      // hashed.
      if (n == 0) break;
      add(buffer.data(), static_cast<std::size_t>(n));
      left -= n;
    }
    ::close(fd);
  }
  std::int64_t length() const { return length_; }
  // The digest so far as 64 lower-case hexadecimal digits; feeding goes on.
  QString hex() const {
    // Finalizing ends a context for further input, so it is done on a copy and the running one
    // stays usable.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> copy(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!copy || EVP_MD_CTX_copy_ex(copy.get(), ctx_.get()) != 1 || EVP_DigestFinal_ex(copy.get(), digest, &size) != 1)
      throw std::runtime_error("SHA-256 is not available");
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(digest), static_cast<int>(size)).toHex());
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
  std::int64_t length_ = 0;
};

// Progress of one download over all its attempts, at most every 250 ms.
struct Reporter {
  std::int64_t total = 0;
  std::function<void(DownloadProgress)> listener;
  std::chrono::steady_clock::time_point lastAt{};
  // Empty until the first report, which therefore goes out without waiting for the interval.
  std::optional<std::int64_t> lastOffset;
  // Body bytes taken from the network over all attempts. Unlike the offset it never goes back when
  // a server restarts the file, so a difference between two readings means a link delivered data.
  std::int64_t received = 0;
  // The partial file's digest, fed as chunks are written, so that the
  // finished file needs no second read; it follows the file only while its
  // length is the file's.
  FileDigest digest;

  void report(std::int64_t offset) {
    lastAt = std::chrono::steady_clock::now();
    lastOffset = offset;
    if (listener) listener(DownloadProgress{offset, total});
  }
  void maybeReport(std::int64_t offset) {
    if (!lastOffset || std::chrono::steady_clock::now() - lastAt >= 250ms) report(offset);
  }
  void finalReport(std::int64_t offset) {
    // Sends the last position if the interval had held it back, and nothing if the listener
    // already has it.
    if (lastOffset != offset) report(offset);
  }
};

}  // namespace download_detail

namespace dd = download_detail;

namespace download_detail {

struct DownloaderState {
  UpdateDownloaderOptions options;
  bool running = false;
  // Stays set after a cancel until the next download clears it, so each step of the old run can
  // still notice it.
  bool cancelRequested = false;
  // Wakes a run that sits in its back-off, where there is no request to abort.
  std::shared_ptr<bridge::Promise<void>> cancelSignal;
  std::function<void()> closeClient;  // aborts the request under way
};
using StatePtr = std::shared_ptr<DownloaderState>;

struct Files {
  fs::path installer;
  fs::path partial;
  fs::path description;
};

// One ranged GET at one link through one proxy choice.
struct Fetch : std::enable_shared_from_this<Fetch> {
  StatePtr state;
  UpdateBuild build;
  Files files;
  std::shared_ptr<Reporter> reporter;
  QNetworkProxy proxyChoice;
  QSet<QString> allowedHosts;
  bridge::Promise<End> promise;

  QNetworkAccessManager* client = nullptr;
  // Also tells the hops apart: slots compare it with the reply they were connected for, so a late
  // signal of an earlier hop is ignored.
  QPointer<QNetworkReply> reply;
  QTimer* limit = nullptr;
  QUrl link;
  int redirects = 0;
  // Bytes already on disk that the request asks to skip; set to 0 when the server sends the whole
  // file instead.
  std::int64_t have = 0;
  std::int64_t offset = 0;
  bool headSeen = false;
  bool redirecting = false;
  bool accepted = false;
  // Set once by `finish`. From then on `guarded` drops signals, which keeps them from answering
  // the promise again.
  bool settled = false;
  bool timedOut = false;
  std::optional<End> ending;  // decided before the reply finished
  PartialFile file;
  std::vector<char> chunk;
  std::chrono::steady_clock::time_point lastData{};

  void start(const QUrl& first) {
    client = new QNetworkAccessManager();
    client->setProxy(proxyChoice);
    // Qt must not follow redirects by itself, as each target has to pass the host check first.
    client->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    client->setAutoDeleteReplies(false);
    limit = new QTimer(client);
    limit->setSingleShot(true);
    QObject::connect(limit, &QTimer::timeout, client, [weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self || !self->reply) return;
      // While the body streams, the limit counts from the last data (kept
      // as a time, so that chunks do not restart a timer each).
      if (self->accepted) {
        // If the last data came 12 s ago when the timer fires, it is set for the remaining 18 s;
        // only a full 30 s of silence aborts.
        const auto quiet = std::chrono::steady_clock::now() - self->lastData;
        if (quiet < kNoDataLimit) {
          self->limit->start(std::chrono::ceil<std::chrono::milliseconds>(kNoDataLimit - quiet));
          return;
        }
      }
      self->timedOut = true;
      self->reply->abort();
    });
    // Holds the exchange weakly, so the shared state does not keep a finished one alive.
    state->closeClient = [weak = weak_from_this()] {
      if (auto self = weak.lock(); self && self->reply) self->reply->abort();
    };
    request(first);
  }

  // Runs once for each hop, so what belongs to a single head is reset while `have` and the
  // redirect count carry over.
  void request(const QUrl& target) {
    link = target;
    headSeen = false;
    redirecting = false;
    QNetworkRequest req(link);
    req.setSslConfiguration(routing::traceTlsConfiguration());
    req.setRawHeader("User-Agent", state->options.userAgent.toUtf8());
    // The body is written as sent: ranges count the file's own bytes.
    req.setRawHeader("accept-encoding", "identity");
    // With 500 bytes on disk this asks for "bytes=500-". With none there is no range header, and
    // `onHead` then takes only a 200.
    if (have >= 1) req.setRawHeader("range", "bytes=" + QByteArray::number(static_cast<qlonglong>(have)) + "-");
    req.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    req.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    req.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    QNetworkReply* r = client->get(req);
    // A slow disk holds the socket back instead of piling the body up here.
    r->setReadBufferSize(kReadBufferBytes);
    reply = r;
    // Connecting within 15 s, then the head within 30 s.
    limit->start(15s);
    // The connection is up and the request is out, so the shorter connecting limit gives way to
    // the one for the head. A head that came first has already set its own.
    QObject::connect(r, &QNetworkReply::requestSent, client, [weak = weak_from_this(), r] {
      if (auto self = weak.lock(); self && self->reply == r && !self->headSeen) self->limit->start(30s);
    });
    QObject::connect(r, &QNetworkReply::metaDataChanged, client, [weak = weak_from_this(), r] {
      if (auto self = weak.lock(); self && self->reply == r) self->guarded([&] { self->onHead(); });
    });
    QObject::connect(r, &QNetworkReply::readyRead, client, [weak = weak_from_this(), r] {
      if (auto self = weak.lock(); self && self->reply == r) self->guarded([&] { self->onData(); });
    });
    QObject::connect(r, &QNetworkReply::finished, client, [weak = weak_from_this(), r] {
      if (auto self = weak.lock(); self && self->reply == r) self->guarded([&] { self->onFinished(); });
    });
  }

  // Errors out of a slot settle the attempt instead of escaping into Qt.
  template <class F>
  void guarded(F&& step) {
    if (settled) return;
    try {
      step();
    } catch (...) {
      fail(std::current_exception());
    }
  }

  bool cancelled() const { return state->cancelRequested; }

  // Ends before the reply finished: abort it and settle when it reports.
  void endWith(End end) {
    // The first reason stands. The abort can bring `onFinished` before it returns, so callers
    // leave right after this call.
    if (!ending) ending = end;
    if (reply) reply->abort();
  }

  void onHead() {
    // Reached from two signals and possibly several times; only the first complete head is judged.
    if (headSeen || ending) return;
    const QVariant statusValue = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!statusValue.isValid()) return;
    headSeen = true;
    limit->start(30s);
    if (cancelled()) return endWith(End::cancelled);
    const int status = statusValue.toInt();
    if (status >= 300 && status <= 399) {
      QList<QByteArray> locations;
      for (const auto& [name, value] : reply->rawHeaderPairs())
        if (name.compare("location", Qt::CaseInsensitive) == 0) locations.append(value);
      const std::optional<QUrl> target = downloadRedirectTarget(link, locations, allowedHosts, redirects);
      if (!target) return endWith(End::server);
      // The next hop waits for `onFinished`, so that this reply has ended before it is replaced.
      redirecting = true;
      redirectTarget = *target;
      return;
    }
    // A 206 is taken only if a range was asked for. A missing content-range stays empty and is
    // refused by the check.
    if (status == 206 && have >= 1) {
      std::optional<QByteArray> range;
      if (reply->hasRawHeader("content-range")) range = reply->rawHeader("content-range");
      if (!contentRangeAccepted(range, have)) return endWith(End::server);
    } else if (status == 200) {
      // The server ignored the range and sends everything, so writing starts again at byte 0 and
      // the old partial is truncated.
      have = 0;
    } else {
      return endWith(End::server);
    }
    // A web page in place of the installer is refused: "text/html; charset=utf-8" yields "text". A
    // missing type yields an empty string and passes.
    const QString type = reply->header(QNetworkRequest::ContentTypeHeader).toString().trimmed();
    if (type.section(QLatin1Char('/'), 0, 0).trimmed().compare(QLatin1String("text"), Qt::CaseInsensitive) == 0)
      return endWith(End::server);
    // Written before the partial file is touched, so that bytes on disk have a description naming
    // their build. Without one, the next run would discard them.
    writeDescription(files.description, build);
    file.open(files.partial, status == 206);
    // A digest whose length equals `have` comes from an earlier attempt of this download and is
    // simply fed further.
    if (have == 0) {
      reporter->digest.reset();
    } else if (reporter->digest.length() != have) {
      // Bytes of an earlier run: hashed once here, the rest as it comes.
      reporter->digest.reset();
      reporter->digest.addFile(files.partial, have);
    }
    offset = have;
    lastData = std::chrono::steady_clock::now();
    // Set last: from here `onData` writes to the file and the timer counts from `lastData`, so
    // both must be ready.
    accepted = true;
  }

  void onData() {
    // Makes sure the head is judged before a byte is written, whichever signal came first; it does
    // nothing once that is done.
    onHead();
    if (ending || !headSeen) return;
    if (!accepted) {
      reply->readAll();  // a redirect's body, dropped
      return;
    }
    if (chunk.empty()) chunk.resize(kChunkBytes);
    for (;;) {
      const qint64 size = reply->read(chunk.data(), static_cast<qint64>(chunk.size()));
      if (size <= 0) return;
      if (cancelled()) return endWith(End::cancelled);
      lastData = std::chrono::steady_clock::now();
      const std::int64_t next = offset + size;
      reporter->received += size;
      // Tested before writing, so the partial never grows past the announced size. With a size of
      // 5 and 4 bytes written, a piece of 2 gives 6 and ends the attempt.
      if (next > build.sizeBytes) {
        file.close();
        return endWith(End::oversize);
      }
      file.write(chunk.data(), static_cast<std::size_t>(size));
      // Follows the write, so a failed write advances neither the digest nor the offset.
      reporter->digest.add(chunk.data(), static_cast<std::size_t>(size));
      offset = next;
      reporter->maybeReport(offset);
    }
  }

  void onFinished() {
    // Bytes still buffered are drained first. That can itself decide an ending, which is why
    // `ending` is looked at afterwards.
    if (!ending && reply->error() == QNetworkReply::NoError) onData();
    limit->stop();
    // Has to come before the error check: an aborted reply carries an error too, and an oversize
    // body would otherwise pass for a network failure and be retried.
    if (ending) return settle(*ending);
    if (cancelled()) return settle(End::cancelled);
    if (reply->error() != QNetworkReply::NoError || timedOut) {
      // A redirect's or a head's transport failure, a reset, a time-out.
      file.close();
      // The partial file stays on disk, and the next attempt continues from its length.
      return settle(End::network);
    }
    if (redirecting) {
      ++redirects;
      QNetworkReply* done = reply;
      // Cleared before the reply is released, so its late signals no longer match in the slots.
      reply = nullptr;
      done->deleteLater();
      return request(redirectTarget);
    }
    if (!accepted) return settle(End::network);  // finished without a head
    // A close error is thrown from here and ends the attempt through `fail`, so it cannot be
    // reported as complete.
    file.closeChecked();
    reporter->finalReport(offset);
    settle(End::complete);
  }

  void fail(std::exception_ptr error) {
    file.close();
    // Settled first: the abort's own finished signal must not end the
    // attempt as a network failure in place of this error.
    QPointer<QNetworkReply> aborting = reply;
    finish();
    if (aborting) aborting->abort();
    // A file-system error is the caller's to map, even after a cancel.
    try {
      std::rethrow_exception(error);
    } catch (const fs::filesystem_error&) {
      promise.set_error(error);
    } catch (...) {
      if (cancelled()) promise.set_value(End::cancelled);
      else promise.set_error(error);
    }
  }

  void settle(End end) {
    file.close();
    // Cleans up before answering: should the waiter go on at once and start another exchange, a
    // later cleanup would wipe that one's abort hook.
    finish();
    promise.set_value(end);
  }

  // Every end closes the client with its connections.
  void finish() {
    if (settled) return;
    settled = true;
    if (limit) limit->stop();
    state->closeClient = nullptr;
    // Deferred, because this often runs inside a signal of one of the client's own replies.
    if (client) client->deleteLater();
    client = nullptr;
  }

  QUrl redirectTarget;
};

bridge::Future<End> fetch(StatePtr state, const UpdateBuild& build, const Files& files,
                          std::shared_ptr<Reporter> reporter, const QUrl& link, const QString& proxy,
                          const QSet<QString>& allowedHosts) {
  if (state->cancelRequested) {
    bridge::Promise<End> p;
    p.set_value(End::cancelled);
    return p.future();
  }
  // Read from disk for each exchange, so a second try continues after whatever the first one
  // wrote.
  const std::int64_t have = lengthOf(files.partial);
  // Nothing is left to ask for, and a range starting at the end would be refused by a server.
  // Whether the bytes are right is decided later by the length and digest check.
  if (have >= build.sizeBytes) {
    bridge::Promise<End> p;
    p.set_value(End::complete);
    return p.future();
  }
  const std::optional<QNetworkProxy> proxyChoice = updateProxyOf(proxy);
  if (!proxyChoice) {
    // A port the tunnel reported that no proxy can be on.
    bridge::Promise<End> p;
    p.set_value(End::network);
    return p.future();
  }
  auto exchange = std::make_shared<Fetch>();
  exchange->state = std::move(state);
  exchange->build = build;
  exchange->files = files;
  exchange->reporter = std::move(reporter);
  exchange->proxyChoice = *proxyChoice;
  exchange->allowedHosts = allowedHosts;
  exchange->have = have;
  auto answer = exchange->promise.future();
  exchange->start(link);
  // The exchange lives through its Qt connections' weak pointers only as
  // long as someone holds it: the answer's waiter does.
  answer.then([exchange](const bridge::Future<End>&) {});
  return answer;
}

bridge::Future<End> attempt(StatePtr state, UpdateBuild build, Files files, std::shared_ptr<Reporter> reporter,
                            QUrl link) {
  // The hosts the link's own site may send us on to: the mirror on the
  // code-hosting site redirects to its file hosts, the product site nowhere.
  const QSet<QString> allowedHosts = allowedDownloadHosts(state->options.sources, link);
  auto direct = fetch(state, build, files, reporter, link, QStringLiteral("DIRECT"), allowedHosts);
  const End first = co_await direct;
  // Only a network failure is worth the second route; a server's refusal, an oversize body or a
  // cancel is passed on as it is.
  if (first != End::network || state->cancelRequested || !state->options.port) co_return first;
  // Asked for only now, so the port is the one in use at this moment. Without a port the direct
  // result stands.
  const std::optional<int> port = state->options.port();
  if (!port) co_return first;
  auto proxied = fetch(state, build, files, reporter, link, QStringLiteral("PROXY 127.0.0.1:") + QString::number(*port),
                       allowedHosts);
  co_return co_await proxied;
}

// Waits `delay` on the injected clock or until cancelled: true unless cancelled.
bridge::Future<bool> backOff(StatePtr state, std::chrono::milliseconds delay, std::function<void(bool)> onWaiting) {
  if (onWaiting) onWaiting(true);
  auto waited = std::make_shared<bridge::Promise<bool>>();
  const auto clock = state->options.clock;
  const common::Clock::TimerId timer = clock->schedule(delay, [waited] { waited->set_value(true); });
  // A cancel takes the timer off the clock and wakes the waiter with false, so it need not sit out
  // a delay of up to a minute.
  state->cancelSignal->future().then([waited, clock, timer](const bridge::Future<void>&) {
    clock->cancel(timer);
    waited->set_value(false);
  });
  auto waiting = waited->future();
  const bool passed = co_await waiting;
  // Sent after either outcome, so a listener told that waiting began also hears that it ended.
  if (onWaiting) onWaiting(false);
  co_return passed;
}

DownloadResult finish(const UpdateBuild& build, const Files& files, const Reporter& reporter) {
  const std::int64_t length = lengthOf(files.partial);
  const auto sha256 = [&] {
    // The running digest serves only if it covered the whole file. A partial that was already full
    // when this run began was never fed to it and is read from disk.
    return reporter.digest.length() == length ? reporter.digest.hex() : UpdateDownloader::fileSha256(files.partial);
  };
  // The length is compared first, so a file of the wrong size is not hashed at all.
  if (length == build.sizeBytes && sha256() == build.sha256.toLower()) {
    std::error_code ec;
    // The installer's name appears only now, after the check, and by a rename within one folder,
    // so a half-written file never carries it.
    fs::rename(files.partial, files.installer, ec);
    if (ec) throw fs::filesystem_error("update download: naming the installer", files.partial, ec);
    removeOrThrow(files.description);
    return DownloadDone{files.installer};
  }
  // Both files go, since resuming bytes that failed the check would fail again; the next download
  // starts at 0.
  removeOrThrow(files.partial);
  removeOrThrow(files.description);
  return DownloadFailure::damaged;
}

// Indexes 0 to 3 give 2, 5, 10 and 30 seconds, and every later one a minute.
std::chrono::milliseconds backOffDelay(int index) {
  static constexpr std::chrono::milliseconds delays[] = {2s, 5s, 10s, 30s};
  return index < 4 ? delays[index] : 60s;
}

// `self` is used only up to the free-space question; everything after it goes through the shared
// state, which the coroutine holds itself.
bridge::Future<DownloadResult> run(StatePtr state, UpdateDownloader* self, UpdateBuild build,
                                   std::shared_ptr<Reporter> reporter, std::function<void(bool)> onWaiting) {
  const UpdateDownloaderOptions& options = state->options;
  const Files files{self->installerPath(build), self->partialPath(build), self->descriptionPath(build)};
  fs::create_directories(options.folder);

  if (const auto complete = self->completeInstaller(build)) {
    // `completeInstaller` compares only the size, so the digest is checked here before an old file
    // is reused. A file that fails is deleted and fetched again.
    if (UpdateDownloader::fileSha256(*complete) == build.sha256.toLower()) co_return DownloadDone{*complete};
    removeOrThrow(*complete);
  }

  std::int64_t offset = 0;
  if (self->sidecarMatches(build)) offset = lengthOf(files.partial);
  // A partial of another build, or one longer than this build, cannot be continued. Its
  // description goes with it.
  if (offset > build.sizeBytes || !self->sidecarMatches(build)) {
    removeOrThrow(files.partial);
    removeOrThrow(files.description);
    offset = 0;
  }

  std::optional<std::int64_t> freeBytes;
  try {
    auto asking = options.freeSpace(options.folder);
    freeBytes = co_await asking;
  } catch (...) {
    freeBytes.reset();  // unknown does not stop the download
  }
  // Asks for the missing bytes plus room for one more whole installer: for a size of 100 with 30
  // already there, 170 must be free.
  if (freeBytes && *freeBytes < 2 * build.sizeBytes - offset) co_return DownloadFailure::diskFull;

  std::vector<QUrl> links{build.url};
  if (auto mirror = mirrorLink(options.sourceSettings, build)) links.push_back(*mirror);
  int backOffIndex = 0;
  for (;;) {
    const std::int64_t passStart = reporter->received;
    End end = End::network;
    // The index is not advanced in the loop head, because removing a link already moves the next
    // one into its place.
    for (std::size_t i = 0; i < links.size() && end == End::network;) {
      const std::int64_t before = reporter->received;
      auto trying = attempt(state, build, files, reporter, links[i]);
      end = co_await trying;
      // A cancel outweighs whatever the attempt reported, even a complete body; the bytes stay on
      // disk for a later run.
      if (state->cancelRequested) end = End::cancelled;
      if (end == End::server && links.size() > 1) {
        // With links A and B, a refusal by A leaves B at index 0 and it is tried next. A refusal
        // by the last remaining link is not caught here and ends the download.
        links.erase(links.begin() + static_cast<std::ptrdiff_t>(i));
        end = End::network;
        continue;
      }
      // Two links A and B become B and A when B delivered bytes before breaking off. The pass ends
      // there, and the next one begins with B.
      if (end == End::network && reporter->received > before && i > 0) {
        // The link that moved data goes first from now on.
        std::rotate(links.begin(), links.begin() + static_cast<std::ptrdiff_t>(i),
                    links.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        break;
      }
      ++i;
    }
    switch (end) {
      case End::complete:
        co_return finish(build, files, *reporter);
      case End::server:
        co_return DownloadFailure::server;
      case End::oversize:
        // Surplus bytes are no basis for resuming, so the next download begins from nothing.
        removeOrThrow(files.partial);
        removeOrThrow(files.description);
        co_return DownloadFailure::damaged;
      case End::cancelled:
        // The partial and its description are kept, so a later download of the same build
        // continues.
        co_return DownloadFailure::cancelled;
      case End::network:
        break;
    }
    // Any data during the pass starts the delays over. After three passes without data the wait is
    // 10 s; once bytes arrive it is 2 s again.
    if (reporter->received > passStart) backOffIndex = 0;
    auto waiting = backOff(state, backOffDelay(backOffIndex), onWaiting);
    const bool waited = co_await waiting;
    ++backOffIndex;
    if (!waited) co_return DownloadFailure::cancelled;
  }
}

bridge::Future<DownloadResult> download(StatePtr state, UpdateDownloader* self, UpdateBuild build,
                                        std::function<void(DownloadProgress)> onProgress,
                                        std::function<void(bool)> onWaiting) {
  auto reporter = std::make_shared<Reporter>();
  reporter->total = build.sizeBytes;
  reporter->listener = std::move(onProgress);
  std::optional<DownloadResult> result;
  std::exception_ptr other;
  try {
    auto running = run(state, self, std::move(build), reporter, std::move(onWaiting));
    result = co_await running;
  } catch (const fs::filesystem_error& e) {
    const int code = e.code().value();
    // ENOSPC and 112 are reported as a full disk, every other file-system error as a damaged
    // download.
    result = (code == ENOSPC || code == 112) ? DownloadFailure::diskFull : DownloadFailure::damaged;
  } catch (...) {
    other = std::current_exception();
  }
  // Cleared on success and failure alike, before anything is rethrown; otherwise later downloads
  // would be refused as already running.
  state->running = false;
  state->closeClient = nullptr;
  if (other) std::rethrow_exception(other);
  co_return *result;
}

}  // namespace download_detail

// Deriving from the shared state lets the class's pointer be passed wherever the free functions
// expect a StatePtr.
struct UpdateDownloader::State : dd::DownloaderState {};

UpdateDownloader::UpdateDownloader(UpdateDownloaderOptions options) : state_(std::make_shared<State>()) {
  // Defaults fill only what the caller left empty, so an injected clock or free-space query stays
  // in use.
  if (!options.freeSpace)
    options.freeSpace = [](const fs::path& folder) { return diagnostics::freeSpaceBytes(folder); };
  if (!options.clock) options.clock = common::systemClock();
  state_->options = std::move(options);
}

UpdateDownloader::~UpdateDownloader() = default;

bridge::Future<DownloadResult> UpdateDownloader::download(const UpdateBuild& build,
                                                          std::function<void(DownloadProgress)> onProgress,
                                                          std::function<void(bool)> onWaiting) {
  // One download at a time per object, as the cancel flag and abort hook exist once. The refusal
  // comes as a failed future, not as an exception from this call.
  if (state_->running)
    return bridge::Future<DownloadResult>::failure(
        std::make_exception_ptr(bridge::StateError("A download is already running")));
  state_->running = true;
  state_->cancelRequested = false;
  // Renewed for each download, since the previous signal may already have fired and would end the
  // first back-off at once.
  state_->cancelSignal = std::make_shared<bridge::Promise<void>>();
  return dd::download(state_, this, build, std::move(onProgress), std::move(onWaiting));
}

void UpdateDownloader::cancel() {
  // Set before the abort, whose finished signal may arrive during the call; `onFinished` reads the
  // flag to report a cancel and not a network failure.
  state_->cancelRequested = true;
  // Called through a copy, because ending the exchange clears `closeClient` and would otherwise
  // destroy the function while it runs.
  if (auto close = state_->closeClient) close();
  if (auto signal = state_->cancelSignal) signal->set_value();
}

fs::path UpdateDownloader::installerPath(const UpdateBuild& build) const {
  return state_->options.folder / installerFileName(build).toStdString();
}
fs::path UpdateDownloader::partialPath(const UpdateBuild& build) const {
  fs::path p = installerPath(build);
  // Appends to the name without a separator: "setup-b2.exe" gives "setup-b2.exe.part", and the
  // description adds ".json" to that.
  p += ".part";
  return p;
}
fs::path UpdateDownloader::descriptionPath(const UpdateBuild& build) const {
  fs::path p = installerPath(build);
  p += ".part.json";
  return p;
}
const fs::path& UpdateDownloader::folder() const { return state_->options.folder; }

// Looks at kind and size only, which is cheap; whoever relies on the content must hash the file as
// well.
std::optional<fs::path> UpdateDownloader::completeInstaller(const UpdateBuild& build) const {
  const fs::path file = installerPath(build);
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  const auto size = fs::file_size(file, ec);
  if (ec || static_cast<std::int64_t>(size) != build.sizeBytes) return std::nullopt;
  return file;
}

bool UpdateDownloader::sidecarMatches(const UpdateBuild& build) const {
  std::ifstream in(descriptionPath(build), std::ios::binary);
  if (!in) return false;
  std::stringstream text;
  text << in.rdbuf();
  // Parsed without exceptions, so a cut or foreign file counts as no match and the download starts
  // over.
  const nlohmann::json read = nlohmann::json::parse(text.str(), nullptr, false);
  if (read.is_discarded() || !read.is_object()) return false;
  // Compared as JSON values, so spacing and key order do not matter, while a missing or extra key
  // does.
  return read == nlohmann::json::parse(dd::descriptionText(build));
}

QString UpdateDownloader::fileSha256(const fs::path& file) {
  dd::FileDigest digest;
  digest.addFile(file, std::nullopt);
  return digest.hex();
}

void UpdateDownloader::deleteFilesExcept(const std::optional<UpdateBuild>& build) const {
  const fs::path& dir = state_->options.folder;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return;
  std::vector<fs::path> kept;
  // The partial and its description are kept beside the installer, so an unfinished download of
  // this build can still be resumed.
  if (build) kept = {installerPath(*build), partialPath(*build), descriptionPath(*build)};
  // Errors end the walk quietly instead of throwing, and a file that cannot be deleted is left
  // behind.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    // Plain files only: no folders, and links are not followed.
    if (it->symlink_status(kind).type() != fs::file_type::regular) continue;
    const fs::path& file = it->path();
    if (QString::fromStdString(file.filename().string()).compare(QLatin1String("install.log"), Qt::CaseInsensitive) ==
        0)
      continue;
    // Entries are built from the same folder path as the kept ones, so comparing whole paths finds
    // them.
    if (std::find(kept.begin(), kept.end(), file) != kept.end()) continue;
    dd::removeQuietly(file);
  }
}

}  // namespace vexo::app::settings
