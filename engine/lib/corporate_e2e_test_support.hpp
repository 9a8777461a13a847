/*
 * Signing in, building the tunnel and attaching it run as one blocking sequence on the caller's
 * thread. A completed sign-in gives the session whose token becomes the driver's cookie; the
 * driver goes into a handle, and the handle's outbound and task go to the layer. The caller then
 * sleeps between polls, so the link has to make progress on another thread. Failures come back as
 * text. Success gives one struct that shares the counters, the change queue and the sign-out flag
 * with the driver, so a test can watch and steer the link afterwards.
 */
#pragma once
// For the engine's corporate end-to-end tests and benchmark (header-only):
// signs the lab's user in to ocserv, builds the tunnel outbound over the real
// link driver and adds it to a running engine's corporate layer with the
// route set of what the gateway pushed, once the link is up.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "engine/app/corporate/layer.hpp"
#include "engine/dns/system_resolver.hpp"
#include "engine/proxy/openconnect/auth.hpp"
#include "engine/proxy/openconnect/handler.hpp"
#include "engine/testing/async_test.hpp"
#include "engine/testing/ocserv_peer.hpp"

namespace vexo::engine::lib::testing {

namespace corp_e2e {
namespace asio = boost::asio;
namespace oc = proxy::openconnect;
namespace lab_ns = test_support::ocserv_lab;
}  // namespace corp_e2e

// Polls `done` every 20 ms for at most `limit`.
inline bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit) {
  // The condition is tested before the clock, so one that already holds succeeds even with a zero
  // limit. The limit does not interrupt `done` itself: a slow check can overrun it.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// What a test holds of an attached link. The sign-out flag exists from construction and
// `dtls_status` is replaced only when DTLS was asked for; the other fields are filled once the
// routes are accepted.
struct CorporateLinkUnderTest {
  corp_e2e::oc::CorporateHandlePtr handle;
  std::shared_ptr<corp_e2e::oc::TrafficCounters> counters;
  std::shared_ptr<corp_e2e::oc::NetworkChangeQueue> network_changes;
  corp_e2e::oc::ZaviraGateway gateway;
  corp_e2e::oc::GatewaySession session;
  corp_e2e::oc::ZaviraConfig config;
  // Shared with the driver's sign-out coroutine, which may still run after this struct is gone.
  std::shared_ptr<std::atomic<bool>> signed_out = std::make_shared<std::atomic<bool>>(false);
  proxy::inbound::LatestValueReceiver<corp_e2e::oc::dtls::DtlsStatus> dtls_status;
};

namespace corp_e2e {

// Callers test `session`; `failure` is filled only when there is none.
struct SignedInSession {
  std::optional<oc::GatewaySession> session;
  std::string failure;
};

// Both parameters are taken by value because they live in the coroutine frame; a reference to a
// temporary certificate string could dangle after the first suspension.
inline boost::asio::awaitable<SignedInSession> sign_in_alice(std::string ca, dns::DnsResolverPtr resolver) {
  oc::SignInSettings settings;
  settings.gateway_address = lab_ns::OcservLab::gateway_url();
  settings.tls.custom_ca = std::move(ca);
  settings.saved_answers = {{"username", lab_ns::kUser}, {"password", lab_ns::kPassword}};
  auto result = co_await oc::sign_in(std::move(settings), resolver, nullptr);
  // A banner is accepted once, with the state of the first result. A second banner would match
  // neither branch below and be reported as stopping at another step.
  if (std::holds_alternative<oc::sign_in_step::Banner>(result.step)) {
    auto accepted = co_await oc::accept_banner(std::move(result.state));
    result = std::move(accepted);
  }
  SignedInSession out;
  if (auto* done = std::get_if<oc::sign_in_step::SignedIn>(&result.step)) {
    out.session = done->session;
  } else if (auto* error = std::get_if<oc::SignInError>(&result.step)) {
    out.failure = error->text;
  } else {
    out.failure = "the sign-in stopped at another step";
  }
  co_return out;
}

}  // namespace corp_e2e

// Named "corp-test"; the calling thread is in the lab's client namespace.
// With `dtls` the links also run a DTLS channel (its status in `dtls_status`).
inline std::expected<std::unique_ptr<CorporateLinkUnderTest>, std::string> attach_corporate_link(
    const corp_e2e::lab_ns::OcservLab& lab, corporate::CorporateLayer& layer, bool dtls = false) {
  using namespace corp_e2e;
  using namespace std::chrono_literals;
  auto out = std::make_unique<CorporateLinkUnderTest>();
  auto resolver = std::make_shared<dns::SystemResolver>(false);
  auto signed_in = test_support::run(sign_in_alice(lab.ca_pem(), resolver));
  if (!signed_in.session) return std::unexpected("sign-in: " + signed_in.failure);
  const oc::GatewaySession session = *signed_in.session;

  auto connection = oc::prepare_zavira_connection(lab_ns::OcservLab::gateway_url(), lab.ca_pem(), {}, std::nullopt);
  if (!connection) return std::unexpected(std::string("the tunnel connection could not be prepared"));
  auto gateway = oc::zavira_gateway(*connection, resolver, nullptr);
  auto counters = std::make_shared<oc::TrafficCounters>();
  auto network_changes = std::make_shared<oc::NetworkChangeQueue>(layer.executor(), 1);
  oc::ZaviraDriverSettings driver;
  driver.executor = layer.executor();
  driver.name = "corp-test";
  driver.gateway = gateway;
  driver.cookie = session.session_token;
  driver.counters = counters;
  driver.resolver = resolver;
  driver.network_changes = network_changes;
  // The receiving end stays with the test and the sending end goes to the driver. Without `dtls`,
  // `driver.dtls` is left unset.
  if (dtls) {
    auto [status_tx, status_rx] = proxy::inbound::make_latest_value_channel(oc::dtls::DtlsStatus{});
    out->dtls_status = status_rx;
    driver.dtls.emplace();
    driver.dtls->status = status_tx;
    driver.dtls->path.gateway_host = lab_ns::kGatewayAddress;
    driver.dtls->path.gateway_address = lab_ns::kGatewayAddress;
  }
  // The closure gets its own reference to the flag, not a pointer into `out`, so the store stays
  // valid whatever happens to the result.
  auto signed_out = out->signed_out;
  driver.sign_out = [session, resolver, ca = lab.ca_pem(), signed_out]() -> asio::awaitable<void> {
    // Arguments built first: GCC 12 destroys the temporaries of an awaited
    // call twice.
    oc::GatewayTlsSettings tls{{}, ca};
    auto signing_out = oc::sign_out(session, std::move(tls), std::string(), resolver, nullptr);
    co_await std::move(signing_out);
    // Tells that the sign-out call has returned, not what the gateway answered; its result is not
    // looked at here.
    signed_out->store(true);
  };
  oc::OpenConnectSettings settings;
  settings.name = "corp-test";
  settings.server_url = "https://10.213.0.2";
  settings.reconnect_window = 60s;
  settings.driver = oc::zavira_link_driver(std::move(driver));
  settings.counters = counters;
  auto handle = oc::make_corporate_handle(std::move(settings));
  // Added before any routes are known: the layer needs the task to run the link, and the routes
  // come from the configuration that an established link reports.
  if (!layer.add_corporate_connection("corp-test", handle->outbound, std::nullopt, lab_ns::kGatewayAddress,
                                      corporate::CorporateTask{handle->task(), handle->stop})) {
    return std::unexpected(std::string("the layer refused the connection"));
  }
  // Only the up state ends the wait early. A link that has already ended also uses up the 20 s,
  // and the status text then names the state it was left in.
  if (!wait_for([&] { return std::holds_alternative<oc::CorpLinkUp>(handle->status.get()); }, 20s)) {
    return std::unexpected("the link is not up: " + oc::corp_link_status_text(handle->status.get()));
  }
  // A copy, so the test keeps the address and routes of this first connection even when a
  // reconnect changes the status.
  const auto config = *std::get<oc::CorpLinkUp>(handle->status.get()).config;

  corporate::CorpRouteSet routes;
  routes.include = config.split_include;
  routes.exclude = config.split_exclude;
  routes.domains = config.split_dns;
  routes.name_servers = config.dns;
  if (!layer.set_corporate_routes("corp-test", routes)) return std::unexpected(std::string("routes refused"));
  out->handle = handle;
  out->counters = counters;
  out->network_changes = network_changes;
  out->gateway = gateway;
  out->session = session;
  out->config = config;
  return out;
}


}  // namespace vexo::engine::lib::testing
