#pragma once
// "russian_preset_offer.json": whether the starter preset was already
// offered, whether the first-run pick ran to its end, and when the region
// check last said the user is not in Russia. Held as an open JSON object so
// that keys a later version adds survive a rewrite. A damaged file reads as
// "offered and picked": it must never make the app ask again.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <QJsonObject>
#include <QString>

#include "app/bridge/future.hpp"
#include "app/common/clock.hpp"

namespace vexo::app::shell {

std::filesystem::path presetOfferFile(const std::filesystem::path& appSupport);

// The map from what was read: `text` none when nothing could be read (or
// the file is blank), `fileExists` whether the file is there at all.
// Missing: {"shown": false}; unreadable, not JSON or not an object:
// {"shown": true, "firstRunPickDone": true}.
QJsonObject parsePresetOfferText(const std::optional<QString>& text, bool fileExists);
QString presetOfferText(const QJsonObject& offer);

// The typed view the offer uses.
struct PresetOfferView {
  bool shown = true;  // a missing key counts as shown; only false is "not shown"
  bool firstRunPickDone = false;
  std::optional<std::chrono::system_clock::time_point> notInRussiaAt;  // read only while not shown
  bool operator==(const PresetOfferView&) const = default;
};
PresetOfferView presetOfferView(const QJsonObject& offer);

// The changes the offer and the first-run pick make.
QJsonObject markPresetOfferShown(QJsonObject offer);
QJsonObject markFirstRunPickDone(QJsonObject offer);
QJsonObject recordNotInRussia(QJsonObject offer, std::chrono::system_clock::time_point at);

// Never fails: a file that cannot be read counts as damaged.
bridge::Future<QJsonObject> readPresetOffer(std::filesystem::path file);
// Creates the folder, then reads, changes and writes atomically; after a
// file-system failure the whole round runs once more 200 ms later, and a
// second failure reaches the caller.
bridge::Future<void> savePresetOffer(std::filesystem::path file, std::function<QJsonObject(QJsonObject)> change,
                                     std::shared_ptr<common::Clock> clock = common::systemClock());

}  // namespace vexo::app::shell
