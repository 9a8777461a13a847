#include "engine/proxy/hysteria2/hysteria2_outbound.hpp"

namespace vexo::engine::proxy::hysteria2 {

std::expected<quic::QuicTlsFactory, EngineError> hysteria2_tls_factory(const Hysteria2Options&) {
  return quic::QuicTlsFactory{};
}

Hysteria2Dial hysteria2_quic_dial(const Hysteria2Options&, const quic::QuicClientConfig&) {
  return [](const stream::ResolverPtr&) -> boost::asio::awaitable<IoResult<DialedConnection>> {
    co_return std::unexpected(IoError::other("hysteria2: the QUIC client is not in this build"));
  };
}

}  // namespace vexo::engine::proxy::hysteria2
