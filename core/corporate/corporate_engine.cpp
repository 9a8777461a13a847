// The manager's view of a running engine over the engine's corporate
// routing layer: the layer's names, holds and routes, its gateway lookups,
// and the dial that builds a tunnel outbound for a signed-in session and
// adds it to the layer.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>

#include "core/corporate/engine_seam.hpp"
#include "base/encoding/text.hpp"
#include "engine/app/corporate/handle.hpp"
#include "engine/app/net/outbound_interface.hpp"
#include "engine/proxy/openconnect/handler.hpp"
#include "engine/stream/task_timeout.hpp"

namespace vexo::core::corporate {
namespace {

namespace asio = boost::asio;
namespace oc = engine::proxy::openconnect;
namespace ec = engine::corporate;
using namespace boost::asio::experimental::awaitable_operators;

// The channel as the UI names it: DTLS up with its version, else why the
// tunnel is on TLS alone (none: the profile's setting).
bridge::CorpChannel corporate_channel_of(const std::optional<oc::dtls::DtlsStatus>& dtls) {
  using Tag = bridge::CorpChannel::Tag;
  using Reason = bridge::CorpTlsReason;
  if (!dtls) return {Tag::Tls, Reason::Setting};
  if (dtls->up == 1) return {dtls->detail == 1 ? Tag::Dtls10 : Tag::Dtls12, Reason::Starting};
  switch (dtls->detail) {
    case 1:
      return {Tag::Tls, Reason::NotOffered};
    case 2:
    case 3:
      return {Tag::Tls, Reason::Unavailable};
    default:
      return {Tag::Tls, Reason::Starting};
  }
}

EngineRefusal engine_refusal_of(const ec::LayerRefusal& refusal) {
  return {refusal.kind == ec::LayerRefusal::Kind::LayerClosed, refusal.text};
}

// The status watch of a tunnel in the layer; stop() ends the manager's
// waits on it, never the tunnel (that leaves with its layer entry).
class LayerCorpLink final : public CorpLink {
 public:
  // `dtls` none: the profile keeps the tunnel on TLS alone.
  LayerCorpLink(engine::proxy::inbound::LatestValueReceiver<CorpLinkStatus> status,
                std::shared_ptr<oc::TrafficCounters> counters, std::optional<oc::dtls::DtlsStatusReceiver> dtls)
      : status_(std::move(status)), counters_(std::move(counters)), dtls_(std::move(dtls)) {}

  std::optional<bridge::CorpStats> traffic() const override {
    if (oc::corp_link_is_final(status_.get())) return std::nullopt;
    bridge::CorpStats out;
    out.rx_bytes = counters_->rx_bytes.load(std::memory_order_relaxed);
    out.tx_bytes = counters_->tx_bytes.load(std::memory_order_relaxed);
    out.channel = corporate_channel_of(dtls_ ? std::optional(dtls_->get()) : std::nullopt);
    return out;
  }

  CorpLinkStatus status() const override {
    seen_.store(status_.version());
    return status_.get();
  }
  asio::awaitable<Wake> next_change() override {
    if (stop_.is_cancelled()) co_return Wake::Stopped;
    auto waits = status_.wait_newer(seen_.load()) || stop_.wait();
    auto woke = co_await std::move(waits);
    if (woke.index() == 1 || stop_.is_cancelled()) co_return Wake::Stopped;
    co_return std::get<0>(woke) ? Wake::Changed : Wake::SenderGone;
  }
  void stop() override { stop_.cancel(); }
  bool stopped() const override { return stop_.is_cancelled(); }

 private:
  engine::proxy::inbound::LatestValueReceiver<CorpLinkStatus> status_;
  std::shared_ptr<oc::TrafficCounters> counters_;
  std::optional<oc::dtls::DtlsStatusReceiver> dtls_;
  mutable std::atomic<std::uint64_t> seen_{0};
  engine::stream::StopSignal stop_;
};

// The gateway as debug forms show it: scheme and host, never the path or
// query (which may carry a group secret).
std::string engine_shown_gateway(const oc::GatewayAddress& address) { return "https://" + address.host; }

class LayerCorporateEngine final : public CorporateEngine {
 public:
  explicit LayerCorporateEngine(ec::CorporateLayerPtr layer) : layer_(std::move(layer)) {}

  asio::any_io_executor executor() const override { return asio::make_strand(layer_->executor()); }
  std::vector<std::string> layer_names() const override { return layer_->corporate_layer_names(); }
  EngineResult<void> hold_without_session(const std::string& name, std::optional<CorpRouteSet> route_set,
                                          std::optional<std::string> gateway_host) override {
    auto held = layer_->hold_without_session(name, std::move(route_set), std::move(gateway_host));
    if (!held) return std::unexpected(engine_refusal_of(held.error()));
    return {};
  }
  EngineResult<void> set_routes(const std::string& name, const CorpRouteSet& route_set) override {
    auto set = layer_->set_corporate_routes(name, route_set);
    if (!set) return std::unexpected(engine_refusal_of(set.error()));
    return {};
  }
  void remove(const std::string& name) override { layer_->remove_corporate_connection(name); }
  std::optional<std::string> pick_dialer(bool via_main_vpn) const override {
    return layer_->pick_corporate_dialer(via_main_vpn);
  }

  asio::awaitable<std::optional<std::vector<engine::session::IpAddr>>> resolve_gateway(
      std::string host, std::chrono::milliseconds timeout) override {
    auto layer = layer_;
    using Answer = std::expected<std::vector<engine::session::IpAddr>, std::string>;
    std::function<asio::awaitable<Answer>()> lookup = [layer, host]() { return layer->resolve_gateway_name(host); };
    auto bounded = engine::stream::with_timeout<Answer>(std::move(lookup), timeout);
    auto answer = co_await std::move(bounded);
    if (!answer) co_return std::nullopt;
    // A failed lookup is an answer without addresses: the stored ones stay.
    if (!*answer) co_return std::vector<engine::session::IpAddr>{};
    co_return std::move(**answer);
  }

  asio::awaitable<EngineResult<CorpLinkPtr>> add_tunnel(std::string name, oc::CorpProfile profile,
                                                        GatewaySession session, std::optional<std::string> dialer,
                                                        std::optional<std::string> gateway_host) override {
    co_return add_tunnel_now(std::move(name), std::move(profile), std::move(session), std::move(dialer),
                             std::move(gateway_host));
  }

  engine::dns::DnsResolverPtr resolver() const override { return layer_->resolver(); }
  engine::stream::OutboundHandlerPtr outbound(const std::string& name) const override {
    return layer_->configured_outbound(name);
  }

 private:
  EngineResult<CorpLinkPtr> add_tunnel_now(std::string name, oc::CorpProfile profile, GatewaySession session,
                                           std::optional<std::string> dialer, std::optional<std::string> gateway_host) {
    if (layer_->closed()) return std::unexpected(EngineRefusal{true, "the corporate layer is closed"});
    std::vector<std::string> pins;
    if (profile.server_pin && !encoding::trim_white_space(*profile.server_pin).empty())
      pins.push_back(*profile.server_pin);
    std::optional<std::string> ca = profile.ca_pem;
    if (ca && encoding::trim_white_space(*ca).empty()) ca.reset();
    auto connection = oc::prepare_zavira_connection(session.gateway_url, ca, pins, profile.user_agent);
    if (!connection) return std::unexpected(EngineRefusal{false, connection.error().text});

    auto resolver = layer_->resolver();
    auto dialer_handler = dialer ? layer_->configured_outbound(*dialer) : nullptr;
    const std::string shown = engine_shown_gateway(connection->address);
    const std::string user_agent = connection->user_agent;

    oc::ZaviraDriverSettings driver;
    driver.executor = layer_->executor();
    driver.name = name;
    driver.gateway = oc::zavira_gateway(*connection, resolver, dialer_handler);
    driver.cookie = session.session_token;
    // One set of counters: the driver counts into the ones the handle reports.
    auto counters = std::make_shared<oc::TrafficCounters>();
    driver.counters = counters;
    driver.resolver = resolver;
    // DTLS beside CSTP on every link unless the profile keeps the tunnel on
    // TLS: the gateway as the TLS connection names it, through the same
    // dialer; direct sockets are bound to the engine's outbound interface
    // as it is when each is made.
    std::optional<oc::dtls::DtlsStatusReceiver> dtls_status;
    if (!profile.tls_only) {
      auto [status_tx, status_rx] = engine::proxy::inbound::make_latest_value_channel(oc::dtls::DtlsStatus{});
      dtls_status = std::move(status_rx);
      driver.dtls.emplace();
      driver.dtls->status = std::move(status_tx);
      driver.dtls->path.gateway_host = connection->address.host;
      driver.dtls->path.gateway_address = connection->address.host;
      driver.dtls->path.dialer = dialer_handler;
      driver.dtls->path.resolver = resolver;
      driver.dtls->path.interface_scope =
          [](const std::function<void(const engine::session::OutboundInterface*)>& body) {
            engine::net::DEFAULT_OUTBOUND_INTERFACE.with_locked(body);
          };
    }
    oc::GatewayTlsSettings tls{pins, ca};
    driver.sign_out = [session, tls, user_agent, resolver, dialer_handler]() {
      return oc::sign_out(session, tls, user_agent, resolver, dialer_handler);
    };

    oc::OpenConnectSettings settings;
    settings.name = name;
    settings.server_url = shown;
    settings.reconnect_window = std::chrono::seconds(profile.reconnect_timeout_secs);
    settings.counters = counters;
    settings.driver = oc::zavira_link_driver(std::move(driver));
    auto handle = oc::make_corporate_handle(std::move(settings));
    auto outbound = oc::corporate_handle_outbound(*handle);
    ec::CorporateTask task{handle->task(), handle->stop,
                           [outbound = handle->outbound] { outbound->keep_session_on_stop(); }};
    auto added = layer_->add_corporate_connection(name, std::move(outbound), std::nullopt, std::move(gateway_host),
                                                  std::move(task));
    if (!added) return std::unexpected(engine_refusal_of(added.error()));
    return std::make_shared<LayerCorpLink>(handle->status, counters, std::move(dtls_status));
  }

  ec::CorporateLayerPtr layer_;
};

}  // namespace

CorporateEnginePtr engine_corporate_layer() {
  auto layer = ec::current_corporate_layer();
  if (!layer || layer->closed()) return nullptr;
  return std::make_shared<LayerCorporateEngine>(std::move(layer));
}

}  // namespace vexo::core::corporate
