#pragma once
// When the fallback servers answer instead of the main ones: by the query
// name (the domain filter) or by the first address of the main answer
// (the GeoIP and network filters). Each filter answers yes for "use the
// fallback servers".

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/app/router/services.hpp"
#include "engine/common/ruleset/domain_trie.hpp"
#include "engine/config/dns_config.hpp"
#include "engine/session/session.hpp"

namespace vexo::engine::dns {

// The country database as start-up hands it over: created empty before the
// resolver and filled once the database has loaded. Until then lookups see
// no database.
class CountryDatabaseCell {
 public:
  using Database = std::shared_ptr<const router::MmdbLookup>;
  // False (and the cell unchanged) when it was filled before.
  bool set(Database database) {
    std::lock_guard lock(mutex_);
    if (database_) return false;
    database_ = std::move(database);
    return true;
  }
  Database get() const {
    std::lock_guard lock(mutex_);
    return database_;
  }

 private:
  mutable std::mutex mutex_;
  Database database_;
};
using CountryDatabaseCellPtr = std::shared_ptr<CountryDatabaseCell>;

// The value of a name set kept in a DomainTrie.
struct TrieMark {};
using NameSet = ruleset::DomainTrie<TrieMark>;
// Inserts `name` ASCII lower-cased, as the resolver looks names up.
void insert_name(NameSet& set, std::string_view name);
bool contains_name(const NameSet& set, std::string_view name);

class DomainFallbackFilter {
 public:
  explicit DomainFallbackFilter(const std::vector<std::string>& patterns);
  // `name` without trailing dots.
  bool should_fallback(std::string_view name) const;

 private:
  NameSet patterns_;
};

class IpFallbackFilter {
 public:
  virtual ~IpFallbackFilter() = default;
  virtual bool should_fallback(const session::IpAddr& address) const = 0;
};
using IpFallbackFilterPtr = std::unique_ptr<const IpFallbackFilter>;

// Yes unless the database is there and places the address in `code`.
class GeoIpFallbackFilter final : public IpFallbackFilter {
 public:
  GeoIpFallbackFilter(std::string code, CountryDatabaseCellPtr cell) : code_(std::move(code)), cell_(std::move(cell)) {}
  bool should_fallback(const session::IpAddr& address) const override;

 private:
  std::string code_;
  CountryDatabaseCellPtr cell_;
};

// Yes for an address inside the network.
class IpNetFallbackFilter final : public IpFallbackFilter {
 public:
  explicit IpNetFallbackFilter(session::IpNetwork network) : network_(network) {}
  bool should_fallback(const session::IpAddr& address) const override;

 private:
  session::IpNetwork network_;
};

// The GeoIP filter when "geoip" is on, then one network filter per
// "ipcidr" entry in order. With "geoip" off the country database is not
// asked at all: an unloaded database would otherwise send every answer to
// the fallback servers.
std::vector<IpFallbackFilterPtr> build_ip_fallback_filters(const config::DnsFallbackFilter& filter,
                                                           CountryDatabaseCellPtr cell);

}  // namespace vexo::engine::dns
