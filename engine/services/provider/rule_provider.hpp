#pragma once
// Rule providers: named rule sets that RULE-SET rules consult. A domain
// set, a table of IP networks or a list of ordinary rules, read from an
// HTTP source, a file or the configuration itself (inline), compiled into a
// RuleContent and replaced whole whenever the source changes.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/app/router/routing_rule.hpp"
#include "engine/app/router/services.hpp"
#include "engine/services/provider/fetcher.hpp"
#include "engine/config/providers.hpp"

namespace vexo::engine::provider {

using config::RuleSetBehavior;
using config::RuleSetFormat;

// The compiled set behind a domain provider: whether a lower-case name is
// in it.
class DomainSetView {
 public:
  virtual ~DomainSetView() = default;
  virtual bool has(std::string_view name) const = 0;
};

// The compiled table behind an IP-CIDR provider: whether any network holds
// the address.
class AddressSetView {
 public:
  virtual ~AddressSetView() = default;
  virtual bool contains(const session::IpAddr& address) const = 0;
};

struct RuleContent {
  RuleSetBehavior behavior = RuleSetBehavior::Domain;
  std::unique_ptr<const DomainSetView> domains;     // Domain
  std::unique_ptr<const AddressSetView> addresses;  // Ipcidr
  std::vector<router::RoutingRulePtr> rules;        // Classical, in line order

  bool matches(router::Session& session) const;
};
using RuleContentPtr = std::shared_ptr<const RuleContent>;

// The longest domain entry kept (without a leading "+." or ".").
inline constexpr std::size_t kMaxDomainEntry = 253;

// What GEOIP and GEOSITE lines of a classical list need.
struct RuleDataHandles {
  std::shared_ptr<const router::MmdbLookup> country_db;
  std::shared_ptr<const router::GeoDataLookup> geosite;
};

std::expected<RuleContentPtr, std::string> build_rule_content(std::string_view name, RuleSetBehavior behavior,
                                                              std::span<const std::string> lines,
                                                              const RuleDataHandles& data);

// The lines of a text rule list: UTF-8, one byte-order mark dropped, each
// line trimmed, blank and "#" or "//" comment lines left out.
std::expected<std::vector<std::string>, std::string> text_rule_lines(std::string_view name, std::string_view bytes);

struct RuleProviderParams {
  std::string name;
  RuleSetBehavior behavior = RuleSetBehavior::Domain;
  RuleSetFormat format = RuleSetFormat::Yaml;
  std::optional<std::chrono::seconds> interval;
  ProviderVehiclePtr vehicle;
  std::optional<std::vector<std::string>> payload;
  RuleDataHandles data;
};

class RuleSetProvider final : public router::RuleProvider, public std::enable_shared_from_this<RuleSetProvider> {
 public:
  explicit RuleSetProvider(RuleProviderParams params);

  std::string_view provider_name() const override { return name_; }
  router::VehicleType vehicle_type() const override;
  boost::asio::awaitable<std::expected<void, std::string>> initialize() override;
  bool search(router::Session& session) const override;

  // Refreshes now; success without doing anything for an inline provider.
  boost::asio::awaitable<IoResult<void>> update();
  // The control API's description.
  nlohmann::ordered_json as_map() const;
  RuleSetBehavior behavior() const { return behavior_; }
  RuleSetFormat format() const { return format_; }
  const Fetcher<RuleContentPtr>* fetcher() const { return fetcher_.get(); }

 private:
  struct Slot {
    mutable std::shared_mutex mutex;
    RuleContentPtr content;
  };
  static boost::asio::awaitable<void> install(std::shared_ptr<Slot> slot, std::string name, RuleContentPtr content);

  std::string name_;
  RuleSetBehavior behavior_;
  RuleSetFormat format_;
  std::optional<std::vector<std::string>> payload_;
  RuleDataHandles data_;
  std::shared_ptr<Slot> slot_;
  std::unique_ptr<Fetcher<RuleContentPtr>> fetcher_;
};

// The provider of one "rule-providers" entry: an HTTP one caches under
// `working_dir`, a file one reads its path there. Fails only when the
// download client cannot be made.
IoResult<std::shared_ptr<RuleSetProvider>> rule_provider_from_def(std::string name, const config::RuleProviderDef& def,
                                                                  const std::filesystem::path& working_dir,
                                                                  stream::ResolverPtr resolver, RuleDataHandles data);

// "Domain", "IPCIDR", "Classical".
std::string_view rule_set_behavior_display(RuleSetBehavior behavior);
// RFC 3339 in UTC with "Z", fractional seconds (3, 6 or 9 digits) only when
// not zero.
std::string rfc3339_utc(SystemTime time);

}  // namespace vexo::engine::provider
