#pragma once
// TrackedStream and TrackedDatagram: the outbound side of a dispatched
// connection, counted byte by byte and listed in the statistics manager
// while it lives. Upload is what goes towards the outbound (writes,
// sends), download what comes back (reads, receives).
//
// Once the connection was closed through the manager, the next read or
// write fails with a broken pipe, and the packet channel ends; an
// operation already waiting on the peer is not interrupted. Destroying the
// wrapper ends its registration.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>

#include "engine/app/dispatcher/statistics_manager.hpp"
#include "engine/stream/proxy_datagram.hpp"
#include "engine/stream/proxy_stream.hpp"

namespace vexo::engine::dispatcher {

using stream::ProxyDatagram;
using stream::ProxyDatagramPtr;
using stream::ProxyStream;
using stream::ProxyStreamPtr;
using stream::UdpPacket;
using session::IoResult;

class TrackedStream final : public ProxyStream {
 public:
  TrackedStream(ProxyStreamPtr inner, StatisticsManagerPtr manager, ConnectionTrackerPtr tracker, CloseReceiver close);
  ~TrackedStream() override;

  boost::asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override;
  boost::asio::awaitable<IoResult<void>> write(std::span<const std::uint8_t> data) override;
  boost::asio::awaitable<IoResult<void>> flush() override;
  boost::asio::awaitable<IoResult<void>> shutdown() override;
  std::size_t buffered_bytes() const override { return inner_->buffered_bytes(); }
  stream::TcpStream* plain_tcp() override { return inner_->plain_tcp(); }
  // Counted and refused as read_some and write count and refuse.
  IoResult<void> moved_past(stream::MovedPast way, std::size_t n) override;
  stream::OutboundChainPtr chain() const override { return tracker_->chain; }

  const ConnectionTracker& tracker() const { return *tracker_; }

 private:
  ProxyStreamPtr inner_;
  StatisticsManagerPtr manager_;
  ConnectionTrackerPtr tracker_;
  CloseReceiver close_;
};

class TrackedDatagram final : public ProxyDatagram {
 public:
  TrackedDatagram(ProxyDatagramPtr inner, StatisticsManagerPtr manager, ConnectionTrackerPtr tracker,
                  CloseReceiver close);
  ~TrackedDatagram() override;

  boost::asio::awaitable<std::optional<UdpPacket>> recv_from() override;
  boost::asio::awaitable<IoResult<void>> send_to(UdpPacket packet) override;
  boost::asio::awaitable<IoResult<void>> flush() override;
  boost::asio::awaitable<IoResult<void>> close() override;
  stream::OutboundChainPtr chain() const override { return tracker_->chain; }

  const ConnectionTracker& tracker() const { return *tracker_; }

 private:
  ProxyDatagramPtr inner_;
  StatisticsManagerPtr manager_;
  ConnectionTrackerPtr tracker_;
  CloseReceiver close_;
};

// Wraps an outbound's stream for a connection now starting and enters it in
// the manager's live connections. `rule` is the routing rule that chose the
// outbound, none when no rule did. The tracker shares the stream's chain (a
// stream without one gets a new empty chain).
std::unique_ptr<TrackedStream> new_tracked_stream(ProxyStreamPtr inner, const StatisticsManagerPtr& manager,
                                                  const session::Session& session,
                                                  const std::optional<MatchedRule>& rule);
std::unique_ptr<TrackedDatagram> new_tracked_datagram(ProxyDatagramPtr inner, const StatisticsManagerPtr& manager,
                                                      const session::Session& session,
                                                      const std::optional<MatchedRule>& rule);

}  // namespace vexo::engine::dispatcher
