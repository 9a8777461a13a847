#pragma once
// Delay tests of subscription entries before the user connects to any of
// them. With no tunnel running, a short-lived engine run carries only the
// entries under test and each is measured through its controller; with a
// tunnel running, the running engine measures them detached
// (POST "/vexo/delay"). Both share a pre-check that keeps entries the
// engine cannot load away from it.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/clash_adapter/run_types.hpp"
#include "core/clash_adapter/zavira_start.hpp"
#include "core/records/adapter_support.hpp"
#include "engine/app/api/records/controller_answers.hpp"

namespace vexo::core::clash_adapter {

// A test entry: its name and an engine YAML whose "proxies" list holds its
// proxy first.
using TestEntry = records::ProbeTarget;
// The entry's delay in milliseconds, or why there is none.
using EntryResult = records::DelayResult;

// "VEXO_TEST_DELAY_URL" when set and not blank, as it is; else the default
// connectivity check.
std::string delay_test_url();

// The entry's proxy mapping under the entry's name.
std::expected<engine::schema::YamlValue, std::string> entry_to_engine_proxy(const TestEntry& entry);

struct PreCheck {
  std::vector<TestEntry> loadable;
  std::vector<EntryResult> failed;
};
// Splits the entries into those the engine loads and the failure results
// of the others ("the core cannot load this server: <reason>").
PreCheck ephemeral_delay_test(std::span<const TestEntry> entries);

// The target of the probe configuration's "MATCH" rule.
std::expected<std::string, std::string> probe_config_outbound(std::string_view yaml);

// A running throw-away engine.
struct EphemeralRun {
  ControllerEndpoint endpoint;
  RunToken cancel;
  SupervisorTask supervisor;
};

// Takes the slot ("a tunnel is active — disconnect to test" when held),
// starts the engine over the entries and waits until it is connected, at
// most `readiness`. On failure nothing is left running and the slot is free.
boost::asio::awaitable<std::expected<EphemeralRun, std::string>> run_ephemeral_engine(
    std::vector<TestEntry> loadable, AdapterRuntime runtime,
    std::chrono::milliseconds readiness = std::chrono::seconds(12));

// Cancels the run and waits for its supervisor (which frees the slot).
boost::asio::awaitable<void> stop_ephemeral_engine(EphemeralRun run);

// One entry's delay through the throw-away engine (two samples, 5 s).
boost::asio::awaitable<records::DelayOutcome> ephemeral_delay_request(const EphemeralRun& run, std::string name);

// The pre-check, the throw-away engine, at most three requests at once;
// results in the order of the entries. A failed engine start fails the call.
boost::asio::awaitable<std::expected<std::vector<EntryResult>, std::string>> test_subscription_delays(
    std::vector<TestEntry> entries, AdapterRuntime runtime);
// The same, each result handed on as it is known (pre-check failures
// first).
boost::asio::awaitable<std::expected<void, std::string>> test_subscription_delays_stream(
    std::vector<TestEntry> entries, AdapterRuntime runtime, std::function<void(EntryResult)> on_result);

// ---- On a running tunnel ----

// The POST "/vexo/delay" body: the entries' proxies, the test URL, 5000 ms,
// two samples.
std::expected<std::string, std::string> detached_delay_body(std::span<const TestEntry> entries);
std::expected<std::vector<records::DetachedDelayAnswer>, std::string> parse_detached_delay_answer(
    std::string_view body);

// The pre-check, then one detached test by the running engine; results in
// the order of the entries.
boost::asio::awaitable<std::expected<std::vector<EntryResult>, std::string>> test_delays_on_running_tunnel(
    std::string pipe_name, std::string secret, std::vector<TestEntry> entries);

}  // namespace vexo::core::clash_adapter
