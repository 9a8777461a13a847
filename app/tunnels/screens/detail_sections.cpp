/*
 * Turns the page's inputs into the ordered list of sections to build, and words the two tiles for
 * an automatic entry's member in use. The order of the add calls is the order on the page. Nothing
 * is kept between calls, so equal inputs give equal lists that can be compared.
 */
#include "app/tunnels/screens/detail_sections.hpp"

#include "app/tunnels/auto/auto_member_rows.hpp"

namespace vexo::app::tunnels::screens {

std::vector<DetailSectionSlot> detailSections(const DetailInputs& in) {
  if (!in.found) return {{DetailSection::notFound}};
  std::vector<DetailSectionSlot> out;
  const auto add = [&out](DetailSection s, int before = 0, int after = 0) { out.push_back({s, before, after}); };
  const int g = kDetailSectionGap;
  if (in.compact) add(DetailSection::updateNotice, 0, g);
  if (in.clash) add(DetailSection::multiProxyHint, 0, g);
  if (in.automatic) add(DetailSection::autoGroupPanel);
  // While the health monitor reports a problem the status card shows it.
  if (in.active && !in.automatic && in.fromSubscription && !in.serverProblem)
    add(DetailSection::serverTroubleBanner, 0, g);
  add(DetailSection::statusCard);
  if (in.connected && in.hasStats) {
    add(DetailSection::statsTiles, g);
    // Sits directly under the figures without a gap, and is left out with them while there are no
    // statistics.
    if (in.automatic) add(DetailSection::autoUseTiles);
  }
  if (in.connected && in.showThroughput) add(DetailSection::throughputCard, g);
  if (in.automatic) add(DetailSection::autoMemberList, g);
  if (in.automatic && in.connected) add(DetailSection::autoEventLog, g);
  if (in.connected && in.clash && !in.automatic) add(DetailSection::proxyGroups, g);
  if (in.connected && in.engineKindKnown) add(DetailSection::connectionTest, g);
  add(DetailSection::routingPreset, g);
  if (in.connected && in.clash && in.showActivity) add(DetailSection::activityCard, g);
  return out;
}

std::optional<std::string> memberInUse(const std::optional<std::string>& current) {
  // "server-1" gives nothing, "tj1" is returned as it is.
  if (!current || current->starts_with("server-")) return std::nullopt;
  return current;
}

AutoUseTileTexts autoUseTileTexts(const texts::AppLocalizations& l, const std::optional<MemberMeasurement>& m) {
  const QString none = QStringLiteral("\u2014");
  AutoUseTileTexts out{none, none};
  if (!m) return out;
  // Ping and speed are filled in separately: a ping of 87 without a speed gives "87 ms" and a
  // dash.
  if (m->pingMs) out.ping = QString::number(*m->pingMs) + QStringLiteral(" ms");
  if (m->speedBps) out.speed = speedText(l, static_cast<double>(*m->speedBps));
  return out;
}

}  // namespace vexo::app::tunnels::screens
