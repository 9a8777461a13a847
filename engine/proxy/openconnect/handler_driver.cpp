#include "engine/proxy/openconnect/handler.hpp"

#include "engine/stream/task_timeout.hpp"

namespace vexo::engine::proxy::openconnect {

namespace asio = boost::asio;

CorpLinkDriver zavira_link_driver(ZaviraDriverSettings settings) {
  if (settings.dtls) {
    if (!settings.dtls->status) settings.dtls->status = inbound::make_latest_value_channel(dtls::DtlsStatus{}).first;
  } else {
    // Without a DTLS side the tunnel stays on TLS: its request offers no
    // DTLS (no master secret, no cipher suites) for the gateway to set up.
    settings.cipher_choice = DtlsCipherOff{};
  }
  auto shared = std::make_shared<ZaviraDriverSettings>(std::move(settings));
  CorpLinkDriver driver;
  driver.request = [shared](std::optional<std::chrono::nanoseconds> limit) -> asio::awaitable<ZaviraRequestResult> {
    std::function<asio::awaitable<ZaviraRequestResult>()> attempt = [shared]() {
      return request_zavira(shared->gateway, shared->cookie, shared->cipher_choice, shared->name);
    };
    if (!limit) {
      auto unbounded = co_await attempt();
      co_return unbounded;
    }
    auto bounded = co_await stream::with_timeout<ZaviraRequestResult>(std::move(attempt), *limit);
    if (bounded) co_return std::move(*bounded);
    ZaviraRequestResult late = std::unexpected(
        ZaviraRequestError{ZaviraRequestError::Kind::Retry, "the gateway did not answer in time"});
    co_return late;
  };
  driver.build_stack = [shared](const ZaviraConfig& config) {
    ZaviraStackOptions options;
    options.address = config.address;
    options.mtu = config.mtu;
    for (const auto& server : config.dns) options.dns_servers.push_back(session::SocketAddr{server, 53});
    options.resolver = shared->resolver;
    return build_zavira_stack(shared->executor, std::move(options));
  };
  driver.run_loop = [shared](ZaviraLink& link, stream::StopSignal stop,
                             CorpLinkDriver::ReplaceStack replace_stack) -> asio::awaitable<LoopVerdict> {
    ZaviraLoopOutbound outbound;
    outbound.name = shared->name;
    outbound.counters = shared->counters;
    outbound.request = [shared]() {
      return request_zavira(shared->gateway, shared->cookie, shared->cipher_choice, shared->name);
    };
    outbound.replace_stack = std::move(replace_stack);
    outbound.dtls = shared->dtls;
    auto verdict = co_await run_zavira_stack(outbound, link, std::move(stop), shared->network_changes);
    co_return verdict;
  };
  driver.close = [](ZaviraLink& link, bool polite) -> asio::awaitable<void> {
    auto stream = link.established.link.stream;
    if (stream) co_await close_link(std::move(stream), polite);
  };
  driver.sign_out = shared->sign_out;
  return driver;
}

}  // namespace vexo::engine::proxy::openconnect
