#pragma once
// The Shadowsocks inbound: Shadowsocks clients use the engine as their
// server. One cipher and password per listener (AEAD, rc4-md5 or a 2022
// edition); a 2022 listener may also know users by their own keys
// (identity headers). TCP connections and UDP packets on the same address
// go to the dispatcher with the destination the client asked for.
//
// The user list comes on a latest-value channel: a new list rebuilds the
// TCP side's user manager for the connections accepted from then on, and
// restarts the UDP side (old socket closed first, then bound again).
//
// Without allow-LAN, clients are admitted as on the other local listeners:
// TCP by apply_tcp_options (the same host only), UDP from loopback or from
// the listener's own address. The password and the keys never appear in
// logs, debug texts or error texts.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/proxy/inbound/client_deadlines.hpp"
#include "engine/proxy/inbound/inbound_dispatcher.hpp"
#include "engine/proxy/inbound/inbound_handler.hpp"
#include "engine/proxy/inbound/local_listener.hpp"
#include "engine/proxy/inbound/users_channel.hpp"
#include "engine/proxy/shadowsocks/codec/ss_codec.hpp"
#include "engine/session/session.hpp"

namespace vexo::engine::proxy::shadowsocks {

using inbound::InboundDispatcherPtr;
using inbound::UsersReceiver;
using session::IoResult;
using session::SocketAddr;

struct ShadowsocksInboundOptions {
  std::string password;  // a 2022 edition: the base64 text of the server key
  std::string cipher;
  std::optional<std::uint32_t> fw_mark;
  SocketAddr addr;
  bool udp = true;
  bool allow_lan = false;
  // How long a client may take to send its request header.
  std::chrono::milliseconds handshake_limit = inbound::ClientDeadlines{}.handshake;
  // How long a restart of the UDP side retries binding the address.
  std::chrono::milliseconds rebind_limit = std::chrono::seconds(5);
  inbound::AcceptBackoff backoff;
};

// None for an empty list; otherwise every user that could be built (an
// empty manager when none could), skipping the others with "Skipping
// invalid SS user 'NAME': ERROR", then "shadowsocks inbound ADDR: loaded
// BUILT/LISTED users".
codec::UserManagerPtr build_user_manager(codec::Cipher cipher, const std::vector<session::Credential>& users,
                                         const SocketAddr& addr);

// The codec's keys of a listener: "unsupported cipher", or "Failed to
// create Shadowsocks config: ERROR" for a password the cipher cannot use.
IoResult<codec::ServerConfig> inbound_config(const ShadowsocksInboundOptions& options);

// One accepted connection: the handshake (within `handshake_limit`; any
// failure logs "Failed to perform Shadowsocks handshake" and closes it),
// then the dispatcher carries it to the destination the client named.
boost::asio::awaitable<void> shadowsocks_inbound_relay(stream::TcpStreamPtr stream, SocketAddr client,
                                                       codec::ContextPtr context, codec::ServerConfig config,
                                                       codec::UserManagerPtr users, InboundDispatcherPtr dispatcher,
                                                       std::optional<std::uint32_t> fw_mark,
                                                       std::chrono::milliseconds handshake_limit);

// The UDP side's running flow, shared by the handler and its listen_udp
// (ss_inbound_udp.cpp).
struct UdpFlowSlot;
std::shared_ptr<UdpFlowSlot> make_udp_flow_slot();
// Ends the flow the slot holds, if any: its socket is closed and the
// dispatcher's flow ended, both on the flow's strand.
void stop_udp_flow(UdpFlowSlot& slot);

class ShadowsocksInbound final : public inbound::InboundHandler {
 public:
  ShadowsocksInbound(ShadowsocksInboundOptions options, InboundDispatcherPtr dispatcher, UsersReceiver users);
  // Logs "Shadowsocks inbound listener on ADDR stopped" and ends the UDP
  // flow, so that its port is free again.
  ~ShadowsocksInbound() override;

  bool handles_tcp() const override { return true; }
  bool handles_udp() const override { return options_.udp; }
  // Binds and accepts until cancelled; only the configuration and the bind
  // fail it.
  boost::asio::awaitable<IoResult<void>> listen_tcp() const override;
  // Serves UDP until cancelled, restarting on every new user list; fails on
  // the configuration, the bind, and a rebind that does not succeed within
  // `rebind_limit`.
  boost::asio::awaitable<IoResult<void>> listen_udp() const override;

  const ShadowsocksInboundOptions& options() const { return options_; }

 private:
  ShadowsocksInboundOptions options_;
  InboundDispatcherPtr dispatcher_;
  UsersReceiver users_;
  std::shared_ptr<UdpFlowSlot> udp_slot_;
};

}  // namespace vexo::engine::proxy::shadowsocks
