#pragma once
// The reach check's targets and verdict: which sites the running engine
// fetches directly, past the tunnel, to tell a lost internet from a
// network that lets only domestic sites through from unreachable servers.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/app_state.hpp"
#include "core/records/enums.hpp"

namespace vexo::core::clash_adapter {

struct ReachPlan {
  std::vector<std::string> global;
  std::vector<std::string> domestic;
  bool operator==(const ReachPlan&) const = default;
};

// The two built-in domestic sites of a country code (RU, BY, KZ, UZ, TM,
// IR, CN; any letter case), or none.
std::optional<std::vector<std::string>> reach_targets(std::optional<std::string_view> country);

// A stored target in the form the check uses: an http(s) URL as given
// (trimmed), a bare host name as "https://<name>/"; none for anything else.
std::optional<std::string> sanitize_reach_target(std::string_view text);

// The stored lists, else the built-in ones, each entry through
// sanitize_reach_target (rejected entries dropped).
ReachPlan resolve_reach_probe(const records::ReachProbe& probe);

// The distinct hosts of the plan's URL targets, global first.
std::vector<std::string> reach_hosts(const ReachPlan& plan);

inline constexpr unsigned kReachAttempts = 2;

// Each target of the plan in order (global, then domestic), up to two
// probes through "DIRECT": servers at the first global answer, whitelist at
// the first domestic one, noInternet when nothing answers.
boost::asio::awaitable<records::ReachVerdictKind> reach_verdict(std::string pipe_name, std::string secret,
                                                                records::ReachProbe probe);

}  // namespace vexo::core::clash_adapter
