#pragma once
// What the DNS settings section and the protection notices work out, as
// pure functions of their inputs: the core's direct-DNS decision as the
// cards show it, the sentences naming its source, the rule that puts a
// trailing action beside or below a text, and the LAN pill's colours.
#include <optional>
#include <string>
#include <vector>

#include <QColor>
#include <QString>
#include <QStringList>

#include "app/bridge/types_settings.hpp"

namespace vexo::app::texts {
class AppLocalizations;
}

namespace vexo::app::routing {

// The mark where a source sentence lists the fallback servers.
inline const QChar kSourceListMark(0xE000);

// The status only when it belongs to the chosen mode.
std::optional<bridge::DirectDnsStatus> matchingDnsStatus(const std::optional<bridge::DirectDnsStatus>& status,
                                                         bridge::DirectMode chosen);
// The "Network DNS" switch is disabled only with network mode on, an empty
// own list and no status at all.
bool networkDnsSwitchEnabled(bridge::DirectMode chosen, const std::vector<std::string>& directServers, bool anyStatus);
// The network's own servers of a status, without the fallback servers the
// core lists after them.
std::vector<std::string> networkOwnServers(const bridge::DirectDnsStatus& status);
// The direct card's count: the own list in custom mode, the network's own
// servers of the matching status in network mode (none without one).
std::optional<int> directDnsCount(bridge::DirectMode chosen, const std::vector<std::string>& directServers,
                                  const std::optional<bridge::DirectDnsStatus>& matching);

// The country name of one of nine codes (compared exactly), else none.
std::optional<QString> regionNameText(const texts::AppLocalizations& t, const std::string& code);
QString networkKindText(const texts::AppLocalizations& t, bridge::NetworkKind kind);
// The sentence of a status's source (none for a custom source); a network
// source's sentence holds kSourceListMark where the fallback list goes.
std::optional<QString> directDnsSourceText(const texts::AppLocalizations& t, const bridge::DirectDnsStatus& status);

// The source line's pieces: the text before the list, the fallback list
// (none when the sentence has no mark) and the text after it.
struct SourceLinePieces {
  QString before;
  std::optional<QString> servers;
  QString after;
  bool operator==(const SourceLinePieces&) const = default;
};
SourceLinePieces sourceLinePieces(const QString& sentence, const std::vector<std::string>& fallback);

// A text with a trailing action: beside it when the available width minus
// the action and the gap leaves at least the text's one-line width (plus
// `extra`) and at least `minTextWidth` scaled by the text scale.
bool trailingActionBeside(double availableWidth, double actionWidth, double gap, double textOneLineWidth, double extra,
                          double minTextWidth, double textScale);
inline constexpr double kDnsInfoMinTextWidth = 320;
inline constexpr double kNoticeMinTextWidth = 200;

// The LAN pill's foreground: in a light theme mixed 55 % toward black.
inline constexpr double kLanPillLightMix = 0.55;
QColor lanPillForeground(const QColor& base, bool lightTheme);

}  // namespace vexo::app::routing
