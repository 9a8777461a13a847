// The download's own checks of what a server sends: the 206 answer's
// "content-range" and the step that follows a redirect. The first byte
// picks the check; the rest is the server's text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "app/settings/update/update_downloader.hpp"

namespace {

using namespace vexo::app::settings;

void checkContentRange(const std::uint8_t* data, std::size_t size) {
  std::int64_t have = 0;
  if (size >= 8) {
    std::memcpy(&have, data, 8);
    data += 8;
    size -= 8;
  }
  const QByteArray header(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  if (!contentRangeAccepted(header, have)) return;
  // Accepted: the range starts at exactly the byte asked for.
  if (!header.startsWith("bytes " + QByteArray::number(static_cast<qlonglong>(have)) + "-")) std::abort();
}

void checkRedirect(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return;
  const int followed = data[0] % 8;
  const QList<QByteArray> lines =
      QByteArray(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1)).split('\n');
  const QUrl current(lines.value(0).isEmpty() ? QStringLiteral("https://code.example/r/v1.0.9/app.exe")
                                              : QString::fromUtf8(lines.value(0)));
  const QSet<QString> allowed{QStringLiteral("code.example"), QStringLiteral("objects.example")};
  const QList<QByteArray> locations = lines.mid(1, 3);
  const std::optional<QUrl> target = downloadRedirectTarget(current, locations, allowed, followed);
  if (!target) return;
  if (followed >= kDownloadRedirectLimit || locations.size() > 1) std::abort();
  if (!allowed.contains(target->host().toLower())) std::abort();
  if (current.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 &&
      target->scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  if (data[0] % 2 == 0) checkContentRange(data + 1, size - 1);
  else checkRedirect(data + 1, size - 1);
  return 0;
}
