// The two subscription fetches: the direct one, which follows the
// computer's routes (through a running tunnel), and the one past the
// tunnel, on sockets bound to the engine's outbound interface. Both ask the
// DNS policy which servers direct traffic uses, log a failure once through
// the subscription failure log and hand a successful answer to the
// subscription parser. Nothing is stored and nothing outlives the call.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/api/settings_lock.hpp"
#include "core/bridge/api_impl.hpp"
#include "core/bridge/call_executor.hpp"
#include "core/dns_context/dns_context.hpp"
#include "core/http/tls_settings.hpp"
#include "core/stub_check/stub_check.hpp"
#include "core/subscription/direct_fetch.hpp"
#include "core/subscription/failure_log.hpp"
#include "core/subscription/host_lookup.hpp"
#include "core/subscription/past_tunnel_fetch.hpp"
#include "core/subscription/subscription_response.hpp"
#include "engine/lib/protocols.hpp"

namespace vexo::bridge::api {

namespace subscriptions_fetch_detail {

namespace asio = boost::asio;
namespace sub = core::subscription;

using FetchResult = ApiResult<FetchedSubscription, WgError>;
using HeadersResult = std::expected<sub::SubscriptionHeaders, sub::SubscriptionFailure>;

// The DNS servers the policy gives direct traffic now (no new stub check).
asio::awaitable<std::vector<std::string>> direct_servers_now() {
  const AppState state = core::api::locked_app_state();
  core::stub_check::StubCheckEnv env;
  env.blocking = call_executor().pool().get_executor();
  auto deciding = core::stub_check::direct_dns_status(state.default_dns, core::dns_context::dns_context_snapshot(),
                                                      std::move(env));
  const core::stub_check::DirectDnsStatus status = co_await std::move(deciding);
  co_return status.servers;
}

std::optional<sub::DeviceIdentity> identity_of(const std::optional<DeviceIdentity>& device) {
  if (!device) return std::nullopt;
  return sub::DeviceIdentity{device->device_id, device->os};
}

// The failure logged (the URL and the device id masked), then its error;
// a success parsed.
FetchResult finish_fetch(HeadersResult fetched, sub::FetchPath path, const std::string& url,
                         const std::optional<sub::DeviceIdentity>& identity) {
  const std::string device_id = identity ? identity->device_id : std::string();
  fetched = sub::log_fetch_failure(std::move(fetched), path, url, device_id);
  if (!fetched) return std::unexpected(std::move(fetched.error().error));
  // The entries are checked with the engine's readers, which exist only
  // once the protocols are registered; a fetch before any engine ever ran
  // would otherwise refuse every Clash entry.
  engine::lib::register_protocols();
  return sub::parse_subscription_response(*fetched, identity.has_value());
}

// The fetches race their timers against the work: one strand each.
template <class T>
asio::awaitable<T> on_own_strand(asio::awaitable<T> work) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, std::move(work), asio::use_awaitable);
}

// Steps 2 to 6 of the fetch past the tunnel, each failure as the failure
// log reads it.
asio::awaitable<HeadersResult> fetch_past_tunnel_steps(std::string url, std::string user_agent,
                                                       std::optional<sub::DeviceIdentity> identity,
                                                       std::vector<std::string> servers) {
  // The interface is copied at once: a tunnel that stops meanwhile leaves
  // this request on the interface it started with.
  auto binding = sub::binding_from_default_interface();
  if (!binding) co_return std::unexpected(sub::failure_from_setup(std::move(binding.error())));
  auto tls = core::http::tls_client_settings();
  if (!tls) {
    co_return std::unexpected(sub::subscription_failure(WgError::SubscriptionFetch(std::move(tls.error())),
                                                        sub::SubscriptionFailureKind::tls, 0));
  }
  if (identity) {
    if (auto checked = sub::check_device_identity(*identity); !checked) {
      co_return std::unexpected(sub::failure_from_error(std::move(checked.error())));
    }
  }
  auto headers = sub::subscription_request_headers(user_agent, identity);
  if (!headers) co_return std::unexpected(sub::failure_from_error(std::move(headers.error())));
  // `tls` (its context and the verifier the context refers to) lives until
  // the request is over.
  auto fetching = sub::fetch_past_zavira_with_limit(std::move(url), std::move(*headers), *binding,
                                                    sub::lookup_servers_from_dns_entries(servers),
                                                    tls->context->native_handle(), sub::kPastTunnelCallLimit);
  auto stranded = on_own_strand(std::move(fetching));
  auto fetched = co_await std::move(stranded);
  if (!fetched) co_return std::unexpected(sub::failure_from_past_zavira(std::move(fetched.error())));
  co_return std::move(*fetched);
}

}  // namespace subscriptions_fetch_detail

using namespace subscriptions_fetch_detail;

boost::asio::awaitable<FetchResult> Impl<id::fetch_subscription>::call(std::string url,
                                                                       std::optional<std::string> user_agent,
                                                                       std::optional<DeviceIdentity> device) {
  auto deciding = direct_servers_now();
  std::vector<std::string> servers = co_await std::move(deciding);
  const auto identity = identity_of(device);
  sub::SubscriptionRequest request;
  request.url = url;
  request.user_agent = std::move(user_agent);
  request.identity = identity;
  sub::DirectFetchSettings settings;
  settings.resolver = std::make_shared<sub::SubscriptionResolver>(std::move(servers));
  settings.time_limit = sub::kDirectFetchLimit;
  auto fetching = sub::fetch_direct(std::move(request), std::move(settings));
  auto stranded = on_own_strand(std::move(fetching));
  HeadersResult fetched = co_await std::move(stranded);
  co_return finish_fetch(std::move(fetched), sub::FetchPath::direct, url, identity);
}

boost::asio::awaitable<FetchResult> Impl<id::fetch_subscription_past_zavira>::call(
    std::string url, std::optional<std::string> user_agent, std::optional<DeviceIdentity> device) {
  auto deciding = direct_servers_now();
  std::vector<std::string> servers = co_await std::move(deciding);
  const auto identity = identity_of(device);
  auto fetching = fetch_past_tunnel_steps(url, user_agent.value_or(std::string(sub::kDefaultUserAgent)), identity,
                                          std::move(servers));
  HeadersResult fetched = co_await std::move(fetching);
  co_return finish_fetch(std::move(fetched), sub::FetchPath::past_tunnel, url, identity);
}

}  // namespace vexo::bridge::api
