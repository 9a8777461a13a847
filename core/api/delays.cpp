// Proxy selection and delay probes of a running tunnel, and the delay tests
// of subscription entries: in a throw-away engine while no tunnel runs, or
// through the running tunnel's engine. Nothing here is stored.

#include <optional>
#include <utility>
#include <vector>

#include "core/api/zavira_handle.hpp"
#include "core/bridge/api_impl.hpp"
#include "core/bridge/wire.hpp"
#include "core/clash_adapter/delay_probe.hpp"
#include "core/clash_adapter/ephemeral_engine.hpp"
#include "core/clash_adapter/proxy_select.hpp"
#include "base/log/log.hpp"

namespace vexo::core::api {

namespace {

namespace ca = clash_adapter;

constexpr log::Logger kDelaysLog{"vexo_wg_core::api"};

struct SelectOpening {
  ca::ControllerEndpoint endpoint;
  ca::RefreshChannel refresh;
};

// The run's endpoint and its refresh channel, copied under the run lock,
// which is let go before anything is sent.
boost::asio::awaitable<std::expected<SelectOpening, records::WgError>> open_for_select(
    const bridge::HandleRef& handle) {
  const TunnelHandlePtr tunnel = tunnel_of(handle);
  // A handle with no tunnel and a tunnel with no session get the same answer as one that was
  // disconnected.
  if (!tunnel || !tunnel->parts.session) co_return std::unexpected(records::WgError::AlreadyDisconnected());
  auto& session = *tunnel->parts.session;
  auto guard = co_await session.lock.write();
  // Tested only once the lock is held, since the run may have ended while this coroutine waited
  // for it. The guard is released when the coroutine finishes, so the caller sends its request
  // without the lock.
  if (!session.value) co_return std::unexpected(records::WgError::AlreadyDisconnected());
  co_return SelectOpening{session.value->endpoint, session.value->refresh};
}

// Probes change no selection, so they need only the endpoint and no refresh channel. An error from
// copying the endpoint goes to the caller as it is.
boost::asio::awaitable<std::expected<ca::ControllerEndpoint, records::WgError>> open_for_probe(
    const bridge::HandleRef& handle) {
  const TunnelHandlePtr tunnel = tunnel_of(handle);
  if (!tunnel) co_return std::unexpected(records::WgError::AlreadyDisconnected());
  auto endpoint = co_await copy_run_endpoint(*tunnel);
  co_return endpoint;
}

// The first text of a pair is the entry's name and the second its YAML. The order is kept, because
// the list of results is expected in the order of the input.
std::vector<ca::TestEntry> to_entries(std::vector<bridge::TextPair> pairs) {
  std::vector<ca::TestEntry> out;
  out.reserve(pairs.size());
  for (auto& pair : pairs) out.push_back(ca::TestEntry{std::move(pair.first), std::move(pair.second)});
  return out;
}

// Sets exactly one of the two fields: an outcome of 120 becomes delay_ms 120 with no error, and a
// failed one becomes an error with no delay.
bridge::SubscriptionDelay to_wire(ca::EntryResult result) {
  bridge::SubscriptionDelay out;
  out.name = std::move(result.name);
  if (result.outcome) {
    out.delay_ms = *result.outcome;
  } else {
    out.error = std::move(result.outcome.error());
  }
  return out;
}

std::vector<bridge::SubscriptionDelay> to_wire(std::vector<ca::EntryResult> results) {
  std::vector<bridge::SubscriptionDelay> out;
  out.reserve(results.size());
  for (auto& result : results) out.push_back(to_wire(std::move(result)));
  return out;
}

}  // namespace

}  // namespace vexo::core::api

namespace vexo::bridge::api {

namespace ca = core::clash_adapter;

boost::asio::awaitable<ApiResult<void, WgError>> Impl<id::ZaviraHandle_select_proxy>::call(HandleRef handle,
                                                                                           std::string group,
                                                                                           std::string proxy) {
  auto opening = co_await core::api::open_for_select(handle);
  // A run that has ended is reported as already disconnected, while a selection the engine rejects
  // comes back below as a Clash error. The UI can tell the two apart by kind.
  if (!opening) co_return std::unexpected(std::move(opening.error()));
  // The opening's parts are moved out here, so it must not be read after this line.
  auto selecting = ca::select_proxy(std::move(opening->endpoint.pipe_name), std::move(opening->endpoint.secret),
                                    std::move(opening->refresh), std::move(group), std::move(proxy));
  auto selected = co_await std::move(selecting);
  if (!selected) co_return std::unexpected(WgError::Clash(std::move(selected.error())));
  co_return ApiResult<void, WgError>{};
}

boost::asio::awaitable<ApiResult<std::uint32_t, WgError>> Impl<id::ZaviraHandle_test_proxy_delay>::call(
    HandleRef handle, std::string proxy) {
  auto endpoint = co_await core::api::open_for_probe(handle);
  if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
  // The name is passed without a move because the log line below still needs it.
  auto probing = ca::test_proxy_delay(std::move(endpoint->pipe_name), std::move(endpoint->secret), proxy);
  auto outcome = co_await std::move(probing);
  if (!outcome) {
    // Logged before the return, which moves the error text out of the outcome.
    core::api::kDelaysLog.warn("delay probe failed", {{"outbound", proxy}, {"error", outcome.error()}});
    co_return std::unexpected(WgError::Clash(std::move(outcome.error())));
  }
  co_return *outcome;
}

// As the proxy delay, with two samples and no log line.
boost::asio::awaitable<ApiResult<std::uint32_t, WgError>> Impl<id::ZaviraHandle_test_member_delay>::call(
    HandleRef handle, std::string member) {
  auto endpoint = co_await core::api::open_for_probe(handle);
  if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
  // Nothing reads the member's name afterwards, so unlike in the proxy probe it can be moved.
  auto probing = ca::test_member_delay(std::move(endpoint->pipe_name), std::move(endpoint->secret), std::move(member));
  auto outcome = co_await std::move(probing);
  if (!outcome) co_return std::unexpected(WgError::Clash(std::move(outcome.error())));
  co_return *outcome;
}

boost::asio::awaitable<ApiResult<std::vector<SubscriptionDelay>, WgError>>
Impl<id::ZaviraHandle_test_subscription_delays>::call(HandleRef handle, std::vector<TextPair> entries) {
  // The call fails as a whole when the run has ended or the test cannot be carried out. An entry
  // that cannot be loaded or reached is reported in its own place in the list, and the others are
  // still measured.
  auto endpoint = co_await core::api::open_for_probe(handle);
  if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
  auto testing = ca::test_delays_on_running_tunnel(std::move(endpoint->pipe_name), std::move(endpoint->secret),
                                                   core::api::to_entries(std::move(entries)));
  auto results = co_await std::move(testing);
  if (!results) co_return std::unexpected(WgError::Clash(std::move(results.error())));
  co_return core::api::to_wire(std::move(*results));
}

boost::asio::awaitable<ApiResult<std::vector<SubscriptionDelay>, WgError>> Impl<id::test_subscription_delays>::call(
    std::vector<TextPair> entries) {
  // Takes no handle, as it does not work through a running tunnel. While one is active the test is
  // refused with a Clash error, but an empty list still gives an empty result.
  auto testing = ca::test_subscription_delays(core::api::to_entries(std::move(entries)), core::api::tunnel_runtime());
  auto results = co_await std::move(testing);
  if (!results) co_return std::unexpected(WgError::Clash(std::move(results.error())));
  co_return core::api::to_wire(std::move(*results));
}

// Every result goes out the moment it is known; a failure to start is the
// stream's one error item, and the stream ends when this returns.
boost::asio::awaitable<ApiResult<void, WgError>> Impl<id::test_subscription_delays_stream>::call(
    std::vector<TextPair> entries, ItemSinkPtr sink) {
  // The sink is captured by copy, because it is needed again below to report a failure after this
  // function object has been moved away.
  auto deliver = [sink](ca::EntryResult result) {
    WireWriter item;
    // The same conversion as for the lists, so a streamed item has the form of a list element.
    // Items arrive as they finish, so the receiver has to match them by name and not by position.
    wire_write(item, core::api::to_wire(std::move(result)));
    (void)sink->add(item.bytes());
  };
  auto testing = ca::test_subscription_delays_stream(core::api::to_entries(std::move(entries)),
                                                     core::api::tunnel_runtime(), std::move(deliver));
  auto done = co_await std::move(testing);
  // A failure travels through the stream as display text while the call itself still returns
  // success. A caller that looks only at the returned result would not notice it.
  if (!done) (void)sink->add_error(WgError::Clash(std::move(done.error())).display());
  co_return ApiResult<void, WgError>{};
}

}  // namespace vexo::bridge::api
