#include "engine/proxy/tun/packet_io.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace vexo::engine::proxy::tun {
namespace {

namespace asio = boost::asio;

// A buffer below the smallest IPv4 MTU would cut packets short.
constexpr std::size_t kMinBuffer = 576;

// The descriptor registered once with the reactor (Asio refuses a second
// registration of the same descriptor), shared by reader and writer. It is
// released, not closed, at the end: the caller owns it.
struct Device {
  Device(const asio::any_io_executor& ex, int fd) : stream(ex) {
    boost::system::error_code ec;
    stream.assign(fd, ec);
    // Synchronous reads and writes answer would_block instead of waiting.
    if (!ec) stream.non_blocking(true, ec);
    if (ec) failure = session::IoError::from_error_code(ec);
  }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  ~Device() {
    if (stream.is_open()) stream.release();
  }
  asio::posix::stream_descriptor stream;
  std::optional<session::IoError> failure;
};

// The device has gone: end of file (a socket pair standing in for it), a
// closed descriptor, or a TUN whose interface was deleted.
bool device_ended(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::bad_descriptor ||
         ec == boost::system::error_code(EBADFD, boost::system::system_category());
}

// Packets taken or written one after the other without waiting, before the
// other tasks of the executor get a turn.
constexpr std::size_t kBatch = 64;

bool would_block(const boost::system::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// The descriptor is read and written synchronously while it has packets or
// room, and waited for only when it has none: an asynchronous read or
// write per packet would cost a trip through the scheduler (and often a
// wake-up of another thread) for each of them.
class FdReader final : public PacketReader {
 public:
  FdReader(std::shared_ptr<Device> device, std::size_t mtu)
      : device_(std::move(device)), buffer_(std::max(mtu, kMinBuffer)) {
    ready_.reserve(kBatch);
  }

  asio::awaitable<session::IoResult<std::optional<Packet>>> read() override {
    if (device_->failure) co_return std::unexpected(*device_->failure);
    for (;;) {
      if (next_ < ready_.size()) co_return std::optional<Packet>(std::move(ready_[next_++]));
      // What ended the last burst comes after its packets.
      if (end_) {
        auto end = std::exchange(end_, std::nullopt);
        co_return std::move(*end);
      }
      if (ready_.size() == kBatch) {
        // A full batch: the other tasks' turn. The descriptor may still
        // hold packets, so this is no wait for readiness (that would miss
        // them).
        const auto executor = co_await asio::this_coro::executor;
        auto yield = asio::post(executor, asio::use_awaitable);
        co_await std::move(yield);
      } else if (drained_) {
        // The next packet's arrival wakes the wait.
        auto op = device_->stream.async_wait(asio::posix::descriptor_base::wait_read,
                                             asio::as_tuple(asio::use_awaitable));
        auto [waited] = co_await std::move(op);
        if (waited) co_return ended_or_failed(waited);
      }
      fill();
    }
  }

 private:
  using Result = session::IoResult<std::optional<Packet>>;

  static Result ended_or_failed(const boost::system::error_code& ec) {
    if (device_ended(ec)) return std::optional<Packet>{};
    return std::unexpected(session::IoError::from_error_code(ec));
  }

  // Takes what the descriptor holds, up to a batch, without waiting: the
  // run loop then hands the whole burst to the stack at once, and the
  // stack's side wakes once for it instead of once per packet.
  void fill() {
    ready_.clear();
    next_ = 0;
    drained_ = false;
    while (ready_.size() < kBatch) {
      boost::system::error_code ec;
      // One read gives one whole packet.
      const std::size_t n = device_->stream.read_some(asio::buffer(buffer_), ec);
      if (would_block(ec)) {
        drained_ = true;
        return;
      }
      if (ec) {
        end_ = ended_or_failed(ec);
        return;
      }
      ready_.emplace_back(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n));
    }
  }

  std::shared_ptr<Device> device_;
  std::vector<std::uint8_t> buffer_;
  std::vector<Packet> ready_;
  std::size_t next_ = 0;
  bool drained_ = false;
  std::optional<Result> end_;
};

class FdWriter final : public PacketWriter {
 public:
  explicit FdWriter(std::shared_ptr<Device> device) : device_(std::move(device)) {}

  asio::awaitable<session::IoResult<void>> write(Packet packet) override {
    if (device_->failure) co_return std::unexpected(*device_->failure);
    if (packet.empty()) co_return session::IoResult<void>{};
    auto& stream = device_->stream;
    if (written_ >= kBatch) {
      written_ = 0;
      const auto executor = co_await asio::this_coro::executor;
      auto yield = asio::post(executor, asio::use_awaitable);
      co_await std::move(yield);
    }
    for (;;) {
      boost::system::error_code ec;
      const std::size_t n = stream.write_some(asio::buffer(packet), ec);
      if (would_block(ec)) {
        written_ = 0;
        auto op = stream.async_wait(asio::posix::descriptor_base::wait_write, asio::as_tuple(asio::use_awaitable));
        auto [waited] = co_await std::move(op);
        if (waited) co_return std::unexpected(session::IoError::from_error_code(waited));
        continue;
      }
      if (ec) co_return std::unexpected(session::IoError::from_error_code(ec));
      ++written_;
      // A TUN takes a packet whole or not at all.
      if (n != packet.size()) co_return std::unexpected(session::IoError::other("tun device took part of a packet"));
      co_return session::IoResult<void>{};
    }
  }

 private:
  std::shared_ptr<Device> device_;
  std::size_t written_ = 0;
};

}  // namespace

FdPacketIo make_fd_packet_io(const asio::any_io_executor& ex, int fd, std::size_t mtu) {
  auto device = std::make_shared<Device>(ex, fd);
  return FdPacketIo{std::make_unique<FdReader>(device, mtu), std::make_unique<FdWriter>(device)};
}

}  // namespace vexo::engine::proxy::tun
