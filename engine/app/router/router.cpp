#include "engine/app/router/router.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <unordered_map>

#include "base/log/log.hpp"
#include "engine/app/router/domain_trie.hpp"
#include "engine/app/router/ip_match.hpp"
#include "engine/app/router/rule_index.hpp"
#include "engine/app/router/rule_text.hpp"

namespace vexo::engine::router {

namespace {

constexpr log::Logger kLog("vexo_wg_core::router");

// Shorter runs are scanned: an index would not pay for itself.
constexpr std::size_t kMinIndexedRun = 4;

enum class RunKind : std::uint8_t { Single, Domain, DstIp, SrcIp };

RunKind run_kind_of(const ParsedRule& rule) {
  if (std::holds_alternative<config::DomainRule>(rule.condition) ||
      std::holds_alternative<config::DomainSuffixRule>(rule.condition)) {
    return RunKind::Domain;
  }
  if (std::holds_alternative<config::IpCidrRule>(rule.condition)) return RunKind::DstIp;
  if (std::holds_alternative<config::SrcIpCidrRule>(rule.condition)) return RunKind::SrcIp;
  return RunKind::Single;
}

struct Segment {
  RunKind kind = RunKind::Single;
  std::uint32_t begin = 0;
  std::uint32_t end = 0;  // one past the last rule
};

}  // namespace

// One table per indexed kind over the rules of all its runs; a lookup is
// made at most once per match (per address for the destination) and each
// run then only asks for the first hit inside itself.
struct Router::Index {
  DomainIndex domains;
  NetworkTable dst_networks;
  NetworkTable src_networks;
  std::vector<Segment> segments;
  std::vector<std::uint32_t> segment_of;     // rule number -> segment
  std::vector<std::uint32_t> next_needs_ip;  // rule number -> first rule at or after it that needs an IP (n: none)
  std::vector<bool> needs_ip;
  std::vector<bool> needs_process;
};

struct Router::MatchState {
  bool resolved = false;  // a resolution succeeded during this match
  // One resolution per match: a name that does not resolve is not asked for
  // again at every later rule (each try may wait for a DNS time-out).
  bool attempted = false;
  // The rule before which a resolution was just tried and failed.
  std::size_t attempted_at = static_cast<std::size_t>(-1);
  // The address the ASN lookup last failed for.
  std::optional<IpAddr> asn_tried;
  // Index hits of this match, looked up on first use.
  bool domain_looked_up = false;
  HitList domain_hits;
  bool dst_looked_up = false;
  std::optional<IpAddr> dst_resolved_ip;  // the resolved address dst_hits were looked up with
  HitList dst_hits;
  bool src_looked_up = false;
  HitList src_hits;
};

struct Router::Scan {
  enum class Kind : std::uint8_t { Matched, Exhausted, NeedsResolve, NeedsProcess } kind = Kind::Exhausted;
  std::size_t position = 0;
};

Router::Router() = default;
Router::~Router() = default;

std::expected<std::shared_ptr<const Router>, EngineError> Router::create(RouterParams params) {
  std::shared_ptr<Router> router(new Router());
  MatcherContext context{params.country_db, params.geosite, &params.providers, params.process_lookup};
  const std::size_t n = params.rules.size();
  router->rules_.reserve(n);
  for (const ParsedRule& parsed : params.rules) {
    auto rule = make_rule_matcher(parsed, context);
    if (!rule) return std::unexpected(std::move(rule.error()));
    router->rules_.push_back(std::move(*rule));
  }

  auto index = std::make_unique<Index>();
  index->needs_ip.resize(n);
  index->needs_process.resize(n);
  index->next_needs_ip.assign(n + 1, static_cast<std::uint32_t>(n));
  for (std::size_t i = n; i-- > 0;) {
    index->needs_ip[i] = router->rules_[i]->needs_ip();
    index->needs_process[i] = params.process_lookup && router->rules_[i]->needs_process();
    index->next_needs_ip[i] = index->needs_ip[i] ? static_cast<std::uint32_t>(i) : index->next_needs_ip[i + 1];
  }
  index->segment_of.resize(n);
  for (std::size_t i = 0; i < n;) {
    RunKind kind = params.index_runs ? run_kind_of(params.rules[i]) : RunKind::Single;
    std::size_t end = i + 1;
    if (kind != RunKind::Single) {
      while (end < n && run_kind_of(params.rules[end]) == kind) ++end;
    }
    if (end - i < kMinIndexedRun) {
      kind = RunKind::Single;
      end = i + 1;
    }
    Segment seg;
    seg.kind = kind;
    seg.begin = static_cast<std::uint32_t>(i);
    seg.end = static_cast<std::uint32_t>(end);
    for (std::size_t k = i; k < end && kind != RunKind::Single; ++k) {
      const auto& c = params.rules[k].condition;
      const auto number = static_cast<std::uint32_t>(k);
      if (const auto* d = std::get_if<config::DomainRule>(&c)) {
        index->domains.add_domain(d->domain, number);
      } else if (const auto* sfx = std::get_if<config::DomainSuffixRule>(&c)) {
        index->domains.add_suffix(sfx->suffix, number);
      } else if (const auto* dst = std::get_if<config::IpCidrRule>(&c)) {
        index->dst_networks.insert(dst->network, number);
      } else if (const auto* src = std::get_if<config::SrcIpCidrRule>(&c)) {
        index->src_networks.insert(src->network, number);
      }
    }
    for (std::size_t k = i; k < end; ++k) index->segment_of[k] = static_cast<std::uint32_t>(index->segments.size());
    index->segments.push_back(std::move(seg));
    i = end;
  }
  index->domains.finish();
  index->dst_networks.finish();
  index->src_networks.finish();
  router->index_ = std::move(index);
  router->resolver_ = std::move(params.resolver);
  router->rule_resolver_ = std::move(params.rule_resolver);
  router->asn_database_ = std::move(params.asn_database);
  router->process_lookup_ = std::move(params.process_lookup);
  return router;
}

void Router::attach_asn(Session& session, MatchState& state) const {
  if (!asn_database_ || session.asn) return;
  auto address = session_address(session);
  if (!address || state.asn_tried == address) return;
  // A failed lookup of one address fails again; ask once per address.
  state.asn_tried = address;
  auto asn = asn_database_->lookup_asn(*address);
  if (asn) {
    kLog.trace("asn for {} is {}", address->to_string(), *asn);
    session.asn = std::move(*asn);
  } else {
    kLog.trace("failed to lookup ASN for {}: {}", address->to_string(), asn.error());
  }
}

// Walks the rules from `from` until one matches, the list ends, a rule
// that needs an address is reached while the name is still unresolved, or
// a process rule is reached while the session's process is unknown.
// An indexed run answers the first matching rule at or after the current
// position, but only up to the next point where resolution could change
// the session's address, so the answer is always the scan's answer.
Router::Scan Router::scan(Session& session, std::size_t from, MatchState& state) const {
  const std::size_t n = rules_.size();
  const bool can_resolve = session.destination.is_domain() && (resolver_ || rule_resolver_);
  std::size_t pos = from;
  while (pos < n) {
    const bool unresolved = can_resolve && !state.resolved && !state.attempted;
    if (unresolved && index_->needs_ip[pos] && state.attempted_at != pos) {
      return {Scan::Kind::NeedsResolve, pos};
    }
    attach_asn(session, state);
    const Segment& seg = index_->segments[index_->segment_of[pos]];
    if (seg.kind == RunKind::Single) {
      if (index_->needs_process[pos] && !session.process_path.is_set()) return {Scan::Kind::NeedsProcess, pos};
      if (rules_[pos]->matches(session)) return {Scan::Kind::Matched, pos};
      ++pos;
      continue;
    }
    std::size_t limit = seg.end;
    if (unresolved) limit = std::min<std::size_t>(limit, index_->next_needs_ip[pos + 1]);
    std::optional<std::uint32_t> hit;
    const auto from_number = static_cast<std::uint32_t>(pos);
    if (seg.kind == RunKind::Domain) {
      if (!state.domain_looked_up) {
        state.domain_looked_up = true;
        if (auto host = session::session_domain(session)) {
          FoldedHost folded(*host);
          index_->domains.collect(folded.view(), state.domain_hits);
        }
      }
      hit = first_at_least(state.domain_hits, from_number);
    } else if (seg.kind == RunKind::DstIp) {
      // Only a resolution changes the address during a match.
      if (!state.dst_looked_up || state.dst_resolved_ip != session.resolved_ip) {
        state.dst_looked_up = true;
        state.dst_resolved_ip = session.resolved_ip;
        state.dst_hits.clear();
        if (auto address = session_address(session)) index_->dst_networks.collect(*address, state.dst_hits);
      }
      hit = first_at_least(state.dst_hits, from_number);
    } else {
      if (!state.src_looked_up) {
        state.src_looked_up = true;
        index_->src_networks.collect(unmapped_ip(session.source.ip), state.src_hits);
      }
      hit = first_at_least(state.src_hits, from_number);
    }
    if (hit && *hit < limit) return {Scan::Kind::Matched, *hit};
    pos = limit;
  }
  return {Scan::Kind::Exhausted, n};
}

boost::asio::awaitable<void> Router::resolve_destination(Session& session, MatchState& state) const {
  const std::string* name = session.destination.domain_name();
  if (name == nullptr) co_return;
  std::string host = *name;
  std::optional<IpAddr> answer;
  if (rule_resolver_) {
    answer = rule_resolver_->lookup_hosts(host);
    if (!answer) {
      auto resolved = co_await rule_resolver_->resolve(host, false);
      if (resolved && *resolved) answer = **resolved;
    }
  } else if (resolver_) {
    auto resolved = co_await resolver_->resolve(host, false);
    if (resolved && *resolved) answer = **resolved;
  }
  if (answer) {
    session.resolved_ip = *answer;
    state.resolved = true;
  }
}

namespace {

// The session travels as a copy: the matching coroutine waits meanwhile,
// but the pool thread should not read a record another thread owns.
boost::asio::awaitable<std::optional<std::string>> lookup_on_pool(std::shared_ptr<const ProcessLookup> lookup,
                                                                  Session session) {
  co_return lookup->lookup_session_process(session);
}

}  // namespace

boost::asio::awaitable<void> Router::fill_process_path(Session& session) const {
  std::optional<std::string> path;
  if (auto pool = process_lookup_->blocking_executor()) {
    auto op = boost::asio::co_spawn(*pool, lookup_on_pool(process_lookup_, session), boost::asio::use_awaitable);
    path = co_await std::move(op);
  } else {
    path = process_lookup_->lookup_session_process(session);
  }
  session.process_path.set(std::move(path));
}

boost::asio::awaitable<RouteAnswer> Router::match_route(Session& session) const {
  MatchState state;
  std::size_t pos = 0;
  while (true) {
    Scan step = scan(session, pos, state);
    if (step.kind == Scan::Kind::NeedsProcess) {
      co_await fill_process_path(session);
      pos = step.position;
      continue;
    }
    if (step.kind != Scan::Kind::NeedsResolve) co_return answer_of(step);
    co_await resolve_destination(session, state);
    state.attempted = true;
    state.attempted_at = step.position;
    pos = step.position;
  }
}

RouteAnswer Router::answer_of(const Scan& step) const {
  if (step.kind != Scan::Kind::Matched) return RouteAnswer{"MATCH", nullptr};
  const RoutingRule* rule = rules_[step.position].get();
  return RouteAnswer{rule->target(), rule};
}

std::optional<RouteAnswer> Router::match_route_now(Session& session) const {
  MatchState state;
  const Scan step = scan(session, 0, state);
  // A name that meets a rule needing an address before the answer is left
  // to the full match, which may resolve it there.
  if (step.kind != Scan::Kind::NeedsResolve && session.destination.is_domain()) {
    const std::size_t end = step.kind == Scan::Kind::Matched ? step.position : rules_.size();
    if (index_->next_needs_ip[0] < end) return std::nullopt;
  }
  if (step.kind == Scan::Kind::NeedsResolve || step.kind == Scan::Kind::NeedsProcess) return std::nullopt;
  return answer_of(step);
}

// ---------------------------------------------------------------- providers

std::string short_duration(std::chrono::nanoseconds elapsed) {
  const double ns = static_cast<double>(elapsed.count());
  double value = ns;
  const char* unit = "ns";
  if (ns >= 1e9) {
    value = ns / 1e9;
    unit = "s";
  } else if (ns >= 1e6) {
    value = ns / 1e6;
    unit = "ms";
  } else if (ns >= 1e3) {
    value = ns / 1e3;
    unit = "µs";
  }
  std::string text = fmt::format("{:.3f}", value);
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  return text + unit;
}

namespace {

std::string exception_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

boost::asio::awaitable<void> load_provider(std::shared_ptr<RuleProvider> provider, std::string name) {
  kLog.info(fmt::format("initializing rule provider {}", name));
  auto started = std::chrono::steady_clock::now();
  auto result = co_await provider->initialize();
  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);
  if (result) {
    kLog.info(fmt::format("rule provider {} initialized in {}", name, short_duration(elapsed)));
  } else {
    kLog.error(fmt::format("failed to initialize rule provider {}: {} (after {})", name, result.error(),
                           short_duration(elapsed)));
  }
}

struct LoadTask {
  explicit LoadTask(const boost::asio::any_io_executor& ex) : timer(ex, boost::asio::steady_timer::time_point::max()) {}
  bool finished = false;
  std::exception_ptr error;
  boost::asio::steady_timer timer;  // cancelled when the task ends
};

}  // namespace

boost::asio::awaitable<void> init_rule_providers(const RuleProviderTable& providers) {
  auto ex = co_await boost::asio::this_coro::executor;
  std::vector<std::pair<std::string, std::shared_ptr<LoadTask>>> waits;
  for (const auto& [key, provider] : providers) {
    if (!provider) continue;
    std::string name(provider->provider_name());
    const VehicleType type = provider->vehicle_type();
    const bool wait = type == VehicleType::File || type == VehicleType::Inline;
    auto task = std::make_shared<LoadTask>(ex);
    boost::asio::co_spawn(ex, load_provider(provider, name), [task, name, wait](std::exception_ptr error) {
      task->finished = true;
      task->error = error;
      task->timer.cancel();
      if (!wait && error) {
        kLog.error(fmt::format("rule provider {} did not finish initializing: {}", name, exception_text(error)));
      }
    });
    if (wait) waits.emplace_back(std::move(name), std::move(task));
  }
  for (auto& [name, task] : waits) {
    while (!task->finished) {
      boost::system::error_code ignored;
      co_await task->timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
    }
    if (task->error) {
      kLog.error(fmt::format("rule provider {} did not finish initializing: {}", name, exception_text(task->error)));
    }
  }
}

boost::asio::awaitable<std::expected<std::shared_ptr<const Router>, EngineError>> build_router(RouterParams params) {
  co_await init_rule_providers(params.providers);
  co_return Router::create(std::move(params));
}

}  // namespace vexo::engine::router
