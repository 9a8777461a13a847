#pragma once
// What the import preview cards show, as plain values and pure functions:
// the summaries of a WireGuard text, a Clash YAML text and a Telegram proxy
// link; captions upper-cased for the screen's language; the parameter lines
// of a share link; the protocol counts of a subscription; the chips of the
// cards; the clipboard sentence cut around the kind name.

#include <QLocale>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <vector>

#include "app/import/import_screen_layout.hpp"
#include "app/import/subscription.hpp"

namespace vexo::app::imports {

struct FetchedServer;

// A WireGuard text as previewed (an empty endpoint counts as none).
struct WireGuardSummary {
  std::optional<QString> endpointText;
  std::optional<QString> addressText;
  QStringList allowedIps;
  int dnsCount = 0;
  std::optional<int> mtu;
  bool hasPresharedKey = false;
  bool operator==(const WireGuardSummary&) const = default;
};

// A Clash YAML text or a share link as previewed.
struct ClashYamlSummary {
  QStringList proxyNameList;
  int ruleCount = 0;
  bool operator==(const ClashYamlSummary&) const = default;
};

// A recognised Telegram proxy link: the proxy and the link that opens it in
// Telegram.
struct TelegramProxyImport {
  TelegramProxy proxyEntry;
  QString openLink;
  bool operator==(const TelegramProxyImport&) const = default;
};

inline constexpr int kWireGuardDefaultMtu = 1420;
inline constexpr int kClashPreviewNameChips = 8;

// The notable query parameters of a share link, in a fixed order: security,
// type, flow, "fp <fp>", the encryption unless "none" (longer than 18
// characters: its first 15 and "…"), "obfs <obfs>". No lines for a text
// that is no address.
QStringList shareLinkPreviewLines(const QString& text);

// "3 vless · 2 trojan": each server's protocol (the label of the first proxy
// of its configuration, else its link's scheme lower-cased), counted in
// order of first appearance. A server with neither is not counted.
QString protocolCountsLine(const std::vector<FetchedServer>& servers);

// A chip of a preview card.
struct PreviewChipSpec {
  QString text;
  bool highlighted = false;
  bool strong = false;
  bool operator==(const PreviewChipSpec&) const = default;
};

// The allowed-IP chips of a WireGuard card: one per entry, "0.0.0.0/0"
// highlighted; with it, a last strong chip `fullTunnelCaption` (the caller's
// upper-cased "Full tunnel").
std::vector<PreviewChipSpec> allowedIpChips(const QStringList& allowedIps, const QString& fullTunnelCaption);
// The first eight proxy names as plain chips.
std::vector<PreviewChipSpec> proxyNameChips(const QStringList& names);

// "host:port", or "[host]:port" for an IPv6 address not bracketed yet.
QString telegramEndpointText(const TelegramProxy& proxy);

// The clipboard sentence cut at the first occurrence of the kind name; when
// the sentence lacks the name, all of it before the name.
struct HighlightedSentence {
  QString before;
  QString name;
  QString after;
  bool operator==(const HighlightedSentence&) const = default;
};
HighlightedSentence highlightKindName(const QString& sentence, const QString& kindName);

}  // namespace vexo::app::imports
