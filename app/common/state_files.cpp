/*
 * Writes, recovers and sweeps small text files in the calling thread, so the work is finished when
 * a future is returned. A write takes a temporary name, lets the platform writer fill and commit
 * it, and sweeps old siblings only afterwards. A read prefers the target and turns to the
 * siblings, newest first, when the target is missing or blank. Recovery, sweep and public listing
 * share one listing routine, so they agree on what a sibling is. The counter behind the temporary
 * names is the only state kept between calls.
 */
#include "app/common/state_files.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include <QList>
#include <QStringDecoder>

#include "platform/files.hpp"

namespace vexo::app::common {
namespace fs = std::filesystem;

namespace state_files_detail {

// One counter for the whole process: it separates two names taken within
// the same microsecond.
std::uint64_t gTempCounter = 0;

std::chrono::system_clock::time_point nowOf(const StateFileClock& clock) {
  return clock ? clock() : std::chrono::system_clock::now();
}

QString lastComponent(const fs::path& path) { return QString::fromStdString(path.filename().string()); }

// A bare file name has an empty parent path; "." lets the listing and the folder flush work on the
// current folder.
fs::path folderOf(const fs::path& target) {
  return target.parent_path().empty() ? fs::path(".") : target.parent_path();
}

// Accepts ASCII digits only and refuses an empty part, which is how "1--2" fails: its middle part
// is empty.
bool allDigits(QStringView s) {
  return !s.isEmpty() && std::all_of(s.begin(), s.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
}

// UTF-8 to text; nothing when the bytes are not valid UTF-8.
std::optional<QString> decodeUtf8(const std::string& bytes) {
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString text = decoder.decode(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
  // Must follow the decode call, which records the error; without this test invalid bytes would
  // pass as replacement characters.
  if (decoder.hasError()) return std::nullopt;
  return text;
}

bool isBlank(const QString& text) { return text.trimmed().isEmpty(); }

std::vector<fs::path> listSiblings(const fs::path& target) {
  const fs::path dir = folderOf(target);
  std::error_code ec;
  // The folder's own link is not followed here, so a dangling link in its place counts as existing
  // and then fails when it is opened for listing.
  if (!fs::exists(fs::symlink_status(dir, ec))) return {};
  const QString name = lastComponent(target);
  std::vector<fs::path> out;
  fs::directory_iterator it(dir, ec);
  if (ec) throw StateFileError(platform::OsError{"list " + dir.string(), ec.value()});
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    // The entry itself, never what a link points to: a planted link is
    // neither recovered into place nor swept through.
    std::error_code kind_ec;
    if (!fs::is_regular_file(it->symlink_status(kind_ec)) || kind_ec) continue;
    if (isTempSiblingName(lastComponent(it->path()), name)) out.push_back(it->path());
  }
  // A failed step also leaves the iterator at its end, so the error code is what tells a broken
  // listing from a finished one. What was collected so far is dropped.
  if (ec) throw StateFileError(platform::OsError{"list " + dir.string(), ec.value()});
  return out;
}

void sweepSiblings(const fs::path& target, const StateFileClock& clock) {
  const auto now = nowOf(clock);
  std::vector<fs::path> siblings;
  try {
    siblings = listSiblings(target);
  } catch (const StateFileError&) {
    // A write sweeps after its commit, so an error let out here would report a failure although
    // the new content is already in place.
    return;
  }
  for (const fs::path& sibling : siblings) {
    std::error_code ec;
    const auto modified = fs::last_write_time(sibling, ec);
    if (ec) continue;
    // File times have a clock of their own, so they are converted before the subtraction. A
    // sibling dated in the future gets a negative age and is kept.
    const auto modified_sys = fs::file_time_type::clock::to_sys(modified);
    if (now - modified_sys > kStaleTempAge) fs::remove(sibling, ec);
  }
}

}  // namespace state_files_detail

namespace sfd = state_files_detail;

// The base is initialised before the member, so the message is taken while the error is still
// whole.
StateFileError::StateFileError(platform::OsError error)
    : std::runtime_error(error.message()), error_(std::move(error)) {}

// Compares literally, so characters such as "[" or "+" in a target's name need no escaping. For
// "ui_prefs.json.1-100-0.tmp" the 13 characters of the target and the last 4 are cut off, leaving
// ".1-100-0": a dot and three parts of digits.
bool isTempSiblingName(const QString& name, const QString& targetName) {
  if (!name.startsWith(targetName) || !name.endsWith(u".tmp")) return false;
  QStringView middle = QStringView(name).mid(targetName.size());
  middle.chop(4);
  if (middle.isEmpty()) return true;  // "<name>.tmp"
  if (!middle.startsWith(u'.')) return false;
  const auto parts = middle.mid(1).split(u'-');
  return parts.size() == 3 && std::all_of(parts.begin(), parts.end(), sfd::allDigits);
}

fs::path tempSiblingFor(const fs::path& target, const StateFileClock& clock) {
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(sfd::nowOf(clock).time_since_epoch()).count();
  fs::path temp = target;
  // Appends to the whole path without a separator, so the temporary lies in the target's own
  // folder and the later rename stays within one directory.
  temp += "." + std::to_string(::getpid()) + "-" + std::to_string(micros) + "-" + std::to_string(sfd::gTempCounter++) +
          ".tmp";
  return temp;
}

bridge::Future<void> writeTextAtomically(const fs::path& target, const QString& text, const StateFileClock& clock) {
  try {
    const fs::path temp = tempSiblingFor(target, clock);
    // Exclusive, user-only, never through a link; the writer removes its
    // temporary on any failure, and flushes the folder after the rename.
    auto writer = platform::AtomicFileWriter::create(target, platform::kUserOnlyFile, temp);
    if (!writer) throw StateFileError(writer.error());
    const QByteArray bytes = text.toUtf8();
    if (auto wrote = writer->write(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
        !wrote) {
      throw StateFileError(wrote.error());
    }
    if (auto done = writer->commit(); !done) throw StateFileError(done.error());
    // Any throw above skips the sweep, so after a failed write the older siblings are still there
    // for a later recovery.
    sfd::sweepSiblings(target, clock);
  } catch (...) {
    return bridge::Future<void>::failure(std::current_exception());
  }
  bridge::Promise<void> done;
  done.set_value();
  return done.future();
}

bridge::Future<std::optional<QString>> readTextWithRecovery(const fs::path& target, const StateTextCheck& check) {
  bridge::Promise<std::optional<QString>> answer;
  try {
    std::error_code ec;
    if (fs::exists(target, ec)) {
      auto bytes = platform::read_regular_text(target, kStateFileMaxBytes, platform::FileLinks::Follow);
      // Stops here instead of trying the siblings: going on could rename one of them over a target
      // that exists but could not be read.
      if (!bytes) throw StateFileError(bytes.error());
      auto text = sfd::decodeUtf8(*bytes);
      if (!text) throw StateFileError(platform::OsError{"read " + target.string() + " (not UTF-8)", EILSEQ});
      if (!sfd::isBlank(*text)) {
        answer.set_value(std::move(*text));
        return answer.future();
      }
    }
    // Holds the time read once per sibling, so the sort compares fixed values even if a file
    // changes meanwhile.
    struct Candidate {
      fs::path path;
      fs::file_time_type modified;
    };
    std::vector<Candidate> candidates;
    for (fs::path& sibling : sfd::listSiblings(target)) {
      const auto modified = fs::last_write_time(sibling, ec);
      if (!ec) candidates.push_back({std::move(sibling), modified});
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.modified > b.modified; });
    for (const Candidate& candidate : candidates) {
      // Refusing links again covers an entry that became a link after the listing.
      auto bytes = platform::read_regular_text(candidate.path, kStateFileMaxBytes, platform::FileLinks::Refuse);
      if (!bytes) continue;
      auto text = sfd::decodeUtf8(*bytes);
      if (!text || sfd::isBlank(*text)) continue;
      // A crash can leave a temporary cut short before its flush.
      if (check && !check(*text)) continue;
      // A refused rename does not lose the text: it is still answered, and the sibling stays for
      // the next read. The folder is flushed only when the rename took place.
      fs::rename(candidate.path, target, ec);
      if (!ec) (void)platform::sync_folder(sfd::folderOf(target));
      answer.set_value(std::move(*text));
      return answer.future();
    }
    answer.set_value(std::nullopt);
  } catch (...) {
    answer.set_error(std::current_exception());
  }
  return answer.future();
}

bridge::Future<std::vector<fs::path>> listTempSiblings(const fs::path& target) {
  bridge::Promise<std::vector<fs::path>> answer;
  try {
    answer.set_value(sfd::listSiblings(target));
  } catch (...) {
    answer.set_error(std::current_exception());
  }
  return answer.future();
}

bridge::Future<void> sweepStaleTempFiles(const fs::path& target, const StateFileClock& clock) {
  sfd::sweepSiblings(target, clock);
  bridge::Promise<void> done;
  done.set_value();
  return done.future();
}

// Rethrows to learn the type, so the pointer must hold an exception; a null one breaks the
// precondition of rethrow_exception. The two types have no common base narrower than the standard
// ones, hence two handlers.
bool isFileSystemError(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const StateFileError&) {
    return true;
  } catch (const std::filesystem::filesystem_error&) {
    return true;
  } catch (...) {
  }
  return false;
}

}  // namespace vexo::app::common
