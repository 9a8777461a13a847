// libFuzzer target: the names a subscription's routing profile brings, as
// the offer dialog shows them and as the stored preset is called. The
// input is the profile's name, a NUL, then the subscription's name (the
// bytes as UTF-8). Neither cleaning may let a control character, a
// direction mark or a white-space run through, nor pass its length.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <QString>

#include "app/common/display_texts.hpp"
#include "app/routing/routing_preset_title.hpp"
#include "app/routing/subscription_routing_offer.hpp"

namespace {

void offerNamesFuzzCheck(bool ok) {
  if (!ok) std::abort();
}

void offerNamesFuzzOneLine(const QString& text, qsizetype maxCodePoints) {
  const QList<uint> points = text.toUcs4();
  offerNamesFuzzCheck(points.size() <= maxCodePoints);
  bool lastSpace = false;
  for (const uint c : points) {
    offerNamesFuzzCheck(c >= 0x20 && !(c >= 0x7F && c <= 0x9F));
    offerNamesFuzzCheck(!vexo::app::common::isDirectionMark(char32_t(c)));
    const bool space = QChar::isSpace(c);
    offerNamesFuzzCheck(!(space && lastSpace));
    lastSpace = space;
  }
  if (!points.isEmpty()) offerNamesFuzzCheck(!QChar::isSpace(points.front()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace r = vexo::app::routing;
  const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
  const qsizetype cut = bytes.indexOf('\0');
  const QString profile = QString::fromUtf8(cut < 0 ? bytes : bytes.left(cut));
  const QString subscription = cut < 0 ? QString() : QString::fromUtf8(bytes.mid(cut + 1));

  const QString shown = r::offerDisplayName(profile, subscription);
  offerNamesFuzzOneLine(shown, vexo::app::common::kSingleLineMax);
  // Cleaning again changes nothing.
  offerNamesFuzzCheck(r::offerDisplayName(shown, QString()) == shown);

  const QString title = r::routingPresetTitle(profile, subscription);
  offerNamesFuzzCheck(!title.isEmpty());
  for (const QChar c : title) offerNamesFuzzCheck(c.unicode() >= 0x20 && !(c.unicode() >= 0x7F && c.unicode() <= 0x9F));
  offerNamesFuzzCheck(title.toUcs4().size() <= 100);
  return 0;
}
