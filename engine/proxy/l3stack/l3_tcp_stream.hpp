#pragma once
// The byte-stream face of a TCP connection opened through the packet-tunnel
// stack, and the channel ends its device loop holds for that connection.
// The stream and the device loop may run on different strands: they share
// only the two queues, the chunk pool and the atomic end mark.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "engine/stream/chunk_pool.hpp"
#include "engine/stream/async_queue.hpp"
#include "engine/stream/proxy_stream.hpp"

namespace vexo::engine::proxy::l3stack {

using stream::Chunk;
using stream::ChunkPool;
using stream::ChunkPoolPtr;

inline constexpr std::size_t kL3TcpQueueCapacity = 1024;

// What the device loop takes from a connection's send queue.
struct L3SendItem {
  enum class Kind : std::uint8_t {
    Data,       // bytes to send; the chunk goes back to the pool once sent
    EndOfData,  // everything before it was queued: send FIN once it went out
    Abort,      // the connection is abandoned: reset it
  };
  Kind kind = Kind::Data;
  Chunk data;
};

// State both ends share. The send queue carries only data; how the stream
// ended is the end mark, which the device end turns into the last item once
// the queue is drained. So the marker always comes after the queued data and
// never needs a free slot (a dropped stream cannot wait for one).
struct L3TcpShared {
  L3TcpShared(const boost::asio::any_io_executor& ex, ChunkPoolPtr chunk_pool, std::size_t capacity)
      : received(ex, capacity), send(ex, capacity), pool(std::move(chunk_pool)) {}

  stream::AsyncQueue<Chunk> received;  // device loop -> stream
  stream::AsyncQueue<Chunk> send;      // stream -> device loop
  ChunkPoolPtr pool;
  // Set by the stream before it closes `send`: EndOfData or Abort.
  std::atomic<L3SendItem::Kind> end{L3SendItem::Kind::EndOfData};
};

// The device loop's ends of one connection. Dropping it ends the stream's
// reading (after what was delivered) and fails its further writes.
class L3TcpDeviceEnd {
 public:
  explicit L3TcpDeviceEnd(std::shared_ptr<L3TcpShared> shared) : shared_(std::move(shared)) {}
  L3TcpDeviceEnd(L3TcpDeviceEnd&&) = default;
  L3TcpDeviceEnd& operator=(L3TcpDeviceEnd&&) = default;
  ~L3TcpDeviceEnd();

  // Hands received bytes to the stream, waiting while it has a full queue;
  // false once the stream is gone.
  boost::asio::awaitable<bool> deliver(std::span<const std::uint8_t> bytes);
  // deliver without waiting, for a loop that must not stall on one reader.
  enum class Delivery : std::uint8_t { Taken, Full, Gone };
  Delivery try_deliver(std::span<const std::uint8_t> bytes);
  // Completes once the stream's queue has room for one more chunk (true),
  // or the stream is gone (false). Safe to outlive this object.
  boost::asio::awaitable<bool> wait_for_room() const;
  // The stream was dropped: nobody reads what is delivered from now on.
  // Meaningful only before end_delivery().
  bool stream_gone() const { return !shared_->received.is_open(); }
  // No more received bytes (the peer's FIN, or the connection is gone).
  void end_delivery();
  // The next item to send: data in order, then one EndOfData or Abort; none
  // after that.
  boost::asio::awaitable<std::optional<L3SendItem>> next_send();
  // A sent chunk, back for reuse.
  void release(Chunk chunk);
  // The device loop stops sending for this connection: the stream's writes fail.
  void stop_sending();

 private:
  std::shared_ptr<L3TcpShared> shared_;
  bool end_taken_ = false;
};

class L3TcpStream final : public stream::ProxyStream {
 public:
  explicit L3TcpStream(std::shared_ptr<L3TcpShared> shared) : shared_(std::move(shared)) {}
  ~L3TcpStream() override;

  boost::asio::awaitable<stream::IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override;
  boost::asio::awaitable<stream::IoResult<void>> write(std::span<const std::uint8_t> data) override;
  boost::asio::awaitable<stream::IoResult<void>> shutdown() override;
  std::size_t buffered_bytes() const override;

 private:
  // Marks how the sending side ended and closes it; the first call wins.
  void end_sending(L3SendItem::Kind kind);

  std::shared_ptr<L3TcpShared> shared_;
  Chunk leftover_;
  std::size_t leftover_pos_ = 0;
  bool eof_ = false;
  bool sending_ended_ = false;
};

// A connection's two ends; `capacity` is the size of each queue.
std::pair<std::unique_ptr<L3TcpStream>, L3TcpDeviceEnd> make_l3_tcp_channels(
    const boost::asio::any_io_executor& ex, ChunkPoolPtr pool, std::size_t capacity = kL3TcpQueueCapacity);

}  // namespace vexo::engine::proxy::l3stack
