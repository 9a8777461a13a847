#pragma once
// Built routing rules: the unit the router asks during matching. Each rule
// line, read by the configuration into a ParsedRule, becomes one
// RoutingRule through make_rule_matcher. Rules are immutable and shared by
// every dispatch task.

#include <expected>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "engine/app/router/services.hpp"
#include "engine/session/engine_error.hpp"
#include "engine/config/rules.hpp"

namespace vexo::engine::router {

using ParsedRule = config::Rule;

class RoutingRule {
 public:
  virtual ~RoutingRule() = default;
  // "P suffix shop.test", "P final", ...
  virtual std::string display() const = 0;
  // Reads the session; the process kinds may fill its process path once.
  virtual bool matches(Session& session) const = 0;
  virtual std::string_view target() const = 0;
  virtual std::string payload() const = 0;
  // "Domain", "DomainSuffix", ..., the composite keyword as written.
  virtual std::string_view kind_name() const = 0;
  // Whether the router resolves a name destination before asking.
  virtual bool needs_ip() const { return false; }
  // Whether the rule reads the session's process path, which the router
  // then fills before asking, off its own thread.
  virtual bool needs_process() const { return false; }
  // {"type": kind_name, "proxy": target, "payload": payload, "size": 0}.
  nlohmann::ordered_json to_api_map() const;
};

using RoutingRulePtr = std::unique_ptr<RoutingRule>;

// What building a rule may need; every member may be absent. `providers`
// is present when the router builds its rules and absent inside a
// classical rule provider.
struct MatcherContext {
  std::shared_ptr<const MmdbLookup> country_db;
  std::shared_ptr<const GeoDataLookup> geosite;
  const RuleProviderTable* providers = nullptr;
  std::shared_ptr<const ProcessLookup> process_lookup;
};

// Fails for a RULE-SET whose provider is unknown ("rule provider NAME not
// found") or that stands inside a provider ("you shouldn't nest rule-set
// within another rule-set"), and for a GEOSITE rule that cannot be built.
// A composite rule never fails: one that does not parse becomes a MATCH
// rule to "REJECT" (logged).
std::expected<RoutingRulePtr, EngineError> make_rule_matcher(const ParsedRule& rule, const MatcherContext& context);

// The MATCH rule: matches everything.
RoutingRulePtr make_match_rule(std::string target);

// The address IP rules look at: the resolved address, else the
// destination's own address.
std::optional<IpAddr> session_address(const Session& session);

}  // namespace vexo::engine::router
