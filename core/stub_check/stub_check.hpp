#pragma once
// The stub check: some networks answer names blocked in their region with
// stub addresses, and then their DNS servers must not serve direct
// traffic. Before a tunnel starts, canary names of the region are asked of
// the network's servers and over DNS over HTTPS at once; a network answer
// that is local or placed in the region while the secure answer lies
// abroad means stubbing. The verdict is kept per server set, reused for a
// minute, and an inconclusive check never overwrites a firm verdict on the
// same servers.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/dns_context/dns_context.hpp"
#include "core/network_dns/network_dns.hpp"
#include "core/records/adapter_selection.hpp"
#include "core/records/app_state.hpp"
#include "core/secure_lookup/prober.hpp"
#include "core/secure_lookup/secure_lookup.hpp"
#include "core/stub_check/canaries.hpp"
#include "core/stub_check/direct_decision.hpp"

namespace vexo::core::stub_check {

using Address = boost::asio::ip::address;

inline constexpr std::chrono::seconds kStubCheckBudgetTime = secure_lookup::kStubCheckBudget;
// A firm verdict on the same servers is reused for this many whole seconds.
inline constexpr std::int64_t kVerdictReuseSeconds = 59;

// One canary during a check (records' probe verdict: the first four are
// inconclusive, with its text as the reason); none while it is pending.
using CanaryState = records::StubVerdict;

// What has come in for one canary so far.
struct CanaryAnswers {
  std::optional<std::vector<Address>> secure;  // none: not yet; a failure is empty
  std::vector<Address> network;                // of every server together
  std::size_t network_answers = 0;             // a failed or empty query counts
};

// The canary's state after an answer (none: pending), with the country
// database in core/geo_country placing the addresses.
std::optional<CanaryState> classify_canary(const CanaryAnswers& answers, std::size_t servers, std::string_view region);

struct CheckResult {
  StubVerdict verdict = StubVerdict::Clean;
  // With Inconclusive: the state of the canary that decided it.
  CanaryState reason = CanaryState::Clean;
  bool operator==(const CheckResult&) const = default;
};

// What the check runs on; every member has a working default.
struct StubCheckEnv {
  // The secure side (DNS over HTTPS, A) and the plain queries. None: the
  // public DNS-over-HTTPS resolvers and plain lookups, both bounded by the
  // budget.
  std::shared_ptr<secure_lookup::Prober> prober;
  // The monotonic clock of the verdict record. None: steady_clock.
  std::function<std::chrono::steady_clock::time_point()> now;
  // Where the network's servers are asked.
  std::uint16_t plain_port = 53;
  std::chrono::nanoseconds budget = kStubCheckBudgetTime;
  // Runs the adapter listing. None: the caller's executor.
  std::optional<boost::asio::any_io_executor> blocking;
};

// Asks every canary of `canaries` of the secure side and of each server,
// all at once, until every canary is decided, one is stubbing, or the
// budget is spent; logs the result.
boost::asio::awaitable<CheckResult> check_servers(std::vector<std::string> canaries, std::vector<Address> servers,
                                                  std::string region, StubCheckEnv env);

// Network mode, a region with canaries and a reading with a server.
bool stub_check_applies(const records::DefaultDns& settings, std::string_view region,
                        const std::optional<network_dns::NetworkReading>& reading);

struct StubCheckOutcome {
  records::DefaultDns effective;  // the decided list as "direct"
  std::optional<network_dns::NetworkReading> reading;
  DirectDecision decision;
  std::string verdict_text;  // as the decision line ends
};

// The DNS decision of a connect: with `own_dns` (the configuration brings
// its own DNS) nothing is read or checked; else the pushed reading or the
// network's, the verdict (reused, fresh or kept), the decision and its
// log line.
boost::asio::awaitable<StubCheckOutcome> run_stub_check(records::DefaultDns settings, dns_context::DnsContext context,
                                                        bool own_dns, StubCheckEnv env = {});

struct DirectDnsStatus {
  records::DirectMode direct_mode = records::DirectMode::Network;
  std::vector<std::string> servers;
  DirectSource source;
  std::vector<std::string> fallback;  // the region's resolvers
  std::string region;
  // The fallback reason as shown ("your list is empty" in custom mode).
  std::string shown_reason;
  bool operator==(const DirectDnsStatus&) const = default;
};

// The decision for the current settings and context without a new check:
// the recorded verdict on the same servers whatever its age, else
// inconclusive; clean when the check does not apply.
boost::asio::awaitable<DirectDnsStatus> direct_dns_status(records::DefaultDns settings, dns_context::DnsContext context,
                                                          StubCheckEnv env = {});

// Forgets the verdict record (tests).
void reset_stub_verdict_record();

}  // namespace vexo::core::stub_check
