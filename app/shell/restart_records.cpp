/*
 * Turns two small restart notes into JSON and back, and gives each at most one use at start-up.
 * Writing creates the folder, then hands the finished text to an atomic write. Reading runs from
 * the raw text through a strict parser, deletes the file, and only then judges freshness, so a
 * stale or malformed note is gone as well. One field of the wrong type discards the whole note
 * instead of yielding a partial record.
 */
#include "app/shell/restart_records.hpp"

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringDecoder>

#include "app/common/state_files.hpp"

namespace vexo::app::shell {

namespace fs = std::filesystem;

namespace restart_records_detail {

// "absent, null or text": none for absent, null and ""; false for another type.
bool readOptionalId(const QJsonObject& object, const char* key, std::optional<std::string>& out) {
  // A false return leaves `out` as it was, so the caller has to drop the record, as both parsers
  // here do.
  const QJsonValue v = object.value(QLatin1String(key));
  if (v.isUndefined() || v.isNull()) {
    out.reset();
    return true;
  }
  if (!v.isString()) return false;
  const QString text = v.toString();
  if (text.isEmpty()) {
    out.reset();
  } else {
    out = text.toStdString();
  }
  return true;
}

// "absent, null or an array of texts"; empty texts are skipped.
bool readIdList(const QJsonObject& object, const char* key, std::vector<std::string>& out) {
  // Cleared first, so an absent key means an empty list. ["a","","b"] gives a and b; ["a",5]
  // returns false with "a" already in `out`, which is then not to be used.
  out.clear();
  const QJsonValue v = object.value(QLatin1String(key));
  if (v.isUndefined() || v.isNull()) return true;
  if (!v.isArray()) return false;
  for (const QJsonValue item : v.toArray()) {
    if (!item.isString()) return false;
    if (!item.toString().isEmpty()) out.push_back(item.toString().toStdString());
  }
  return true;
}

QJsonArray idArray(const std::vector<std::string>& ids) {
  QJsonArray array;
  for (const std::string& id : ids)
    if (!id.empty()) array.append(QString::fromStdString(id));
  return array;
}

QJsonValue idOrNull(const std::optional<std::string>& id) {
  if (!id || id->empty()) return QJsonValue(QJsonValue::Null);
  return QString::fromStdString(*id);
}

std::optional<QJsonObject> jsonObjectOf(const QString& text) {
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
  // Valid JSON with another root, such as an array, is refused too, since the parsers look fields
  // up by key.
  if (error.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
  return doc.object();
}

std::optional<RecordTime> timeOf(const QJsonObject& object) {
  const QJsonValue v = object.value(QLatin1String("at"));
  // A missing key reads as undefined, which is not a string, so this one test covers both absence
  // and a wrong type.
  if (!v.isString()) return std::nullopt;
  return parseRecordTime(v.toString());
}

void ensureFolder(const fs::path& file) {
  const fs::path folder = file.parent_path();
  if (folder.empty()) return;
  std::error_code ec;
  fs::create_directories(folder, ec);  // a failure shows in the write itself
}

// Not thrown here: findUpdateFolder wraps it in an exception pointer so that errorTypeName has a
// type to put in the log line.
class UpdateFolderNotFound : public std::runtime_error {
 public:
  UpdateFolderNotFound() : std::runtime_error("the UI's state folder is unknown") {}
};

}  // namespace restart_records_detail

using namespace restart_records_detail;

bool isFreshRecord(RecordTime now, RecordTime at, std::chrono::seconds window) {
  // The earlier time is taken from the later one, so the gap is never negative. With a window of
  // 300 s, a note 300 s behind or ahead of now is still fresh, and one 301 s away either way is
  // not.
  const auto gap = now >= at ? now - at : at - now;
  return gap <= window;
}

QString recordTimeText(RecordTime at) {
  // Anything finer than a millisecond is cut off here, so a time read back can differ slightly
  // from the one written and compare unequal to it.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs);
}

std::optional<RecordTime> parseRecordTime(const QString& text) {
  const QDateTime parsed = QDateTime::fromString(text, Qt::ISODateWithMs);
  if (!parsed.isValid()) return std::nullopt;
  return RecordTime(std::chrono::milliseconds(parsed.toMSecsSinceEpoch()));
}

std::optional<QString> readRecordText(const fs::path& file) {
  std::error_code ec;
  // The link itself is examined, not its target, so a symbolic link fails the regular-file test
  // below instead of being followed.
  const auto status = fs::symlink_status(file, ec);
  if (ec || status.type() == fs::file_type::not_found) {
    // A missing file may be reported with or without an error code; both mean none. Other errors
    // throw, so a note that cannot be examined is not mistaken for an absent one.
    if (!ec || ec == std::errc::no_such_file_or_directory) return std::nullopt;
    throw RecordReadError("the note's status cannot be read");
  }
  if (status.type() != fs::file_type::regular) throw RecordReadError("the note is not a regular file");
  QFile in(QString::fromStdString(file.string()));
  if (!in.open(QIODevice::ReadOnly)) throw RecordReadError("the note cannot be opened");
  if (static_cast<std::uint64_t>(in.size()) > common::kStateFileMaxBytes)
    throw RecordReadError("the note is too large");
  // Asks for one byte over the limit: if the file grew after the size check, the extra byte shows
  // it, and the read stays bounded.
  const QByteArray bytes = in.read(static_cast<qint64>(common::kStateFileMaxBytes) + 1);
  if (static_cast<std::uint64_t>(bytes.size()) > common::kStateFileMaxBytes)
    throw RecordReadError("the note is too large");
  // Stateless makes a multi-byte character cut off at the end count as an error, instead of being
  // held back for a next chunk that never comes.
  QStringDecoder decode(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  // Decoding happens in the conversion to QString, so hasError() means something only after this
  // line.
  QString text = decode(bytes);
  if (decode.hasError()) throw RecordReadError("the note is not UTF-8");
  return text;
}

void deleteStateFileAndTmp(const fs::path& file) {
  std::error_code ec;
  fs::remove(file, ec);
  fs::path tmp = file;
  // Extends the file name itself, where /= would add a path component: "gpu_relaunch.json" becomes
  // "gpu_relaunch.json.tmp".
  tmp += ".tmp";
  fs::remove(tmp, ec);
}

// ---- graphics relaunch marker ----

fs::path gpuRelaunchMarkerFile(const fs::path& appSupport) { return appSupport / kGpuRelaunchMarkerName; }

// QJsonObject keeps its keys sorted, so the text has "at", "corporate_ids", "zavira_id" whatever
// the order of the inserts. updateResumeText builds its text by hand because it needs a fixed
// order.
QString gpuRelaunchMarkerText(const GpuRelaunchMarker& marker) {
  QJsonObject object;
  object.insert(QStringLiteral("zavira_id"), idOrNull(marker.zaviraId));
  object.insert(QStringLiteral("corporate_ids"), idArray(marker.corporateIds));
  object.insert(QStringLiteral("at"), recordTimeText(marker.at));
  return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// Only "at" is required: a note holding nothing else gives a marker with no tunnel and no
// corporate ids. Unknown keys are ignored.
std::optional<GpuRelaunchMarker> parseGpuRelaunchMarker(const QString& text) {
  const auto object = jsonObjectOf(text);
  if (!object) return std::nullopt;
  GpuRelaunchMarker marker;
  if (!readOptionalId(*object, "zavira_id", marker.zaviraId)) return std::nullopt;
  if (!readIdList(*object, "corporate_ids", marker.corporateIds)) return std::nullopt;
  const auto at = timeOf(*object);
  if (!at) return std::nullopt;
  marker.at = *at;
  return marker;
}

bridge::Future<void> writeGpuRelaunchMarker(const fs::path& file, const GpuRelaunchMarker& marker) {
  ensureFolder(file);
  // The text is built before this call returns, so `marker` need not outlive it; the outcome of
  // the write is carried by the returned future.
  return common::writeTextAtomically(file, gpuRelaunchMarkerText(marker));
}

std::optional<GpuRelaunchMarker> readGpuRelaunchMarker(const fs::path& file, RecordTime now, const LogSink& log) {
  std::optional<GpuRelaunchMarker> marker;
  try {
    const std::optional<QString> text = readRecordText(file);
    if (!text) return std::nullopt;
    marker = parseGpuRelaunchMarker(*text);
  } catch (...) {
    // An unreadable note is deleted as well, so the next start does not trip over it again.
    // Malformed JSON does not come this way: it parses to none and is dropped below without a log
    // line.
    deleteStateFileAndTmp(file);
    if (log) log("gpu relaunch: marker not read (" + errorTypeName(std::current_exception()) + ")");
    return std::nullopt;
  }
  // Used at most once, whatever it said.
  deleteStateFileAndTmp(file);
  if (marker && isFreshRecord(now, marker->at, kGpuRelaunchMarkerFreshness)) return marker;
  return std::nullopt;
}

// ---- update resume ----

QString updateResumeText(const UpdateResumeRecord& record) {
  // Written by hand: the order of the keys is part of the format.
  auto quoted = [](const QString& s) {
    // QJsonDocument takes only an array or object as its root, so the string is escaped inside a
    // one-element array and the brackets are cut off: ["a\"b"] leaves "a\"b" with its quotes.
    QJsonArray one{s};
    QByteArray json = QJsonDocument(one).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(json.mid(1, json.size() - 2));
  };
  QString out = QStringLiteral("{\"zavira_id\":");
  if (record.zaviraId && !record.zaviraId->empty()) {
    out += quoted(QString::fromStdString(*record.zaviraId));
  } else {
    out += QStringLiteral("null");
  }
  const QJsonArray ids = idArray(record.corporateIds);
  // The key is left out when no id remains, while the graphics marker writes an empty array;
  // readIdList gives an empty list for both.
  if (!ids.isEmpty())
    out += QStringLiteral(",\"corporate_ids\":") + QString::fromUtf8(QJsonDocument(ids).toJson(QJsonDocument::Compact));
  out += QStringLiteral(",\"from_build\":") + quoted(QString::fromStdString(record.fromBuild));
  out += QStringLiteral(",\"to_build\":") + quoted(QString::fromStdString(record.toBuild));
  out += QStringLiteral(",\"at\":") + quoted(recordTimeText(record.at)) + QLatin1Char('}');
  return out;
}

std::optional<UpdateResumeRecord> parseUpdateResume(const QString& text) {
  const auto object = jsonObjectOf(text);
  if (!object) return std::nullopt;
  UpdateResumeRecord record;
  if (!readOptionalId(*object, "zavira_id", record.zaviraId)) return std::nullopt;
  if (!readIdList(*object, "corporate_ids", record.corporateIds)) return std::nullopt;
  const QJsonValue from = object->value(QLatin1String("from_build"));
  const QJsonValue to = object->value(QLatin1String("to_build"));
  // An empty "from_build" is accepted but the key must be there as text; an empty "to_build"
  // rejects the record, because the start-up verdict rests on it.
  if (!from.isString() || !to.isString() || to.toString().isEmpty()) return std::nullopt;
  record.fromBuild = from.toString().toStdString();
  record.toBuild = to.toString().toStdString();
  const auto at = timeOf(*object);
  if (!at) return std::nullopt;
  record.at = *at;
  return record;
}

fs::path UpdateResumeFile::path() const { return folder_() / kUpdateResumeName; }

// Missing and malformed both give none, but RecordReadError passes through; unlike
// readGpuRelaunchMarker, this neither deletes nor logs, and leaves both to its caller.
std::optional<UpdateResumeRecord> UpdateResumeFile::read() const {
  const std::optional<QString> text = readRecordText(path());
  if (!text) return std::nullopt;
  return parseUpdateResume(*text);
}

bridge::Future<void> UpdateResumeFile::write(const UpdateResumeRecord& record) const {
  // Each path() call asks the getter again, so one result is kept for both the folder creation and
  // the write.
  const fs::path file = path();
  ensureFolder(file);
  return common::writeTextAtomically(file, updateResumeText(record));
}

void UpdateResumeFile::remove() const { deleteStateFileAndTmp(path()); }

std::optional<fs::path> findUpdateFolder(const std::optional<fs::path>& appSupport, const LogSink& log) {
  // An empty path counts as unknown; otherwise the note's path would be relative to the working
  // directory.
  if (appSupport && !appSupport->empty()) return appSupport;
  const auto error = std::make_exception_ptr(UpdateFolderNotFound());
  if (log) log("update folder: not found (" + errorTypeName(error) + "); no automatic update this run");
  return std::nullopt;
}

std::string currentAppBuild() { return "1.0.8.14"; }

// The inner try handles only RecordReadError: the note is removed and the result is an empty one,
// with no log line. Anything else, such as a folder getter that throws, reaches the outer handler,
// which logs it, so start-up continues in either case.
UpdateResumeResult readUpdateResumeAtStart(RecordTime now, const UpdateResumeFile& file,
                                           const std::string& currentBuild, const LogSink& log) {
  try {
    std::optional<UpdateResumeRecord> record;
    try {
      record = file.read();
    } catch (const RecordReadError&) {
      file.remove();
      return {};
    }
    // Used at most once, whatever the verdict.
    file.remove();
    // Missing, malformed and stale notes all end in the default verdict, none, without a record.
    if (!record || !isFreshRecord(now, record->at, kUpdateResumeFreshness)) return {};
    const auto verdict = record->toBuild == currentBuild ? UpdateResumeVerdict::updated
                                                         : UpdateResumeVerdict::notInstalled;
    return {verdict, std::move(record)};
  } catch (...) {
    if (log)
      log("update resume: not read (" + errorTypeName(std::current_exception()) + "); start-up goes on without it");
    return {};
  }
}

}  // namespace vexo::app::shell
