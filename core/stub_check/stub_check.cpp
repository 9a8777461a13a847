/*
 * Asks the network's DNS servers and a secure lookup for the same canary names and judges from the
 * two sets of addresses whether the network hands out stubs. A full run reads the network DNS,
 * reuses a recent verdict or queries afresh, then derives the server decision and the effective
 * settings. A single record of the last verdict, shared by the process behind a mutex, links the
 * runs; the status query reads it too, but sends no canary queries and does not write it. Each
 * canary is classified again as its answers arrive, and the states are combined at the end.
 */
#include "core/stub_check/stub_check.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/ip/udp.hpp>

#include <algorithm>
#include <mutex>

#include "core/doh/arrivals.hpp"
#include "core/doh/dns_rules.hpp"
#include "core/doh/doh_resolver.hpp"
#include "core/geo_country/country_db.hpp"
#include "base/log/log.hpp"
#include "core/dns_policy/dns_policy.hpp"

namespace vexo::core::stub_check {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using doh::LookupResult;

constexpr log::Logger kLog("vexo_wg_core::stub_check");

// The servers a verdict belongs to: sorted, each once.
std::vector<Address> verdict_server_set(std::vector<Address> servers) {
  // Makes order and repeats irrelevant when two readings are compared: {b, a, b} and {a, b} both
  // become {a, b}. unique() drops neighbours alone, so the sort must come first.
  std::sort(servers.begin(), servers.end());
  servers.erase(std::unique(servers.begin(), servers.end()), servers.end());
  return servers;
}

struct VerdictRecord {
  std::vector<Address> servers;
  // Steady clock time, so a change of the system time does not make a verdict look older or newer.
  Clock::time_point at;
  StubVerdict verdict = StubVerdict::Inconclusive;
};

struct StubRecordSlot {
  std::mutex mutex;
  std::optional<VerdictRecord> record;
};

StubRecordSlot& stub_record_slot() {
  static auto* slot = new StubRecordSlot;  // read by any thread until the process ends
  return *slot;
}

// Returns a copy and lets go of the lock, so callers can await afterwards; the slot may have
// changed by the time they use it.
std::optional<VerdictRecord> recorded_verdict() {
  auto& slot = stub_record_slot();
  std::lock_guard lock(slot.mutex);
  return slot.record;
}

enum class Placement { InRegion, Outside, Nowhere };

// Nowhere means that the lookup gave no country. Such an address counts neither as in the region
// nor as abroad, so alone it proves nothing. The comparison is exact, so the region must be a
// normalised code.
Placement place_address(const Address& address, std::string_view region) {
  const auto country = geo_country::country_of_address(address.to_string());
  if (!country) return Placement::Nowhere;
  return *country == region ? Placement::InRegion : Placement::Outside;
}

std::shared_ptr<secure_lookup::Prober> stub_prober_of(const StubCheckEnv& env) {
  if (env.prober) return env.prober;
  return secure_lookup::budget_prober(env.budget);
}

Clock::time_point stub_now_of(const StubCheckEnv& env) { return env.now ? env.now() : Clock::now(); }

// Takes references, which holds because both callers await it at once with objects that live in
// their own coroutine frames.
asio::awaitable<std::optional<network_dns::NetworkReading>> stub_reading_for(const records::DefaultDns& settings,
                                                                             const dns_context::DnsContext& context,
                                                                             const StubCheckEnv& env) {
  // A reading handed in with the context stands for the network's.
  if (context.pushed_reading) co_return context.pushed_reading;
  asio::any_io_executor blocking = co_await asio::this_coro::executor;
  if (env.blocking) blocking = *env.blocking;
  auto reading = co_await network_dns::read_network_dns(settings, blocking);
  co_return reading;
}

void log_stub_result(const CheckResult& result, std::size_t canaries) {
  switch (result.verdict) {
    case StubVerdict::Clean:
      kLog.info("stub check: clean", {{"canaries", static_cast<std::uint64_t>(canaries)}});
      break;
    case StubVerdict::Stubbing:
      kLog.warn("stub check: stubbing (a blocked name got a stub address)");
      break;
    case StubVerdict::Inconclusive:
      kLog.info("stub check: inconclusive ({})", records::text(result.reason));
      break;
  }
}

// The canaries' states combined: the first that is not clean decides, a
// pending one as "budget spent".
CheckResult combine_canaries(const std::vector<std::optional<CanaryState>>& states) {
  const auto first = records::overall_stub_verdict(states);
  if (!first) return {StubVerdict::Clean, CanaryState::Clean};
  if (*first == CanaryState::Stubbing) return {StubVerdict::Stubbing, CanaryState::Stubbing};
  return {StubVerdict::Inconclusive, *first};
}

asio::awaitable<CheckResult> run_stub_queries(std::vector<std::string> canaries, std::vector<Address> servers,
                                              std::string region, StubCheckEnv env) {
  // Fetched once and shared by all the lookups below, as each call without a prober in the
  // environment asks for another one.
  const auto prober = stub_prober_of(env);
  doh::Arrivals<LookupResult> arrivals(co_await asio::this_coro::executor);
  // Tags: per canary one secure lookup, then one per server; the budget
  // timer last.
  const std::size_t per_canary = 1 + servers.size();
  // With 2 canaries and 3 servers per_canary is 4: tags 0 and 4 are the secure lookups, 1 to 3 and
  // 5 to 7 the servers' answers, 8 the timer. The loop below undoes this by division and
  // remainder: tag 6 is canary 1, server index 1.
  const std::size_t budget_tag = canaries.size() * per_canary;
  for (std::size_t i = 0; i < canaries.size(); ++i) {
    const std::string name = canaries[i];
    // Captured by value, so the lookup has its own name and a share of the prober instead of
    // references to the loop's variables.
    arrivals.start(i * per_canary, [prober, name]() -> asio::awaitable<LookupResult> {
      co_return co_await prober->doh(name, doh::Family::V4);
    });
    for (std::size_t j = 0; j < servers.size(); ++j) {
      const asio::ip::udp::endpoint server(servers[j], env.plain_port);
      arrivals.start(i * per_canary + 1 + j, [prober, name, server]() -> asio::awaitable<LookupResult> {
        co_return co_await prober->plain(server, name, doh::Family::V4);
      });
    }
  }
  // The value given to the timer is a filler; the loop tests the tag before it looks at a value.
  arrivals.start_timer(budget_tag, env.budget, LookupResult{});

  std::vector<CanaryAnswers> answers(canaries.size());
  std::vector<std::optional<CanaryState>> states(canaries.size());
  for (;;) {
    auto arrival = co_await arrivals.next();
    // Canaries without a state at this point stay empty, which counts as pending when the states
    // are combined.
    if (!arrival || arrival->tag == budget_tag) break;
    const std::size_t i = arrival->tag / per_canary;
    // A decided canary is final; its later answers are dropped.
    if (states[i]) continue;
    const LookupResult& result = *arrival->value;
    if (arrival->tag % per_canary == 0) {
      // A failed lookup is stored as an empty list, not left unset: classify_canary takes unset as
      // "still to come" and empty as "came back with nothing".
      answers[i].secure = result ? *result : std::vector<Address>{};
    } else {
      // Failures count as answers too; otherwise one dead server would keep the canary open until
      // the budget ends.
      ++answers[i].network_answers;
      if (result) answers[i].network.insert(answers[i].network.end(), result->begin(), result->end());
    }
    states[i] = classify_canary(answers[i], servers.size(), region);
    if (states[i] == CanaryState::Stubbing) break;
    if (std::all_of(states.begin(), states.end(), [](const auto& s) { return s.has_value(); })) break;
  }
  co_return combine_canaries(states);
}

}  // namespace

// Judges one canary from the answers so far; nullopt means that more are needed. Stubbing takes
// both halves: a network address that is local or in the region, and a secure address placed
// outside it. If the secure lookup gave an address abroad and one of three servers a local one,
// the result is Stubbing without waiting for the other two.
std::optional<CanaryState> classify_canary(const CanaryAnswers& answers, std::size_t servers, std::string_view region) {
  const bool suspicious = std::any_of(answers.network.begin(), answers.network.end(), [&](const Address& a) {
    return doh::is_local_address(a) || place_address(a, region) == Placement::InRegion;
  });
  const bool all_network_answered = answers.network_answers >= servers;
  if (answers.secure) {
    const bool abroad = std::any_of(answers.secure->begin(), answers.secure->end(),
                                    [&](const Address& a) { return place_address(a, region) == Placement::Outside; });
    if (abroad && suspicious) return CanaryState::Stubbing;
  }
  if (suspicious) {
    // Suspicion alone settles nothing: the secure answer is needed to compare with, and the
    // remaining servers are waited for.
    if (!answers.secure || !all_network_answered) return std::nullopt;
    if (answers.secure->empty()) return CanaryState::NoDohAnswer;
    // An address abroad has already returned above, so a placed one here lies in the region. The
    // name is really served there, and a regional answer from the network is no stub.
    if (std::any_of(answers.secure->begin(), answers.secure->end(),
                    [&](const Address& a) { return place_address(a, region) != Placement::Nowhere; })) {
      return CanaryState::Clean;
    }
  } else {
    // Not suspicious yet, but a server still to answer could change that. The secure lookup is not
    // waited for on this path.
    if (!all_network_answered) return std::nullopt;
    // True for an empty list as well, so servers that all answered without an address leave the
    // canary Clean.
    if (std::all_of(answers.network.begin(), answers.network.end(),
                    [&](const Address& a) { return place_address(a, region) != Placement::Nowhere; })) {
      return CanaryState::Clean;
    }
  }
  // What is left hangs on addresses without a country; this tells absent country data from data
  // that does not hold them.
  return geo_country::country_data_loaded() ? CanaryState::AnswersNotPlaced : CanaryState::NoGeoData;
}

asio::awaitable<CheckResult> check_servers(std::vector<std::string> canaries, std::vector<Address> servers,
                                           std::string region, StubCheckEnv env) {
  if (canaries.empty()) {
    kLog.debug("stub check: not run, the region has no canaries");
    co_return CheckResult{};
  }
  if (servers.empty()) {
    kLog.info("stub check: clean (no network DNS server to ask)");
    co_return CheckResult{};
  }
  // Taken now because the list is moved away before the result is logged.
  const std::size_t count = canaries.size();
  // On a strand: the lookups' handlers never run two at once.
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto checking = doh::on_strand_of(
      executor, run_stub_queries(std::move(canaries), std::move(servers), std::move(region), std::move(env)));
  const CheckResult result = co_await std::move(checking);
  log_stub_result(result, count);
  co_return result;
}

// Shared by the full run and the status query, so both agree on when a verdict counts.
bool stub_check_applies(const records::DefaultDns& settings, std::string_view region,
                        const std::optional<network_dns::NetworkReading>& reading) {
  return settings.direct_mode == records::DirectMode::Network && !stub_check_canaries(region).empty() && reading &&
         !reading->servers.empty();
}

asio::awaitable<StubCheckOutcome> run_stub_check(records::DefaultDns settings, dns_context::DnsContext context,
                                                 bool own_dns, StubCheckEnv env) {
  const std::string region = dns_context::normalise_region(context.region);
  StubCheckOutcome outcome;
  if (own_dns) {
    kLog.info("direct DNS: the config's own list (the settings' is not used); network not read, stub check not run");
    // Decided without a reading or verdict: in network mode this yields the region's resolvers
    // with NotRead as the reason.
    outcome.decision = decide_direct_servers(settings, std::nullopt, std::nullopt, region);
    outcome.effective = effective_settings(settings, outcome.decision);
    outcome.verdict_text = std::string(stub_verdict_text(std::nullopt));
    co_return outcome;
  }
  outcome.reading = co_await stub_reading_for(settings, context, env);

  std::optional<StubVerdict> verdict;
  std::string verdict_text(stub_verdict_text(std::nullopt));
  if (stub_check_applies(settings, region, outcome.reading)) {
    const std::vector<Address> set = verdict_server_set(outcome.reading->servers);
    const auto earlier = recorded_verdict();
    const bool same_set = earlier && earlier->servers == set;
    // Computed just for a matching record, since earlier may be empty; the zero is never used, as
    // the condition below tests same_set first. The cast cuts fractions, so 59.9 seconds count as
    // 59.
    const auto age = same_set ? std::chrono::duration_cast<std::chrono::seconds>(stub_now_of(env) - earlier->at).count()
                              : std::int64_t{0};
    // An inconclusive record is not reused, so the next run checks again at once.
    if (same_set && earlier->verdict != StubVerdict::Inconclusive && age <= kVerdictReuseSeconds) {
      verdict = earlier->verdict;
      verdict_text = std::string(stub_verdict_text(verdict)) + " (a check under a minute ago)";
    } else {
      auto checking = check_servers(stub_check_canaries(region), outcome.reading->servers, region, env);
      const CheckResult fresh = co_await std::move(checking);
      // Read again because another run may have stored a verdict while this one was waiting.
      const auto slot_now = recorded_verdict();
      // An inconclusive result does not displace a definite verdict on the same servers, however
      // old. The record keeps its old time, so it does not become fresh for reuse: a Stubbing past
      // the limit still decides this run, and the next one checks again.
      const bool keep = fresh.verdict == StubVerdict::Inconclusive && slot_now && slot_now->servers == set &&
                        slot_now->verdict != StubVerdict::Inconclusive;
      if (keep) {
        verdict = slot_now->verdict;
        verdict_text = "inconclusive, the earlier " + std::string(stub_verdict_text(verdict)) +
                       " verdict on these servers kept";
      } else {
        verdict = fresh.verdict;
        verdict_text = std::string(stub_verdict_text(verdict));
        auto& slot = stub_record_slot();
        std::lock_guard lock(slot.mutex);
        // Timed after the check, so the age runs from the result. The slot holds one server set: a
        // verdict on another network's servers replaces this one.
        slot.record = VerdictRecord{set, stub_now_of(env), fresh.verdict};
      }
    }
  }
  outcome.decision = decide_direct_servers(settings, outcome.reading, verdict, region);
  outcome.effective = effective_settings(settings, outcome.decision);
  outcome.verdict_text = verdict_text;
  kLog.info(direct_decision_line(outcome.decision, settings.direct_mode, region, verdict_text));
  co_return outcome;
}

// Reports what a run would decide from the verdict already recorded, whatever its age. With no
// record for these servers it assumes Inconclusive, which keeps the network's servers in the list.
asio::awaitable<DirectDnsStatus> direct_dns_status(records::DefaultDns settings, dns_context::DnsContext context,
                                                   StubCheckEnv env) {
  const std::string region = dns_context::normalise_region(context.region);
  const auto reading = co_await stub_reading_for(settings, context, env);
  // A starting value that does not show: Stubbing alone changes the decision, and the status
  // carries no verdict.
  std::optional<StubVerdict> verdict = StubVerdict::Clean;
  if (stub_check_applies(settings, region, reading)) {
    const auto earlier = recorded_verdict();
    verdict = earlier && earlier->servers == verdict_server_set(reading->servers) ? earlier->verdict
                                                                                  : StubVerdict::Inconclusive;
  }
  const DirectDecision decision = decide_direct_servers(settings, reading, verdict, region);
  co_return DirectDnsStatus{settings.direct_mode,
                            decision.servers,
                            decision.source,
                            dns_policy::region_resolvers(region),
                            region,
                            decision.source.kind == DirectSource::Kind::Fallback
                                ? std::string(shown_fallback_reason(settings.direct_mode, decision.source.reason))
                                : std::string()};
}

// Leaves the next run no verdict to reuse or keep; a check already under way can still store its
// own afterwards.
void reset_stub_verdict_record() {
  auto& slot = stub_record_slot();
  std::lock_guard lock(slot.mutex);
  slot.record.reset();
}

}  // namespace vexo::core::stub_check
