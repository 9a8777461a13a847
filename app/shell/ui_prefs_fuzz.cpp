// libFuzzer target: the "ui_prefs.json" reader over arbitrary bytes. Besides
// crashes it checks that what it reads is written back as a complete file
// that reads the same, with a tag that splits into what it was.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <QByteArray>
#include <QString>

#include "app/shell/ui_prefs.hpp"

namespace {

void uiPrefsFuzzCheck(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vexo::app::shell;
  const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  const UiPrefsRecord read = parseUiPrefsText(text);
  const QString written = uiPrefsText(read);
  uiPrefsFuzzCheck(uiPrefsTextComplete(written));
  const UiPrefsRecord again = parseUiPrefsText(written);
  uiPrefsFuzzCheck(again.locale.has_value() == read.locale.has_value());
  if (read.locale) {
    uiPrefsFuzzCheck(again.locale->language == read.locale->language);
    uiPrefsFuzzCheck(again.locale->region == read.locale->region);
    uiPrefsFuzzCheck(!read.locale->language.isEmpty());
  }
  uiPrefsFuzzCheck(again.draftOffered == read.draftOffered);
  // Whatever was read resolves to one of the UI's languages.
  const UiLocale resolved = resolveUiLocale(read.locale, {});
  uiPrefsFuzzCheck(isUiLanguage(resolved.canonicalLanguage()));
  return 0;
}
