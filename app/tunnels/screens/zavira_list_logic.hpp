#pragma once
// What the tunnel list page shows, as pure functions of the saved entries,
// the query and the route: the search filter with its linked balancer
// pairs, the page's sections and the one highlighted tunnel (the corporate
// block's matches are the corporate side's). Nothing here changes stored
// data.

#include <QString>

#include <optional>
#include <string>
#include <vector>

#include "app/tunnels/control/active_zavira_controller.hpp"
#include "app/tunnels/store/zavira_entry.hpp"

namespace vexo::app::texts {
class AppLocalizations;
}

namespace vexo::app::tunnels::screens {

// The text a search also looks at: a WireGuard entry's endpoint, a Clash
// entry's proxy names joined with ",".
QString entryPreviewText(const ZaviraEntry& entry);

// `query` is already lower-cased; custom name (else display name), then
// title, then preview text.
bool entryMatchesQuery(const texts::AppLocalizations& catalogue, const ZaviraEntry& entry, const QString& query);

// The entries that match the query, or whose linked balancer partner
// matches, in list order; the query is lower-cased but kept as typed
// otherwise (a blank is part of it). An empty query keeps every entry.
std::vector<ZaviraEntry> filterZaviraEntries(const texts::AppLocalizations& catalogue,
                                             const std::vector<ZaviraEntry>& entries, const QString& query,
                                             const std::optional<std::string>& activeId);

struct SubscriptionSection {
  std::string subscriptionId;
  std::vector<ZaviraEntry> entries;
};

struct ZaviraListSections {
  std::optional<ZaviraEntry> connected;            // the active tunnel when standalone
  std::vector<ZaviraEntry> available;              // the other standalone entries
  std::vector<SubscriptionSection> subscriptions;  // every visible subscription, in order
};

// `visibleSubscriptions`: the subscriptions to show, in their order, also
// those without a matching entry.
ZaviraListSections zaviraListSections(const std::vector<ZaviraEntry>& filtered,
                                      const std::vector<std::string>& visibleSubscriptions,
                                      const std::optional<std::string>& activeId);

// The subscriptions the list shows until the subscription model lands: the
// subscription ids of the entries in order of first appearance.
std::vector<std::string> subscriptionsOfEntries(const std::vector<ZaviraEntry>& entries);

// The one tunnel marked as selected for the router's location path.
std::optional<std::string> highlightedZavira(const std::vector<ZaviraEntry>& entries, bool loaded,
                                             const QString& locationPath, const std::optional<std::string>& activeId);

// The label over the active tunnel's row: "CONNECTING" until its phase is
// connected, so the list never says connected before the tunnel is.
QString connectedSectionLabel(const texts::AppLocalizations& catalogue, const ZaviraPhase& phase);

// Whether the body is the list rather than the empty panel: unavailable
// corporate connections do not count.
bool listHasContent(std::size_t savedEntries, std::size_t visibleSubscriptions, std::size_t corporateConnections,
                    bool corporateAvailable);

}  // namespace vexo::app::tunnels::screens
