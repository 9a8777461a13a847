#pragma once
// The router: which outbound carries a connection. Rules are tried in
// configuration order and the first that matches gives the target; with
// none, the answer is "MATCH". A name destination is resolved, at most
// once with success per match, when a rule that needs an address is
// reached. Built once per engine run and then shared without a lock.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/app/router/routing_rule.hpp"
#include "engine/app/router/services.hpp"
#include "engine/session/engine_error.hpp"

namespace vexo::engine::router {

struct RouteAnswer {
  // Borrowed from the rule, or "MATCH".
  std::string_view target;
  // The rule that matched; nullptr for "MATCH".
  const RoutingRule* rule = nullptr;
};

struct RouterParams {
  std::vector<ParsedRule> rules;
  // The providers made from the rule-providers section, by name.
  RuleProviderTable providers;
  std::shared_ptr<NameResolver> resolver;
  // Reserved for rule matching when rule-nameserver is set.
  std::shared_ptr<NameResolver> rule_resolver;
  std::shared_ptr<const MmdbLookup> country_db;
  std::shared_ptr<const GeoDataLookup> geosite;
  std::shared_ptr<const MmdbLookup> asn_database;
  std::shared_ptr<const ProcessLookup> process_lookup;
  // Runs of consecutive DOMAIN/DOMAIN-SUFFIX rules and of IP-CIDR rules
  // are answered through an index; the answers are the same as a scan
  // (off only to compare the two).
  bool index_runs = true;
};

class Router {
 public:
  // Builds every rule (no provider loading: see build_router). Fails with
  // the first rule that cannot be built.
  static std::expected<std::shared_ptr<const Router>, EngineError> create(RouterParams params);

  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // May write the session's resolved_ip and asn, and its process path.
  boost::asio::awaitable<RouteAnswer> match_route(Session& session) const;
  // The same answer when no name resolution and no process lookup can be
  // involved; none when a name destination meets a rule that needs an
  // address before the answer, or when a process rule is reached before the
  // session's process is known.
  std::optional<RouteAnswer> match_route_now(Session& session) const;

  std::span<const RoutingRulePtr> rule_list() const { return rules_; }

  struct Index;

 private:
  Router();
  struct MatchState;
  struct Scan;
  Scan scan(Session& session, std::size_t from, MatchState& state) const;
  // The answer of a scan that matched or ran out of rules.
  RouteAnswer answer_of(const Scan& step) const;
  void attach_asn(Session& session, MatchState& state) const;
  boost::asio::awaitable<void> resolve_destination(Session& session, MatchState& state) const;
  // Runs the process lookup on its pool and stores the answer in the session.
  boost::asio::awaitable<void> fill_process_path(Session& session) const;

  std::vector<RoutingRulePtr> rules_;
  std::shared_ptr<NameResolver> resolver_;
  std::shared_ptr<NameResolver> rule_resolver_;
  std::shared_ptr<const MmdbLookup> asn_database_;
  std::shared_ptr<const ProcessLookup> process_lookup_;
  std::unique_ptr<Index> index_;
};

inline boost::asio::awaitable<RouteAnswer> match_route(const Router& router, Session& session) {
  return router.match_route(session);
}

// Starts one loading task per provider; waits for the File and Inline ones
// and lets HTTP and Compatible ones go on in the background.
boost::asio::awaitable<void> init_rule_providers(const RuleProviderTable& providers);

// init_rule_providers, then Router::create.
boost::asio::awaitable<std::expected<std::shared_ptr<const Router>, EngineError>> build_router(RouterParams params);

// "850ms", "1.204s", "312.5µs".
std::string short_duration(std::chrono::nanoseconds elapsed);

}  // namespace vexo::engine::router
