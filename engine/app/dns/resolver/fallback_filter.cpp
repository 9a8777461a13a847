/*
 * Decides on the fallback servers from a query's name, through a pattern trie, or from an address,
 * through a country database or a network. Insertion and search normalise names the same way, so
 * changing one side alone would stop stored patterns from matching. The address filters share one
 * interface and are handed out as a list.
 */
#include "engine/app/dns/resolver/fallback_filter.hpp"

#include "engine/app/router/ip_match.hpp"
#include "engine/dns/dns_message.hpp"

namespace vexo::engine::dns {

namespace {
const std::shared_ptr<TrieMark>& mark() {
  // The pointer is allocated once and never freed, so it outlives other static objects; one mark
  // serves all entries, since only its presence counts.
  static const auto* m = new std::shared_ptr<TrieMark>(std::make_shared<TrieMark>());
  return *m;
}
}  // namespace

void insert_name(NameSet& set, std::string_view name) { set.insert(normalise_dns_name(name), mark()); }

bool contains_name(const NameSet& set, std::string_view name) {
  return set.search(normalise_dns_name(name)) != nullptr;
}

DomainFallbackFilter::DomainFallbackFilter(const std::vector<std::string>& patterns) {
  for (const auto& p : patterns) insert_name(patterns_, p);
}

bool DomainFallbackFilter::should_fallback(std::string_view name) const { return contains_name(patterns_, name); }

bool GeoIpFallbackFilter::should_fallback(const session::IpAddr& address) const {
  auto database = cell_ ? cell_->get() : nullptr;
  if (!database) return true;
  auto country = database->lookup_country(address);
  // An address without a known country also answers yes.
  return !country || *country != code_;
}

bool IpNetFallbackFilter::should_fallback(const session::IpAddr& address) const {
  return router::network_contains(network_, address);
}

std::vector<IpFallbackFilterPtr> build_ip_fallback_filters(const config::DnsFallbackFilter& filter,
                                                           CountryDatabaseCellPtr cell) {
  std::vector<IpFallbackFilterPtr> out;
  if (filter.geoip) out.push_back(std::make_unique<GeoIpFallbackFilter>(filter.geoip_code, std::move(cell)));
  if (filter.ipcidr) {
    for (const auto& network : *filter.ipcidr) out.push_back(std::make_unique<IpNetFallbackFilter>(network));
  }
  return out;
}

}  // namespace vexo::engine::dns
