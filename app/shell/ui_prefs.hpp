#pragma once
// The UI language choice and the draft-language offer record, kept in
// "ui_prefs.json" in the application support folder:
//   {"locale":"kk","draftOffered":"kk"}
// "locale" is always written (null follows the system); "draftOffered" only
// once a draft language was offered.

#include <filesystem>
#include <optional>

#include <QObject>
#include <QString>

#include "app/bridge/future.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/ui_language.hpp"

namespace vexo::app::shell {

// What "ui_prefs.json" holds.
struct UiPrefsRecord {
  std::optional<UiLocale> locale;
  std::optional<QString> draftOffered;
};

// Lenient: unreadable JSON, a non-object or a "locale" of the wrong type
// leave the locale none; a "draftOffered" that is not text is none.
UiPrefsRecord parseUiPrefsText(const QString& text);
// The compact JSON text, "locale" first.
QString uiPrefsText(const UiPrefsRecord& record);
// Whether a recovered text is a complete JSON object (a cut one is skipped).
bool uiPrefsTextComplete(const QString& text);

// The file "ui_prefs.json" in `appDataDirectory`.
std::filesystem::path uiPrefsFile(const std::filesystem::path& appDataDirectory);

class UiPrefs : public QObject {
  Q_OBJECT

 public:
  // `fonts` is asked for a CJK family when such a language is chosen.
  explicit UiPrefs(std::filesystem::path file, FontRequest fonts = {}, QObject* parent = nullptr);

  const std::optional<UiLocale>& locale() const { return record_.locale; }
  const std::optional<QString>& draftOffered() const { return record_.draftOffered; }

  // Reads the file (a missing or damaged one follows the system with no
  // offer recorded), then applies the date locale. Never fails.
  bridge::Future<void> load();

  // Sets the choice (none follows the system), applies the date locale,
  // asks for the language's font, notifies, then saves; a failed save
  // reaches the caller and the choice still holds for this run.
  bridge::Future<void> setLocale(std::optional<UiLocale> locale);

  // Writes the file after any save still running; a failure reaches the
  // caller.
  bridge::Future<void> save();

  // The answer to a draft-language offer: the language counts as offered;
  // accepted switches to it (which saves), declined only saves.
  bridge::Future<void> recordDraftOffer(const UiLocale& draft, bool accepted);

 signals:
  void changed();

 private:
  std::filesystem::path file_;
  FontRequest fonts_;
  UiPrefsRecord record_;
  SerialQueue saves_;
};

}  // namespace vexo::app::shell
