/*
 * Passes a mixed listener's connection on to the SOCKS5 or the HTTP inbound code, moving the
 * stream and context along so that the handler owns them. The socks5 path returns the handler's
 * result, while the http path has none to return.
 */
#include "engine/proxy/mixed/standard_handoff.hpp"

#include "engine/proxy/http/http_inbound.hpp"
#include "engine/proxy/socks/socks5_inbound.hpp"

namespace vexo::engine::proxy::mixed {

namespace {

class StandardHandoff final : public MixedHandoff {
 public:
  boost::asio::awaitable<IoResult<void>> socks5(TcpStreamPtr stream, session::Session session,
                                                LocalConnectionContext context) const override {
    co_return co_await socks::socks5_inbound_stream(std::move(stream), std::move(session), std::move(context));
  }

  boost::asio::awaitable<void> http(TcpStreamPtr stream, SocketAddr src,
                                    LocalConnectionContext context) const override {
    co_await http::handle(std::move(stream), src, std::move(context));
  }
};

}  // namespace

// The static local is built once, on the first call, even when several threads call at once.
MixedHandoffPtr standard_mixed_handoff() {
  static const MixedHandoffPtr instance = std::make_shared<StandardHandoff>();
  return instance;
}

}  // namespace vexo::engine::proxy::mixed
