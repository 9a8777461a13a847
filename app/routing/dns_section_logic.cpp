/*
 * Turns a direct-DNS status and plain layout numbers into the values the widgets show, keeping no
 * state between calls. A status first passes matchingDnsStatus, so that a decision made for the
 * other mode is not shown; directDnsCount and the chips then take its servers through
 * networkOwnServers. The source text travels in two steps: directDnsSourceText builds a sentence
 * holding a mark, and sourceLinePieces later cuts it there and fills in the addresses. The
 * remaining functions decide a row's layout and a colour.
 */
#include "app/routing/dns_section_logic.hpp"

#include <algorithm>
#include <cmath>
#include <variant>

#include "app/texts/dns_geo_texts.hpp"

namespace vexo::app::routing {

std::optional<bridge::DirectDnsStatus> matchingDnsStatus(const std::optional<bridge::DirectDnsStatus>& status,
                                                         bridge::DirectMode chosen) {
  if (!status || status->mode != chosen) return std::nullopt;
  return status;
}

bool networkDnsSwitchEnabled(bridge::DirectMode chosen, const std::vector<std::string>& directServers, bool anyStatus) {
  return !(chosen == bridge::DirectMode::network && directServers.empty() && !anyStatus);
}

// Tries each split point from the left and returns the first head whose tail equals the fallback
// list minus the addresses already in that head. Servers A B F1 F2 with fallback F1 F2: head A
// leaves B F1 F2, no match; head A B leaves F1 F2, a match. The subtraction matters when a network
// server is a fallback too: F1 F2 with the same fallback gives head F1, since F2 alone remains on
// both sides.
std::vector<std::string> networkOwnServers(const bridge::DirectDnsStatus& status) {
  if (!std::holds_alternative<bridge::DirectSource::Network>(status.source.value)) return status.servers;
  const auto& servers = status.servers;
  // Starts at 1, so a non-empty list never yields an empty result, and runs to the full size,
  // where the tail is empty and matches when no fallback remains. An empty list skips the loop and
  // comes back empty.
  for (std::size_t j = 1; j <= servers.size(); ++j) {
    const std::vector<std::string> head(servers.begin(), servers.begin() + static_cast<std::ptrdiff_t>(j));
    std::vector<std::string> rest;
    for (const auto& f : status.fallback)
      if (std::find(head.begin(), head.end(), f) == head.end()) rest.push_back(f);
    if (std::equal(servers.begin() + static_cast<std::ptrdiff_t>(j), servers.end(), rest.begin(), rest.end()))
      return head;
  }
  return servers;
}

// No matching status gives none, not 0: the header then leaves the number out, while a matching
// status without servers still counts as 0.
std::optional<int> directDnsCount(bridge::DirectMode chosen, const std::vector<std::string>& directServers,
                                  const std::optional<bridge::DirectDnsStatus>& matching) {
  if (chosen == bridge::DirectMode::custom) return static_cast<int>(directServers.size());
  if (!matching) return std::nullopt;
  return static_cast<int>(networkOwnServers(*matching).size());
}

std::optional<QString> regionNameText(const texts::AppLocalizations& t, const std::string& code) {
  if (code == "RU") return texts::russia(t);
  if (code == "BY") return texts::belarus(t);
  if (code == "KZ") return texts::kazakhstan(t);
  if (code == "KG") return texts::kyrgyzstan(t);
  if (code == "UZ") return texts::uzbekistan(t);
  if (code == "TJ") return texts::tajikistan(t);
  if (code == "TM") return texts::turkmenistan(t);
  if (code == "AM") return texts::armenia(t);
  if (code == "CN") return texts::china(t);
  return std::nullopt;
}

QString networkKindText(const texts::AppLocalizations& t, bridge::NetworkKind kind) {
  switch (kind) {
    case bridge::NetworkKind::wifi:
      return texts::theWiFiNetwork(t);
    case bridge::NetworkKind::ethernet:
      return texts::theEthernetNetwork(t);
    case bridge::NetworkKind::cellular:
      return texts::theMobileNetwork(t);
    case bridge::NetworkKind::other:
      break;
  }
  return texts::theNetwork(t);
}

// A code that regionNameText does not know selects the wording without a country, so an unfamiliar
// region never leaves a hole in the sentence.
std::optional<QString> directDnsSourceText(const texts::AppLocalizations& t, const bridge::DirectDnsStatus& status) {
  // The status's last field carries the region code the decision was made for.
  const std::optional<QString> region = regionNameText(t, status.note);
  if (const auto* network = std::get_if<bridge::DirectSource::Network>(&status.source.value)) {
    const QString kind = networkKindText(t, network->kind);
    const QString mark(kSourceListMark);
    if (!region) return texts::receivedFallbackAsked(t, kind, mark);
    return texts::receivedFallbackAskedAlongside(t, kind, mark, *region);
  }
  if (const auto* fallback = std::get_if<bridge::DirectSource::Fallback>(&status.source.value)) {
    switch (fallback->reason) {
      case bridge::FallbackReason::unreadable:
        return region ? texts::networkDidNotReport(t, *region) : texts::networkDidNot(t);
      case bridge::FallbackReason::privateDns:
        return region ? texts::androidsPrivateDNSFallback(t, *region) : texts::androidsPrivateDNS(t);
      case bridge::FallbackReason::stubbing:
        return region ? texts::networksDNSReplacesAddresses(t, *region) : texts::networksDNSReplaces(t);
    }
  }
  return std::nullopt;
}

SourceLinePieces sourceLinePieces(const QString& sentence, const std::vector<std::string>& fallback) {
  const QStringList pieces = sentence.split(kSourceListMark);
  SourceLinePieces out;
  out.before = pieces.value(0);
  // Leaves servers unset, which differs from a marked sentence with an empty fallback list: that
  // one gets an empty string.
  if (pieces.size() < 2) return out;
  QStringList names;
  for (const auto& f : fallback) names << QString::fromStdString(f);
  out.servers = names.join(QStringLiteral(", "));
  // Joins whatever follows the first mark, so a second mark would vanish and the list appear once.
  for (qsizetype i = 1; i < pieces.size(); ++i) out.after += pieces[i];
  return out;
}

bool trailingActionBeside(double availableWidth, double actionWidth, double gap, double textOneLineWidth, double extra,
                          double minTextWidth, double textScale) {
  // The larger demand wins: a 100 px text with a 320 px minimum at scale 1.5 needs 480 px, an 800
  // px text needs 800 plus the extra.
  const double needed = std::max(textOneLineWidth + extra, minTextWidth * textScale);
  return availableWidth - actionWidth - gap >= needed;
}

QColor lanPillForeground(const QColor& base, bool lightTheme) {
  if (!lightTheme) return base;
  const double keep = 1.0 - kLanPillLightMix;
  // Rounds because the product may land just under a whole number: 200 has to become 90, where
  // cutting off the fraction could give 89. Alpha is passed through unmixed.
  auto mix = [keep](int c) { return static_cast<int>(std::lround(c * keep)); };
  return QColor(mix(base.red()), mix(base.green()), mix(base.blue()), base.alpha());
}

}  // namespace vexo::app::routing
