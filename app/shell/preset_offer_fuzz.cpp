// libFuzzer target: the "russian_preset_offer.json" reader over arbitrary
// bytes. Besides crashes it checks that a damaged text reads as "offered
// and picked" (the app must never ask again because of it), that what is
// read is written back as a text that reads the same, and that marking the
// offer shown keeps every other key.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <QByteArray>
#include <QJsonDocument>
#include <QString>

#include "app/shell/preset_offer_file.hpp"

namespace {

void presetOfferFuzzCheck(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vexo::app::shell;
  const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  const QString text = QString::fromUtf8(bytes);
  const QJsonObject read = parsePresetOfferText(text, true);
  const PresetOfferView view = presetOfferView(read);
  if (!QJsonDocument::fromJson(text.toUtf8()).isObject()) presetOfferFuzzCheck(view.shown && view.firstRunPickDone);
  presetOfferFuzzCheck(parsePresetOfferText(presetOfferText(read), true) == read);
  const QJsonObject shown = markPresetOfferShown(read);
  presetOfferFuzzCheck(presetOfferView(shown).shown && !presetOfferView(shown).notInRussiaAt);
  for (auto it = read.begin(); it != read.end(); ++it)
    if (it.key() != QLatin1String("shown") && it.key() != QLatin1String("notInRussiaAt"))
      presetOfferFuzzCheck(shown.value(it.key()) == it.value());
  return 0;
}
