/*
 * Turns the preference record into JSON text and back, and keeps the live copy behind the settings
 * object. Loading replaces the record and applies the date locale; a change updates the record
 * first, notifies and then writes. Writes go through one serial queue and take their text from the
 * record when they start.
 */
#include "app/shell/ui_prefs.hpp"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QPointer>

#include <stdexcept>

#include "app/common/state_files.hpp"

namespace vexo::app::shell {

namespace ui_prefs_detail {

// A JSON string literal of `text`, escaped by Qt's writer.
QString jsonString(const QString& text) {
  // Qt writes whole documents, so the text is wrapped in an array and the brackets are cut off: kk
  // becomes ["kk"], then "kk" with its quotes.
  const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
  return QString::fromUtf8(array.mid(1, array.size() - 2));
}

std::optional<QJsonObject> objectOf(const QString& text) {
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
  // Valid JSON of another shape, such as ["ru"], is refused as well.
  if (error.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
  return doc.object();
}

}  // namespace ui_prefs_detail

UiPrefsRecord parseUiPrefsText(const QString& text) {
  UiPrefsRecord out;
  const auto object = ui_prefs_detail::objectOf(text);
  if (!object) return out;
  const QJsonValue locale = object->value(QStringLiteral("locale"));
  if (locale.isString()) out.locale = UiLocale::parse(locale.toString());
  const QJsonValue draft = object->value(QStringLiteral("draftOffered"));
  if (draft.isString()) out.draftOffered = draft.toString();
  return out;
}

QString uiPrefsText(const UiPrefsRecord& record) {
  QString out = QStringLiteral("{\"locale\":");
  out += record.locale ? ui_prefs_detail::jsonString(record.locale->tag()) : QStringLiteral("null");
  if (record.draftOffered)
    out += QStringLiteral(",\"draftOffered\":") + ui_prefs_detail::jsonString(*record.draftOffered);
  out += u'}';
  return out;
}

bool uiPrefsTextComplete(const QString& text) { return ui_prefs_detail::objectOf(text).has_value(); }

std::filesystem::path uiPrefsFile(const std::filesystem::path& appDataDirectory) {
  return appDataDirectory / "ui_prefs.json";
}

UiPrefs::UiPrefs(std::filesystem::path file, FontRequest fonts, QObject* parent)
    : QObject(parent), file_(std::move(file)), fonts_(std::move(fonts)) {}

bridge::Future<void> UiPrefs::load() {
  std::optional<QString> text;
  try {
    // The completeness check lets recovery pass over a text that was cut short.
    auto reading = common::readTextWithRecovery(file_, uiPrefsTextComplete);
    text = co_await reading;
  } catch (...) {
    // An unreadable file is a damaged one: follow the system.
    text.reset();
  }
  record_ = text ? parseUiPrefsText(*text) : UiPrefsRecord{};
  applyDateLocale(record_.locale);
}

bridge::Future<void> UiPrefs::setLocale(std::optional<UiLocale> locale) {
  record_.locale = std::move(locale);
  applyDateLocale(record_.locale);
  preloadLanguageFont(record_.locale, fonts_);
  // Listeners run before the save begins, so they see the new choice while the file still holds
  // the old state.
  emit changed();
  auto saving = save();
  co_await saving;
}

bridge::Future<void> UiPrefs::save() {
  // The queued step may start after the object is destroyed; the guarded pointer then turns it
  // into a failed future instead of a read of freed members.
  return runSerialized(saves_, [self = QPointer<UiPrefs>(this)]() -> bridge::Future<void> {
    if (!self)
      return bridge::Future<void>::failure(
          std::make_exception_ptr(std::runtime_error("ui prefs: gone before the save")));
    // The text is taken when the write starts, so it holds the latest state.
    return common::writeTextAtomically(self->file_, uiPrefsText(self->record_));
  });
}

bridge::Future<void> UiPrefs::recordDraftOffer(const UiLocale& draft, bool accepted) {
  // Set before either branch saves, so one write carries both fields. Only the canonical language
  // is kept: "kk-KZ" is recorded as "kk".
  record_.draftOffered = draft.canonicalLanguage();
  if (accepted) {
    auto switching = setLocale(draft);
    co_await switching;
  } else {
    auto saving = save();
    co_await saving;
  }
}

}  // namespace vexo::app::shell
