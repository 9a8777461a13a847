/*
 * Keeps the starter preset offer's memory in a small JSON file and turns it into the typed view
 * that the offer uses. A read goes through the recovering reader and the parser, which between
 * them give an object for every outcome. A save takes a function from object to object, applies it
 * to what is on disk at that moment and writes the result atomically, so keys unknown here pass
 * through untouched.
 */
#include "app/shell/preset_offer_file.hpp"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QTimeZone>

#include <system_error>
#include <utility>

#include "app/common/state_files.hpp"
#include "app/shell/preset_migrations.hpp"

namespace vexo::app::shell {

namespace preset_offer_file_detail {

// These keys are the format on users' disks. Renaming "shown" would make an existing file read as
// already offered, since a missing key counts as shown.
const QString kShown = QStringLiteral("shown");
const QString kFirstRunPickDone = QStringLiteral("firstRunPickDone");
const QString kNotInRussiaAt = QStringLiteral("notInRussiaAt");

QJsonObject damagedOffer() { return QJsonObject{{kShown, true}, {kFirstRunPickDone, true}}; }

// symlink_status does not follow links, so a dangling link counts as a file that is there, and the
// offer then reads as damaged and not as new.
bool offerFileExists(const std::filesystem::path& file) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(file, ec)) && !ec;
}

}  // namespace preset_offer_file_detail

bridge::Future<QJsonObject> readPresetOffer(std::filesystem::path file);

namespace preset_offer_file_detail {

// One read, change and write.
bridge::Future<void> offerSaveRound(std::filesystem::path file, std::function<QJsonObject(QJsonObject)> change) {
  // Reads afresh in each round, so a retry changes what is on disk then and not an older copy.
  // `change` can therefore run twice and must not rely on running once.
  auto reading = readPresetOffer(file);
  // A damaged file arrives here as the "offered and picked" object, so saving also replaces it
  // with valid JSON.
  const QJsonObject offer = co_await reading;
  auto writing = common::writeTextAtomically(file, presetOfferText(change(offer)));
  co_await writing;
}

}  // namespace preset_offer_file_detail

namespace pofd = preset_offer_file_detail;

std::filesystem::path presetOfferFile(const std::filesystem::path& appSupport) {
  return appSupport / "russian_preset_offer.json";
}

QJsonObject parsePresetOfferText(const std::optional<QString>& text, bool fileExists) {
  if (!text) return fileExists ? pofd::damagedOffer() : QJsonObject{{pofd::kShown, false}};
  QJsonParseError parseError;
  const QJsonDocument doc = QJsonDocument::fromJson(text->toUtf8(), &parseError);
  // Valid JSON is not enough: "[true]" parses without error but is no object, so it counts as
  // damaged.
  if (parseError.error != QJsonParseError::NoError || !doc.isObject()) return pofd::damagedOffer();
  return doc.object();
}

QString presetOfferText(const QJsonObject& offer) {
  return QString::fromUtf8(QJsonDocument(offer).toJson(QJsonDocument::Compact));
}

PresetOfferView presetOfferView(const QJsonObject& offer) {
  PresetOfferView view;
  // The two flags lean in opposite ways: anything but JSON false means shown, and only JSON true
  // means picked. So {} gives shown = true and firstRunPickDone = false, and the string "false"
  // still counts as shown.
  view.shown = offer.value(pofd::kShown) != QJsonValue(false);
  view.firstRunPickDone = offer.value(pofd::kFirstRunPickDone) == QJsonValue(true);
  if (!view.shown) {
    const QJsonValue at = offer.value(pofd::kNotInRussiaAt);
    if (at.isString()) {
      const QDateTime time = QDateTime::fromString(at.toString(), Qt::ISODateWithMs);
      // A time that does not parse is left unset, as if no region check had been recorded.
      if (time.isValid())
        view.notInRussiaAt = std::chrono::system_clock::time_point(std::chrono::milliseconds(time.toMSecsSinceEpoch()));
    }
  }
  return view;
}

QJsonObject markPresetOfferShown(QJsonObject offer) {
  offer.insert(pofd::kShown, true);
  offer.remove(pofd::kNotInRussiaAt);
  return offer;
}

QJsonObject markFirstRunPickDone(QJsonObject offer) {
  offer.insert(pofd::kFirstRunPickDone, true);
  return offer;
}

QJsonObject recordNotInRussia(QJsonObject offer, std::chrono::system_clock::time_point at) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  // Written in UTC with milliseconds, the precision presetOfferView reads back; finer parts are
  // cut off. 1500 ms after the epoch becomes 1970-01-01 00:00:01.500, and a changed local time
  // zone does not shift it.
  offer.insert(pofd::kNotInRussiaAt, QDateTime::fromMSecsSinceEpoch(ms, QTimeZone::utc()).toString(Qt::ISODateWithMs));
  return offer;
}

bridge::Future<QJsonObject> readPresetOffer(std::filesystem::path file) {
  std::optional<QString> text;
  bool unreadable = false;
  try {
    auto reading = common::readTextWithRecovery(file);
    text = co_await reading;
  } catch (...) {
    unreadable = true;
  }
  // A read that threw counts as damaged without asking whether the file exists; the existence
  // check decides only when the read ended normally but gave no text.
  if (unreadable) co_return pofd::damagedOffer();
  co_return parsePresetOfferText(text, pofd::offerFileExists(file));
}

bridge::Future<void> savePresetOffer(std::filesystem::path file, std::function<QJsonObject(QJsonObject)> change,
                                     std::shared_ptr<common::Clock> clock) {
  std::error_code ec;
  // The error is dropped on purpose of the next step: without the folder the write fails, and that
  // failure takes the retry path.
  std::filesystem::create_directories(file.parent_path(), ec);
  // Captures copies and passes them by value, so each attempt's coroutine owns its path and its
  // change.
  auto round = [file, change] { return pofd::offerSaveRound(file, change); };
  auto saving = retryOnceOnFileError(round, std::move(clock));
  co_await saving;
}

}  // namespace vexo::app::shell
