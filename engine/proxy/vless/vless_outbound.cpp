#include "engine/proxy/vless/vless_outbound.hpp"

#include <nlohmann/json.hpp>

#include <boost/asio/this_coro.hpp>

#include "base/log/log.hpp"
#include "engine/proxy/direct/direct_connector.hpp"
#include "engine/proxy/vless/encryption/vless_pq_stream.hpp"
#include "engine/proxy/vless/vision_stream.hpp"
#include "engine/proxy/vless/vless_datagram.hpp"

namespace vexo::engine::proxy::vless {

namespace asio = boost::asio;
using session::IoErrorKind;
using stream::OutboundType;

namespace {

constexpr log::Logger kLog("vexo_wg_core::vless");

}  // namespace

void VlessOptions::add_api_fields(nlohmann::ordered_json& fields) const {
  if (!uuid.empty()) fields["uuid"] = true;
}

std::optional<IoError> udp443_refusal(const std::optional<std::string>& flow, const SocksAddr& destination) {
  if (flow == kVisionFlow && destination.port() == 443) {
    return IoError(IoErrorKind::ConnectionRefused, "XTLS rejected UDP/443 traffic");
  }
  return std::nullopt;
}

Vless::Vless(VlessOptions options) : ServerHandlerWith(OutboundType::Vless, std::move(options)) {}

asio::awaitable<IoResult<Vless::Opened>> Vless::open(const Session& session, const ResolverPtr& resolver,
                                                     const ConnectorPtr& connector, bool udp) const {
  const VlessOptions& o = options();
  const bool vision = is_vision_flow(o.flow) && !udp;
  // A text that is no UUID fails every connect, before any dial.
  auto user_id = parse_user_id(o.uuid);
  if (!user_id) co_return std::unexpected(std::move(user_id.error()));
  // So does an encryption the handshake cannot run.
  if (o.encryption) {
    if (auto refused = encryption::connect_refusal(*o.encryption)) co_return std::unexpected(std::move(*refused));
  }
  const ConnectorPtr& direct = direct::shared_direct_connector();
  Opened opened;
  std::optional<transport::SpliceSwitches> switches;
  bool pooled = false;
  if (!o.tls_transport && !o.network_transport) {
    // Nothing to put on the dialled stream, so no handshake to time.
    const ConnectorPtr& via = connector ? connector : direct;
    auto dialled = co_await via->connect_stream(resolver, o.server, o.port, session.iface);
    if (!dialled) co_return std::unexpected(std::move(dialled.error()));
    opened.stream = std::move(*dialled);
  } else {
    // A registered connector (a dialer proxy) always dials. Without one
    // the carrier may hand out a pooled stream, except to Vision, which
    // needs a connection and a TLS layer of its own for the splice.
    ConnectorPtr chosen = connector == direct ? nullptr : connector;
    if (vision && !chosen) chosen = direct;
    // Named first: its arguments are copies, and GCC 12 may destroy a
    // temporary inside a co_await expression twice.
    auto carrying = transport::transport_carrier(chosen, resolver, o.server, o.port, session.iface, o.tls_transport,
                                                 o.network_transport, vision);
    auto carried = co_await std::move(carrying);
    if (!carried) co_return std::unexpected(std::move(carried.error()));
    opened.stream = std::move(carried->stream);
    opened.probe = std::move(carried->probe);
    switches = std::move(carried->switches);
    pooled = carried->pooled;
  }
  if (o.encryption) {
    auto handshake = encryption::vless_pq_handshake(std::move(opened.stream), *o.encryption);
    auto encrypted = co_await std::move(handshake);
    if (!encrypted) co_return std::unexpected(std::move(encrypted.error()));
    opened.stream = std::move(*encrypted);
  }

  VlessStreamSetup setup;
  setup.user_id = *user_id;
  setup.destination = session.destination;
  setup.udp = udp;
  setup.flow = request_flow(o.flow, udp);
  setup.outbound_name = o.name;
  setup.over_shared_connection = pooled;
  setup.server_first_delay = o.server_first_delay;
  const auto executor = co_await asio::this_coro::executor;
  auto vless = std::make_unique<VlessStream>(executor, std::move(opened.stream), std::move(setup));
  kLog.debug("VLESS stream created for destination: {}", session::socks_addr_display(session.destination));
  if (vision) {
    opened.stream = std::make_unique<VisionStream>(std::move(vless), *user_id, std::move(switches));
  } else {
    opened.stream = std::move(vless);
  }
  co_return opened;
}

Vless::StreamTask Vless::connect_stream_with_connector(const Session& session, const ResolverPtr& resolver,
                                                       const ConnectorPtr& connector) const {
  auto opened = co_await open(session, resolver, connector, false);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto chained = stream::new_chained_stream(std::move(opened->stream), options().name);
  // A pooled connection's probe rides with the outbound's stream.
  if (opened->probe) chained->set_shared_handle(std::move(opened->probe));
  co_return chained;
}

asio::awaitable<IoResult<stream::ProxyDatagramPtr>> Vless::connect_datagram(const Session& session,
                                                                            const ResolverPtr& resolver) const {
  if (auto refused = udp443_refusal(options().flow, session.destination)) co_return std::unexpected(*refused);
  co_return co_await utils::ConnectorHandler::connect_datagram(session, resolver);
}

Vless::DatagramTask Vless::connect_datagram_with_connector(const Session& session, const ResolverPtr& resolver,
                                                           const ConnectorPtr& connector) const {
  if (auto refused = udp443_refusal(options().flow, session.destination)) co_return std::unexpected(*refused);
  auto opened = co_await open(session, resolver, connector, true);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto datagram = std::make_unique<VlessDatagram>(std::move(opened->stream), session.destination);
  co_return stream::new_chained_datagram(std::move(datagram), options().name);
}

asio::awaitable<void> Vless::notify_idle() const {
  if (options().network_transport) {
    if (const transport::PooledTransport* face = options().network_transport->pooled()) face->close_idle();
  }
  co_return;
}

}  // namespace vexo::engine::proxy::vless
