/*
 * Decides what the tunnel list shows: which entries match a search, how they are split into
 * sections and which one is highlighted. The functions keep no state between calls and work on the
 * entries and ids passed in. The filtered result is meant as input for zaviraListSections, which
 * keeps its order, while the highlight is worked out from the entries and the location path.
 */
#include "app/tunnels/screens/zavira_list_logic.hpp"

#include <QStringList>

#include <map>
#include <set>
#include <variant>

#include "app/corporate/corporate_network_list.hpp"
#include "app/texts/reports_statistics_texts.hpp"
#include "app/tunnels/auto/auto_resolution.hpp"

namespace vexo::app::tunnels::screens {

namespace zavira_list_logic_detail {

// Lowercases as a QString, so letters outside ASCII are folded too, which a bytewise pass over
// UTF-8 would miss.
QString lowered(const std::string& text) { return QString::fromStdString(text).toLower(); }

bool isStandalone(const ZaviraEntry& entry) { return !entrySubscriptionId(entry).has_value(); }

// The pointer refers into the given vector and is valid only while that vector lives unchanged;
// null means the id is not there.
const ZaviraEntry* entryWithId(const std::vector<ZaviraEntry>& entries, const std::string& id) {
  for (const auto& e : entries)
    if (entryId(e) == id) return &e;
  return nullptr;
}

}  // namespace zavira_list_logic_detail

// Proxy names A and B give "A,B", so a query may also match across the comma. A missing preview
// gives an empty string.
QString entryPreviewText(const ZaviraEntry& entry) {
  if (const auto* wg = std::get_if<WireGuardZaviraEntry>(&entry))
    return wg->previewEndpoint ? QString::fromStdString(*wg->previewEndpoint) : QString();
  const auto& clash = std::get<ClashZaviraEntry>(entry);
  if (!clash.previewProxyNames) return {};
  QStringList names;
  for (const auto& n : *clash.previewProxyNames) names << QString::fromStdString(n);
  return names.join(QLatin1Char(','));
}

// The query must already be lowercase, since only the entry's texts are lowered here. A custom
// name takes the place of the display name in the first test; the title and the preview are tried
// after it.
bool entryMatchesQuery(const texts::AppLocalizations& catalogue, const ZaviraEntry& entry, const QString& query) {
  using zavira_list_logic_detail::lowered;
  const auto& custom = entryCustomName(entry);
  if (lowered(custom ? *custom : entryDisplayName(entry)).contains(query)) return true;
  if (zaviraEntryTitle(catalogue, entry).toLower().contains(query)) return true;
  return entryPreviewText(entry).toLower().contains(query);
}

std::vector<ZaviraEntry> filterZaviraEntries(const texts::AppLocalizations& catalogue,
                                             const std::vector<ZaviraEntry>& entries, const QString& query,
                                             const std::optional<std::string>& activeId) {
  if (query.isEmpty()) return entries;
  const QString q = query.toLower();  // deliberately not trimmed
  std::multimap<std::string, std::string> links;
  for (const auto& e : entries) {
    if (!entrySubscriptionId(e) || isAutoEntry(e)) continue;
    if (const auto balancer = balancerEntryFor(entries, e, activeId)) {
      // Linked in both directions, so a match on the server keeps its balancer and a match on the
      // balancer keeps its servers.
      links.emplace(entryId(e), entryId(*balancer));
      links.emplace(entryId(*balancer), entryId(e));
    }
  }
  std::set<std::string> matching;
  for (const auto& e : entries)
    if (entryMatchesQuery(catalogue, e, q)) matching.insert(entryId(e));
  std::vector<ZaviraEntry> result;
  for (const auto& e : entries) {
    // Links reach one step, because they are checked against direct matches and not against kept
    // entries. If servers A and B share balancer G and the query matches only A, then A and G are
    // kept and B is dropped; a match on G keeps all three.
    bool keep = matching.contains(entryId(e));
    const auto [from, to] = links.equal_range(entryId(e));
    for (auto it = from; !keep && it != to; ++it) keep = matching.contains(it->second);
    if (keep) result.push_back(e);
  }
  return result;
}

ZaviraListSections zaviraListSections(const std::vector<ZaviraEntry>& filtered,
                                      const std::vector<std::string>& visibleSubscriptions,
                                      const std::optional<std::string>& activeId) {
  using zavira_list_logic_detail::isStandalone;
  // An active entry that belongs to a subscription stays in that subscription's section, and one
  // removed by the filter leaves connected empty. Without an active id the comparison below is
  // true for each entry, so all standalone ones become available.
  ZaviraListSections sections;
  if (activeId) {
    if (const auto* active = zavira_list_logic_detail::entryWithId(filtered, *activeId);
        active != nullptr && isStandalone(*active))
      sections.connected = *active;
  }
  for (const auto& e : filtered)
    if (isStandalone(e) && entryId(e) != activeId) sections.available.push_back(e);
  for (const auto& sub : visibleSubscriptions) {
    // A visible subscription gets its section even when no entry is left in it, while entries of a
    // subscription not listed as visible appear nowhere.
    SubscriptionSection section{sub, {}};
    for (const auto& e : filtered)
      if (entrySubscriptionId(e) == sub) section.entries.push_back(e);
    sections.subscriptions.push_back(std::move(section));
  }
  return sections;
}

std::vector<std::string> subscriptionsOfEntries(const std::vector<ZaviraEntry>& entries) {
  std::vector<std::string> ids;
  std::set<std::string> seen;
  for (const auto& e : entries) {
    const auto& sub = entrySubscriptionId(e);
    // The insert succeeds only for an id not seen before, so the result follows first appearance:
    // s2, s1, s2 gives s2, s1.
    if (sub && seen.insert(*sub).second) ids.push_back(*sub);
  }
  return ids;
}

std::optional<std::string> highlightedZavira(const std::vector<ZaviraEntry>& entries, bool loaded,
                                             const QString& locationPath, const std::optional<std::string>& activeId) {
  static const QString kZaviraPrefix = QStringLiteral("/zavira/");
  std::optional<std::string> routeId;
  // "/zavira/abc" yields "abc"; other paths leave the route id unset.
  if (locationPath.startsWith(kZaviraPrefix)) routeId = locationPath.mid(kZaviraPrefix.size()).toStdString();
  if (routeId) {
    const ZaviraEntry* entry = zavira_list_logic_detail::entryWithId(entries, *routeId);
    // An unknown id is dropped only once the list is loaded; before that the entry may still
    // arrive, so the route keeps its highlight. A known entry gives way to its preferred automatic
    // entry unless it is the active one.
    if (loaded && entry == nullptr) {
      routeId.reset();
    } else if (entry != nullptr && routeId != activeId) {
      routeId = entryId(preferAutoEntry(entries, *entry));
    }
  }
  // A corporate page selects no tunnel.
  if (corporate::corporateIdFromLocation(locationPath)) return std::nullopt;
  if (routeId) return routeId;
  if (activeId) return activeId;
  // Last resort when neither the route nor the running tunnel names an entry.
  if (!entries.empty()) return entryId(preferAutoEntry(entries, entries.front()));
  return std::nullopt;
}

// Corporate profiles count only when the feature is available: no entries, no subscriptions and
// two profiles still give false without it.
bool listHasContent(std::size_t savedEntries, std::size_t visibleSubscriptions, std::size_t corporateProfiles,
                    bool corporateAvailable) {
  return savedEntries > 0 || visibleSubscriptions > 0 || (corporateAvailable && corporateProfiles > 0);
}

// Phases other than connecting all get the connected label, so callers should ask only while a
// connected section is shown.
QString connectedSectionLabel(const texts::AppLocalizations& catalogue, const ZaviraPhase& phase) {
  return std::holds_alternative<PhaseConnecting>(phase) ? texts::connectingSection(catalogue)
                                                        : texts::connectedAlt(catalogue);
}

}  // namespace vexo::app::tunnels::screens
