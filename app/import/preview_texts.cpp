#include "app/import/preview_texts.hpp"

#include <QUrl>
#include <QUrlQuery>

#include <algorithm>

#include <utility>

#include "app/import/subscription_fetch.hpp"
#include "app/tunnels/auto/endpoint_summary.hpp"

namespace vexo::app::imports {

QStringList shareLinkPreviewLines(const QString& text) {
  QStringList lines;
  if (text.isEmpty()) return lines;
  const QUrl url(text.trimmed(), QUrl::StrictMode);
  if (!url.isValid()) return lines;
  const QUrlQuery query(url);
  auto value = [&](const QString& key) { return query.queryItemValue(key, QUrl::FullyDecoded); };
  for (const char* key : {"security", "type", "flow"}) {
    const QString v = value(QString::fromLatin1(key));
    if (!v.isEmpty()) lines.append(v);
  }
  if (const QString fp = value(QStringLiteral("fp")); !fp.isEmpty()) lines.append(QStringLiteral("fp ") + fp);
  if (query.hasQueryItem(QStringLiteral("encryption"))) {
    const QString encryption = value(QStringLiteral("encryption"));
    if (encryption != u"none") {
      lines.append(encryption.size() > 18 ? encryption.left(15) + QStringLiteral("…") : encryption);
    }
  }
  if (const QString obfs = value(QStringLiteral("obfs")); !obfs.isEmpty()) {
    lines.append(QStringLiteral("obfs ") + obfs);
  }
  return lines;
}

namespace preview_texts_detail {

std::optional<QString> serverProtocol(const FetchedServer& server) {
  if (const auto proxy = tunnels::parseFirstClashProxy(server.content)) {
    if (auto label = tunnels::clashProtocolLabel(*proxy)) return QString::fromStdString(*label);
  }
  const auto cut = server.link.find("://");
  if (cut == std::string::npos || cut == 0) return std::nullopt;
  return QString::fromStdString(server.link.substr(0, cut)).toLower();
}

}  // namespace preview_texts_detail

QString protocolCountsLine(const std::vector<FetchedServer>& servers) {
  std::vector<std::pair<QString, int>> counts;
  for (const FetchedServer& server : servers) {
    const auto protocol = preview_texts_detail::serverProtocol(server);
    if (!protocol) continue;
    auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == *protocol; });
    if (it == counts.end()) {
      counts.emplace_back(*protocol, 1);
    } else {
      ++it->second;
    }
  }
  QStringList parts;
  for (const auto& [protocol, count] : counts) parts.append(QString::number(count) + u' ' + protocol);
  return parts.join(QStringLiteral(" · "));
}

std::vector<PreviewChipSpec> allowedIpChips(const QStringList& allowedIps, const QString& fullTunnelCaption) {
  std::vector<PreviewChipSpec> chips;
  bool full = false;
  for (const QString& ip : allowedIps) {
    const bool everything = ip == u"0.0.0.0/0";
    full = full || everything;
    chips.push_back({ip, everything, false});
  }
  if (full) chips.push_back({fullTunnelCaption, true, true});
  return chips;
}

std::vector<PreviewChipSpec> proxyNameChips(const QStringList& names) {
  std::vector<PreviewChipSpec> chips;
  for (qsizetype i = 0; i < names.size() && i < kClashPreviewNameChips; ++i) chips.push_back({names[i]});
  return chips;
}

QString telegramEndpointText(const TelegramProxy& proxy) {
  const QString server = QString::fromStdString(proxy.server);
  const QString port = QString::number(proxy.port);
  if (server.contains(u':') && !server.startsWith(u'[')) return u'[' + server + QStringLiteral("]:") + port;
  return server + u':' + port;
}

HighlightedSentence highlightKindName(const QString& sentence, const QString& kindName) {
  const qsizetype at = kindName.isEmpty() ? -1 : sentence.indexOf(kindName);
  if (at < 0) return {sentence, kindName, {}};
  return {sentence.left(at), kindName, sentence.mid(at + kindName.size())};
}

}  // namespace vexo::app::imports
