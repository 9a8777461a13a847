/*
 * Wraps an outbound's stream or packet channel so that its payload is counted against a tracker
 * and a close made through the manager stops it. Each creation function settles the chain, makes
 * the tracker, registers it with the sending end of a close signal and gives the wrapper the
 * receiving end. Reads, writes, sends and receives then poll that signal first and report their
 * sizes to the manager. Flush, shutdown and close go straight to the inner object, with neither
 * check nor count. Destroying a wrapper takes its tracker out of the manager.
 */
#include "engine/app/dispatcher/tracked_stream.hpp"

#include <system_error>

#include "base/log/log.hpp"

namespace vexo::engine::dispatcher {

namespace {

constexpr log::Logger kLog("vexo_wg_core::statistics");

session::IoError broken_pipe() {
  return session::IoError::from_error_code(std::make_error_code(std::errc::broken_pipe));
}

// Gives the tracker and the wrapper one chain object to share.
template <class Chained, class Ptr>
Ptr with_chain(Ptr inner) {
  // An existing chain is kept, so names already in it reach the tracker. Only an inner object
  // without one is wrapped and given a new chain.
  if (inner->chain()) return inner;
  return std::make_unique<Chained>(std::move(inner), std::make_shared<stream::OutboundChain>());
}

void log_untrack(const ConnectionTracker& tracker) {
  kLog.debug("untrack connection: {}", log::lazy([&] { return tracker.id.to_string(); }));
}

}  // namespace

// ---------------------------------------------------------------- stream

TrackedStream::TrackedStream(ProxyStreamPtr inner, StatisticsManagerPtr manager, ConnectionTrackerPtr tracker,
                             CloseReceiver close)
    : inner_(std::move(inner)), manager_(std::move(manager)), tracker_(std::move(tracker)), close_(std::move(close)) {}

TrackedStream::~TrackedStream() {
  // The body runs before the members are destroyed, so the tracker is still there for the log line
  // and for the manager.
  log_untrack(*tracker_);
  manager_->untrack(*tracker_);
}

boost::asio::awaitable<IoResult<std::size_t>> TrackedStream::read_some(std::span<std::uint8_t> buf) {
  switch (close_.poll()) {
    case CloseState::Open:
      break;
    case CloseState::Signalled:
      kLog.debug("connection closed by sig: {}", log::lazy([this] { return tracker_->id.to_string(); }));
      co_return std::unexpected(broken_pipe());
    case CloseState::SenderGone:
      kLog.debug("connection closed drop: {}", log::lazy([this] { return tracker_->id.to_string(); }));
      co_return std::unexpected(broken_pipe());
  }
  auto n = co_await inner_->read_some(buf);
  // An end of stream arrives as 0 bytes and adds nothing; a failed read is not counted.
  if (n) manager_->count_download(*tracker_, *n);
  co_return n;
}

boost::asio::awaitable<IoResult<void>> TrackedStream::write(std::span<const std::uint8_t> data) {
  if (close_.poll() != CloseState::Open) co_return std::unexpected(broken_pipe());
  auto result = co_await inner_->write(data);
  // Counted after success and in full: a write of 500 bytes adds 500, a failed one adds 0.
  if (result) manager_->count_upload(*tracker_, data.size());
  co_return result;
}

IoResult<void> TrackedStream::moved_past(stream::MovedPast way, std::size_t n) {
  // No I/O happens here: n is only booked, as download for MovedPast::Read and as upload
  // otherwise. After a close the call fails and n is not added.
  if (close_.poll() != CloseState::Open) return std::unexpected(broken_pipe());
  if (way == stream::MovedPast::Read) {
    manager_->count_download(*tracker_, n);
  } else {
    manager_->count_upload(*tracker_, n);
  }
  return {};
}

boost::asio::awaitable<IoResult<void>> TrackedStream::flush() { co_return co_await inner_->flush(); }

boost::asio::awaitable<IoResult<void>> TrackedStream::shutdown() { co_return co_await inner_->shutdown(); }

// ---------------------------------------------------------------- datagram

TrackedDatagram::TrackedDatagram(ProxyDatagramPtr inner, StatisticsManagerPtr manager, ConnectionTrackerPtr tracker,
                                 CloseReceiver close)
    : inner_(std::move(inner)), manager_(std::move(manager)), tracker_(std::move(tracker)), close_(std::move(close)) {}

TrackedDatagram::~TrackedDatagram() {
  log_untrack(*tracker_);
  manager_->untrack(*tracker_);
}

boost::asio::awaitable<std::optional<UdpPacket>> TrackedDatagram::recv_from() {
  if (close_.poll() != CloseState::Open) co_return std::nullopt;
  auto packet = co_await inner_->recv_from();
  // An empty payload is still a packet and adds 0; nullopt from the inner channel is passed on
  // uncounted.
  if (packet) manager_->count_download(*tracker_, packet->data.size());
  co_return packet;
}

boost::asio::awaitable<IoResult<void>> TrackedDatagram::send_to(UdpPacket packet) {
  if (close_.poll() != CloseState::Open) co_return std::unexpected(broken_pipe());
  // The size has to be read before the packet is moved into the inner call, so the count does not
  // depend on how the send ends.
  manager_->count_upload(*tracker_, packet.data.size());
  co_return co_await inner_->send_to(std::move(packet));
}

boost::asio::awaitable<IoResult<void>> TrackedDatagram::flush() { co_return co_await inner_->flush(); }

boost::asio::awaitable<IoResult<void>> TrackedDatagram::close() { co_return co_await inner_->close(); }

// ---------------------------------------------------------------- creation

std::unique_ptr<TrackedStream> new_tracked_stream(ProxyStreamPtr inner, const StatisticsManagerPtr& manager,
                                                  const session::Session& session,
                                                  const std::optional<MatchedRule>& rule) {
  inner = with_chain<stream::ChainedStream>(std::move(inner));
  // The chain is taken while inner is still held here; further down the stream is moved into the
  // wrapper.
  auto tracker = manager->new_tracker(session, rule, inner->chain());
  auto [sender, receiver] = make_close_signal();
  // The manager gets the sender and the wrapper the receiver, which is how a close made on the
  // manager shows up in the wrapper's next poll().
  manager->track(tracker, std::move(sender));
  return std::make_unique<TrackedStream>(std::move(inner), manager, std::move(tracker), std::move(receiver));
}

std::unique_ptr<TrackedDatagram> new_tracked_datagram(ProxyDatagramPtr inner, const StatisticsManagerPtr& manager,
                                                      const session::Session& session,
                                                      const std::optional<MatchedRule>& rule) {
  inner = with_chain<stream::ChainedDatagram>(std::move(inner));
  auto tracker = manager->new_tracker(session, rule, inner->chain());
  auto [sender, receiver] = make_close_signal();
  manager->track(tracker, std::move(sender));
  return std::make_unique<TrackedDatagram>(std::move(inner), manager, std::move(tracker), std::move(receiver));
}

}  // namespace vexo::engine::dispatcher
