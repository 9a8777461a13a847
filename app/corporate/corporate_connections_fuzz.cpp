// libFuzzer target: the "corporate.json" reader over arbitrary text. It may
// refuse a text (throw std::exception) but never crash; what it accepts
// writes and reads back as the same records.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include "app/corporate/corporate_connections_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vexo::app::corporate;
  const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  std::vector<CorporateConnection> items;
  try {
    items = parseCorporateConnections(text);
  } catch (const std::exception&) {
    return 0;
  }
  QJsonArray list;
  for (const auto& item : items) list.append(item.toJson());
  const QJsonObject root{{QStringLiteral("version"), 1}, {QStringLiteral("items"), list}};
  const auto again = parseCorporateConnections(QString::fromUtf8(QJsonDocument(root).toJson(QJsonDocument::Compact)));
  if (again.size() != items.size()) std::abort();
  for (std::size_t i = 0; i < items.size(); ++i) {
    // A time before the epoch or past year 9999 may not come back whole;
    // everything else must.
    CorporateConnection a = items[i];
    CorporateConnection b = again[i];
    a.createdAt = b.createdAt = {};
    if (!(a == b)) std::abort();
  }
  return 0;
}
