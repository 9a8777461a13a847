// libFuzzer target: followRedirect over arbitrary location texts from an
// https link. A followed redirect stays on https and on an allowed host.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <QByteArray>
#include <QString>

#include "app/settings/update/update_sources.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vexo::app::settings;
  const QString location = QString::fromUtf8(
      QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)));
  const QSet<QString> allowed{QStringLiteral("code.example"), QStringLiteral("assets.example")};
  const QUrl current(QStringLiteral("https://code.example/vexo/zavira/releases/latest/download/v1.json"));
  if (const auto next = followRedirect(current, location, allowed)) {
    if (next->scheme() != QLatin1String("https") || !allowed.contains(next->host().toLower())) std::abort();
  }
  const QUrl plain(QStringLiteral("http://code.example/a/b"));
  if (const auto next = followRedirect(plain, location, allowed)) {
    if (!allowed.contains(next->host().toLower())) std::abort();
  }
  return 0;
}
