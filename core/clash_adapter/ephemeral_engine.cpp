#include "core/clash_adapter/ephemeral_engine.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <optional>

#include "core/clash_adapter/check_endpoints.hpp"
#include "core/clash_adapter/controller_client.hpp"
#include "core/clash_adapter/delay_probe.hpp"
#include "core/clash_adapter/run_parts.hpp"
#include "base/encoding/text.hpp"
#include "base/encoding/utf8.hpp"
#include "core/records/wg_error.hpp"
#include "base/log/log.hpp"
#include "core/subscription/engine_check.hpp"
#include "core/wrapper/adoption.hpp"
#include "core/wrapper/other_configs.hpp"
#include "engine/lib/protocols.hpp"
#include "engine/schema/yaml_value.hpp"

namespace vexo::core::clash_adapter {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr log::Logger kLog{"vexo_wg_core::clash_adapter::delay_test"};
constexpr std::uint32_t kDelayTimeLimitMs = 5000;
// The running engine's detached test takes two samples; the throw-away
// engine measures each entry once.
constexpr std::uint8_t kDelaySamples = 2;
constexpr std::uint8_t kThrowAwaySamples = 1;
constexpr std::size_t kRequestsInFlight = 3;
// How long a cancelled throw-away run may take to end (the engine's own
// exit limit with room to spare).
constexpr std::chrono::seconds kStopLimit{30};

// The refusal text for an entry the engine would not load.
std::string refusal_reason(const TestEntry& entry, const std::optional<std::string>& message) {
  if (message && !message->empty()) return *message;
  if (auto recorded = outbound_load_error(entry.name)) return *recorded;
  return "the core refused its settings (the log has the reason)";
}

std::string without_white_space_edges(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return std::string(text.substr(first, last - first + 1));
}

// The results of the entries in their order: each entry's own result by
// name, the first unused one of that name.
std::vector<EntryResult> in_entry_order(std::vector<EntryResult> results, std::span<const TestEntry> entries) {
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (const auto& entry : entries) names.push_back(entry.name);
  return records::results_for(std::move(results), names);
}

struct DelayWork {
  const EphemeralRun* run = nullptr;
  const std::vector<TestEntry>* entries = nullptr;
  std::size_t next = 0;
  std::function<void(EntryResult)> deliver;
};

// One of the request slots: takes the next entry in order until none is left.
asio::awaitable<void> delay_worker(std::shared_ptr<DelayWork> work) {
  for (;;) {
    const std::size_t index = work->next++;
    if (index >= work->entries->size()) co_return;
    const std::string name = (*work->entries)[index].name;
    auto asking = ephemeral_delay_request(*work->run, name);
    auto outcome = co_await std::move(asking);
    work->deliver(EntryResult{name, std::move(outcome)});
  }
}

asio::awaitable<void> measure_all(const EphemeralRun& run, const std::vector<TestEntry>& entries,
                                  std::function<void(EntryResult)> deliver) {
  auto work = std::make_shared<DelayWork>();
  work->run = &run;
  work->entries = &entries;
  work->deliver = std::move(deliver);
  static_assert(kRequestsInFlight == 3);
  auto all = delay_worker(work) && delay_worker(work) && delay_worker(work);
  co_await std::move(all);
}

}  // namespace

std::string delay_test_url() {
  if (const char* value = std::getenv("VEXO_TEST_DELAY_URL")) {
    const std::string_view text(value);
    if (!encoding::is_valid_utf8(text)) return check_endpoints().connectivity_url;
    if (!without_white_space_edges(text).empty()) return std::string(text);
  }
  return check_endpoints().connectivity_url;
}

std::expected<engine::schema::YamlValue, std::string> entry_to_engine_proxy(const TestEntry& entry) {
  return records::probe_proxy_mapping(entry);
}

PreCheck ephemeral_delay_test(std::span<const TestEntry> entries) {
  engine::lib::register_protocols();
  PreCheck check;
  for (const auto& entry : entries) {
    // A YAML that does not parse or holds no proxy is as unloadable as
    // settings the engine refuses: all say so the same way.
    std::optional<std::string> reason;
    auto proxy = entry_to_engine_proxy(entry);
    if (!proxy) {
      reason = proxy.error();
    } else if (auto refused = subscription::check_proxy_with_engine(*proxy)) {
      reason = refusal_reason(entry, refused);
    }
    if (reason) {
      kLog.warn("delay test: the core cannot load this server: " + *reason, {{"name", entry.name}});
      check.failed.push_back(EntryResult{entry.name, std::unexpected("the core cannot load this server: " + *reason)});
      continue;
    }
    check.loadable.push_back(entry);
  }
  return check;
}

std::expected<std::string, std::string> probe_config_outbound(std::string_view yaml) {
  auto document = engine::schema::parse_yaml(yaml);
  if (!document) return std::unexpected("probe config yaml: " + engine::schema::format_read_error(document.error()));
  const std::string none = "probe config has no MATCH rule to verify the outbound of";
  const auto* rules = document->find("rules");
  if (!rules || !rules->is_sequence()) return std::unexpected(none);
  for (const auto& rule : rules->items()) {
    if (!rule.is_scalar()) continue;
    const std::string_view text = rule.scalar_text();
    const auto comma = text.find(',');
    if (without_white_space_edges(text.substr(0, comma)) != "MATCH") continue;
    if (comma == std::string_view::npos) return std::unexpected(none);
    std::string_view target = text.substr(comma + 1);
    // "MATCH,group" and the form with options after a second comma.
    target = target.substr(0, target.find(','));
    std::string trimmed = without_white_space_edges(target);
    if (trimmed.empty()) return std::unexpected(none);
    return trimmed;
  }
  return std::unexpected(none);
}

asio::awaitable<std::expected<EphemeralRun, std::string>> run_ephemeral_engine(std::vector<TestEntry> loadable,
                                                                               AdapterRuntime runtime,
                                                                               std::chrono::milliseconds readiness) {
  auto slot = take_zavira_slot();
  if (!slot) co_return std::unexpected(std::string("a tunnel is active — disconnect to test"));
  auto config = wrapper::ephemeral_engine_config(loadable);
  if (!config) co_return std::unexpected(config.error().display());
  auto outbound = probe_config_outbound(*config);
  if (!outbound) co_return std::unexpected(outbound.error());
  ControllerEndpoint endpoint = new_controller_endpoint();
  auto adopted = wrapper::adopt_user_controller_config(*config, endpoint.pipe_name, endpoint.secret);
  if (!adopted) co_return std::unexpected(adopted.error().display());

  const auto ex = co_await asio::this_coro::executor;
  EphemeralRun run;
  run.endpoint = endpoint;
  ClashWorkerConfig worker;
  worker.config = std::move(adopted->config);
  worker.working_dir = std::move(adopted->temp_dir);
  worker.outbound_name = *outbound;
  worker.events = make_event_channel(ex);
  worker.traffic = std::make_shared<TrafficCell>();
  worker.pipe_name = endpoint.pipe_name;
  worker.refresh_rx = make_refresh_channel(ex);
  worker.refresh_tx = worker.refresh_rx;
  worker.tun_enabled = false;
  worker.slot = std::move(*slot);
  run.cancel = worker.cancel;
  const EventChannel events = worker.events;
  run.supervisor = spawn_clash_supervisor(std::move(worker), runtime);

  std::optional<std::string> failure;
  std::optional<std::string> error_text;
  asio::steady_timer limit(ex, readiness);
  for (bool ready = false; !ready && !failure;) {
    auto next = events->pop() || limit.async_wait(asio::use_awaitable);
    auto got = co_await std::move(next);
    if (got.index() == 1) {
      failure = "ephemeral clash readiness timed out";
      break;
    }
    auto& event = std::get<0>(got);
    if (!event) {
      failure = "ephemeral clash channel closed before ready";
    } else if (const auto* state = std::get_if<StateChanged>(&*event)) {
      if (state->state == ZaviraState::Connected) ready = true;
      if (state->state == ZaviraState::Disconnected) {
        failure = "ephemeral clash error: " + error_text.value_or("ephemeral clash exited before ready");
      }
    } else if (const auto* error = std::get_if<RunError>(&*event)) {
      error_text = error->text;
    }
  }
  if (failure) {
    auto stopping = stop_ephemeral_engine(std::move(run));
    co_await std::move(stopping);
    co_return std::unexpected(std::move(*failure));
  }
  co_return run;
}

asio::awaitable<void> stop_ephemeral_engine(EphemeralRun run) {
  run.cancel.cancel();
  auto ending = run.supervisor.wait_finished(std::chrono::duration_cast<std::chrono::milliseconds>(kStopLimit));
  co_await std::move(ending);
}

asio::awaitable<records::DelayOutcome> ephemeral_delay_request(const EphemeralRun& run, std::string name) {
  // Each failure as the UI shows an engine error, since the entry's result
  // carries only that text.
  const auto failed = [](std::string detail) -> records::DelayOutcome {
    return std::unexpected(records::WgError::Clash(std::move(detail)).display());
  };
  IpcRequest request = get_request(delay_query_path(name, delay_test_url(), kDelayTimeLimitMs, kThrowAwaySamples));
  auto exchange = ipc_request(run.endpoint.pipe_name, run.endpoint.secret, std::move(request));
  auto answer = co_await std::move(exchange);
  if (!answer) co_return failed("ipc transport: " + answer.error().text);
  if (answer->status < 200 || answer->status > 299)
    co_return failed(fmt::format("delay endpoint returned {}", answer->status));
  auto delay = records::read_delay_response(answer->body);
  if (!delay) co_return failed("parse delay: " + delay.error());
  co_return delay->delay;
}

asio::awaitable<std::expected<void, std::string>> test_subscription_delays_stream(
    std::vector<TestEntry> entries, AdapterRuntime runtime, std::function<void(EntryResult)> on_result) {
  PreCheck check = ephemeral_delay_test(entries);
  // What is known at once goes out before any engine is asked.
  for (auto& failed : check.failed) on_result(std::move(failed));
  if (check.loadable.empty()) co_return std::expected<void, std::string>{};
  auto starting = run_ephemeral_engine(check.loadable, runtime);
  auto run = co_await std::move(starting);
  if (!run) co_return std::unexpected(run.error());
  auto measuring = measure_all(*run, check.loadable, on_result);
  co_await std::move(measuring);
  auto stopping = stop_ephemeral_engine(std::move(*run));
  co_await std::move(stopping);
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<std::vector<EntryResult>, std::string>> test_subscription_delays(
    std::vector<TestEntry> entries, AdapterRuntime runtime) {
  // Every result is delivered on this task's strand.
  auto collected = std::make_shared<std::vector<EntryResult>>();
  auto testing = test_subscription_delays_stream(
      entries, std::move(runtime), [collected](EntryResult result) { collected->push_back(std::move(result)); });
  auto done = co_await std::move(testing);
  if (!done) co_return std::unexpected(done.error());
  co_return in_entry_order(std::move(*collected), entries);
}

std::expected<std::string, std::string> detached_delay_body(std::span<const TestEntry> entries) {
  auto proxies = records::delay_probe_proxies(entries);
  if (!proxies) return std::unexpected("build /vexo/delay request: " + proxies.error().display());
  records::DetachedDelayRequest request;
  for (const auto& proxy : *proxies) request.proxies.push_back(records::json::Value::parse(proxy.dump()));
  request.url = delay_test_url();
  request.timeout = kDelayTimeLimitMs;
  request.samples = kDelaySamples;
  auto text = records::write_detached_delay_request(request);
  if (!text) return std::unexpected("emit /vexo/delay body: " + text.error());
  return text;
}

std::expected<std::vector<records::DetachedDelayAnswer>, std::string> parse_detached_delay_answer(
    std::string_view body) {
  auto answers = records::read_detached_delay_answers(body);
  if (!answers) return std::unexpected("parse /vexo/delay answer: " + answers.error());
  return answers;
}

asio::awaitable<std::expected<std::vector<EntryResult>, std::string>> test_delays_on_running_tunnel(
    std::string pipe_name, std::string secret, std::vector<TestEntry> entries) {
  PreCheck check = ephemeral_delay_test(entries);
  std::vector<EntryResult> results = std::move(check.failed);
  if (!check.loadable.empty()) {
    auto body = detached_delay_body(check.loadable);
    if (!body) co_return std::unexpected(body.error());
    auto asking = ipc_request(std::move(pipe_name), std::move(secret), json_request("POST", "/vexo/delay", *body));
    auto answer = co_await std::move(asking);
    if (!answer) co_return std::unexpected("ipc transport: " + answer.error().text);
    if (answer->status < 200 || answer->status >= 300) {
      co_return std::unexpected(fmt::format("the running core refused the delay test ({}): {}", answer->status,
                                            encoding::trim_white_space(encoding::utf8_lossy(answer->body))));
    }
    auto items = parse_detached_delay_answer(answer->body);
    if (!items) co_return std::unexpected(items.error());
    for (auto& result : records::delay_results(*items)) results.push_back(std::move(result));
  }
  co_return in_entry_order(std::move(results), entries);
}

}  // namespace vexo::core::clash_adapter
