// libFuzzer target: the import text recognition over arbitrary text (the
// bytes as UTF-8, so malformed sequences arrive as U+FFFD). No helper may
// crash or throw anything but the detection failure, and each answer keeps
// the promises its header makes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <QString>
#include <QUrl>

#include "app/import/import_recognition.hpp"

namespace {

void recognitionFuzzCheck(bool ok) {
  if (!ok) std::abort();
}

bool recognitionFuzzIsHttp(const QString& text) {
  const QString lower = text.left(8).toLower();
  return lower.startsWith(u"http://") || lower.startsWith(u"https://");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace im = vexo::app::imports;
  const QString input = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));

  try {
    const im::ImportKind kind = im::detectImportKind(input);
    if (kind == im::ImportKind::subscription) recognitionFuzzCheck(im::subscriptionLinkOf(input).has_value());
  } catch (const im::ImportDetectionError&) {
  }
  if (auto link = im::subscriptionLinkOf(input)) recognitionFuzzCheck(recognitionFuzzIsHttp(*link));
  if (auto link = im::parseInstallConfigLink(input)) {
    const QUrl url(link->url, QUrl::TolerantMode);
    recognitionFuzzCheck(url.isValid() && !url.host().isEmpty() && recognitionFuzzIsHttp(link->url));
    if (link->linkName) {
      recognitionFuzzCheck(!link->linkName->isEmpty() && link->linkName->toUcs4().size() <= im::kLinkNameMax);
    }
  }
  const QString name = im::cleanDisplayName(input);
  recognitionFuzzCheck(name.toUcs4().size() <= im::kDisplayNameMax);
  for (QChar c : name) recognitionFuzzCheck(c.unicode() >= 0x20 && !(c.unicode() >= 0x7F && c.unicode() <= 0x9F));
  // Cleaning twice changes nothing, but for the space a cut may leave last.
  recognitionFuzzCheck(im::cleanDisplayName(name) == name || name.endsWith(u' '));

  if (auto scheme = im::linkScheme(input)) recognitionFuzzCheck(!scheme->isEmpty() && *scheme == scheme->toLower());
  const QString key = im::subscriptionAddressKey(input);
  recognitionFuzzCheck(!key.contains(u'#'));
  (void)im::decodeQueryComponentOrNull(input);
  (void)im::userAgentKind(input);
  recognitionFuzzCheck(im::queryParamPosition(input, QStringLiteral("url")) < input.size());
  return 0;
}
