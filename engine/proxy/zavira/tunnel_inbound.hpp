#pragma once
// The port-forward ("tunnel") inbound: every TCP connection accepted on its
// address, and every UDP datagram received there, goes to the dispatcher
// with one fixed destination, so the rules choose the outbound that carries
// it to the target.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/proxy/inbound/inbound_dispatcher.hpp"
#include "engine/proxy/inbound/inbound_handler.hpp"
#include "engine/session/session.hpp"

namespace vexo::engine::proxy::zavira {

using inbound::InboundDispatcherPtr;
using session::IoResult;
using session::SocketAddr;
using session::SocksAddr;

// The UDP flows a tunnel started (defined with the handler).
struct TunnelUdpFlows;

// The TCP side admits connections as the other local listeners do: without
// `allow_lan` only clients on this host; the UDP side drops datagrams from
// other hosts likewise. Destroying the handler ends the UDP flows it
// started, so that its port is free again.
class TunnelInbound final : public inbound::InboundHandler {
 public:
  // `network` holds "tcp" and/or "udp" (exact, lower case).
  TunnelInbound(std::vector<std::string> network, std::optional<std::uint32_t> fw_mark, SocketAddr addr,
                SocksAddr target, InboundDispatcherPtr dispatcher, bool allow_lan);
  ~TunnelInbound() override;

  bool handles_tcp() const override;
  bool handles_udp() const override;
  boost::asio::awaitable<IoResult<void>> listen_tcp() const override;
  boost::asio::awaitable<IoResult<void>> listen_udp() const override;

 private:
  std::vector<std::string> network_;
  std::optional<std::uint32_t> fw_mark_;
  SocketAddr addr_;
  SocksAddr target_;
  InboundDispatcherPtr dispatcher_;
  bool allow_lan_;
  std::shared_ptr<TunnelUdpFlows> udp_flows_;
};

}  // namespace vexo::engine::proxy::zavira
