#include "engine/proxy/tun/ipstack/tcp_stream.hpp"

#include <boost/asio/post.hpp>

#include "base/log/log.hpp"
#include "engine/proxy/tun/ipstack/tcp_stream_handle.hpp"

namespace vexo::engine::proxy::tun::ipstack {

namespace {

constexpr log::Logger kLog("qelmor_netstack::tcp_stream");
constexpr log::Logger kListenerLog("qelmor_netstack::tcp_listener");

stream::IoError broken_pipe(const char* text) { return stream::IoError(session::IoErrorKind::BrokenPipe, text); }

}  // namespace

TcpStreamHandle::~TcpStreamHandle() { kListenerLog.trace("TcpStreamHandle dropped"); }

bool TcpStream::Link::notify(Reason reason) {
  if (ended.load(std::memory_order_acquire)) return false;
  if (posted.fetch_or(reason, std::memory_order_acq_rel) == 0) {
    boost::asio::post(strand, [self = shared_from_this()] {
      // An exchange, not a store: it reads what the notifiers wrote, so
      // the pass below sees every ring change made before their notify().
      const std::uint8_t reasons = self->posted.exchange(0, std::memory_order_acq_rel);
      if ((reasons & kReady) != 0) kListenerLog.trace("TCP socket is ready to read/write");
      if ((reasons & kClosed) != 0) kListenerLog.trace("TCP socket closed by application");
      self->wake_here();
    });
  }
  return true;
}

TcpStream::TcpStream(session::SocketAddr source, session::SocketAddr destination,
                     std::shared_ptr<TcpStreamHandle> handle, std::shared_ptr<Link> link)
    : source_(source), destination_(destination), handle_(std::move(handle)), link_(std::move(link)) {}

TcpStream::~TcpStream() {
  kLog.trace("TcpStream dropped: {} <-> {}", log::lazy([&] { return session::to_string(source_); }),
             log::lazy([&] { return session::to_string(destination_); }));
  TcpStreamHandle& h = *handle_;
  h.closed_by_app.store(true);
  h.read_closed.store(true);
  h.write_closed.store(true);
  h.wake_reader();
  h.wake_writer();
  if (!link_->notify(Link::kClosed)) {
    kLog.debug("Failed to notify TCP socket closed, stack is gone: {}", "channel closed");
  }
}

boost::asio::awaitable<stream::IoResult<std::size_t>> TcpStream::read_some(std::span<std::uint8_t> buf) {
  kLog.trace("TcpStream::poll_read called: {} <-> {}", log::lazy([&] { return session::to_string(source_); }),
             log::lazy([&] { return session::to_string(destination_); }));
  TcpStreamHandle& h = *handle_;
  const Link& link = *link_;
  // The end once nothing more will come: the socket finished or left the
  // table, or the listener's task is gone (its socket with it).
  auto finished = [&] { return h.removed.load() || h.read_closed.load() || link.ended.load(); };
  if (buf.empty()) co_return std::size_t{0};
  bool told_waiting = false;
  for (;;) {
    const std::size_t n = h.received.dequeue(buf);
    if (n > 0) {
      // Room in the ring: the task takes more from the socket, if it left
      // some there for want of room. Otherwise it has moved all there was,
      // and a pass per read would only cost it time.
      if (h.reader_took()) link_->notify();
      kLog.trace("TcpStream::poll_read: (proxy)read {} bytes from recv buffer", n);
      co_return n;
    }
    if (finished() && h.received.empty()) {
      kLog.trace("TcpStream::poll_read: socket closed, returning EOF");
      co_return std::size_t{0};
    }
    if (!told_waiting) {
      kLog.trace("TcpStream::poll_read: recv buffer is empty, waiting for data");
      told_waiting = true;
    }
    co_await stream::wait_until(h.mutex, h.reader, [&] { return !h.received.empty() || finished(); });
  }
}

boost::asio::awaitable<stream::IoResult<std::size_t>> TcpStream::write_some(std::span<const std::uint8_t> data) {
  TcpStreamHandle& h = *handle_;
  const Link& link = *link_;
  for (;;) {
    // Bytes taken after the task ended would never be sent.
    if (link.ended.load()) co_return std::unexpected(broken_pipe("netstack iface closed"));
    if (h.write_closed.load() || h.shutdown_requested.load()) {
      co_return std::unexpected(broken_pipe("TCP stream write half closed"));
    }
    if (data.empty()) co_return std::size_t{0};
    const std::size_t n = h.to_send.enqueue(data);
    if (n > 0) {
      link_->notify();
      kLog.trace("TcpStream::poll_write: (proxy)write {} bytes to send buffer", n);
      co_return n;
    }
    kLog.trace("TcpStream::poll_write: send buffer is full, waiting for space");
    if (!link_->notify()) co_return std::unexpected(broken_pipe("netstack iface closed"));
    co_await stream::wait_until(h.mutex, h.writer, [&] {
      return !h.to_send.full() || h.write_closed.load() || h.shutdown_requested.load() || link.ended.load();
    });
  }
}

boost::asio::awaitable<stream::IoResult<void>> TcpStream::write(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    auto op = write_some(data);
    auto n = co_await std::move(op);
    if (!n) co_return std::unexpected(n.error());
    data = data.subspan(*n);
  }
  co_return stream::IoResult<void>{};
}

boost::asio::awaitable<stream::IoResult<std::size_t>> TcpStream::write_vectored(
    std::span<const stream::ConstBytes> slices) {
  for (const auto& slice : slices) {
    if (slice.empty()) continue;
    auto op = write_some(slice);
    co_return co_await std::move(op);
  }
  co_return std::size_t{0};
}

std::size_t TcpStream::buffered_bytes() const { return handle_->received.available(); }

boost::asio::awaitable<stream::IoResult<void>> TcpStream::flush() {
  // The ring drains on the task's next pass; nothing to wait for here.
  if (!link_->notify()) co_return std::unexpected(broken_pipe("netstack iface closed"));
  co_return stream::IoResult<void>{};
}

boost::asio::awaitable<stream::IoResult<void>> TcpStream::shutdown() {
  if (link_->ended.load()) co_return std::unexpected(broken_pipe("netstack iface closed"));
  kLog.trace("TcpStream::poll_shutdown called, client side closing");
  TcpStreamHandle& h = *handle_;
  // Set before the task is woken, so the pass it starts already sends the
  // FIN once the ring has drained.
  h.shutdown_requested.store(true);
  h.wake_writer();
  if (!link_->notify()) co_return std::unexpected(broken_pipe("netstack iface closed"));
  co_return stream::IoResult<void>{};
}

}  // namespace vexo::engine::proxy::tun::ipstack
