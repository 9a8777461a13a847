#pragma once
// Dispatcher: the engine's one entry for everything the inbounds accept.
// TCP streams go to the TcpDispatcher; UDP channels start a UDP association
// whose route matching, outbound lookup and run mode come from the same
// TcpDispatcher, so both networks follow one rule set and one mode.

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "engine/app/dispatcher/tcp_dispatch.hpp"
#include "engine/app/dispatcher/udp_dispatch.hpp"
#include "engine/proxy/inbound/inbound_dispatcher.hpp"

namespace vexo::engine::dispatcher {

// The UDP services over a TCP dispatcher: its router (a match that needs no
// name resolution is answered at once), its outbound lookup with the same
// not-loaded warnings, and its current run mode. The remaining members
// (fake IP, sniffing, default interface) are left for the caller to fill.
UdpDispatchContext udp_context_for(const TcpDispatcherPtr& tcp);

class Dispatcher final : public proxy::inbound::InboundDispatcher {
 public:
  Dispatcher(TcpDispatcherPtr tcp, UdpDispatchContext udp);
  ~Dispatcher() override;

  boost::asio::awaitable<void> dispatch_stream(session::Session session, ProxyStreamPtr stream) const override;
  boost::asio::awaitable<proxy::inbound::FlowCloseHandle> dispatch_datagram(
      session::Session session, stream::ProxyDatagramPtr channel) const override;

  void set_run_mode(RunMode mode) { tcp_->set_run_mode(mode); }
  RunMode run_mode() const { return tcp_->run_mode(); }
  const TcpDispatcherPtr& tcp() const { return tcp_; }

 private:
  TcpDispatcherPtr tcp_;
  UdpDispatchContext udp_;
};

using DispatcherPtr = std::shared_ptr<Dispatcher>;

}  // namespace vexo::engine::dispatcher
