#include "engine/stream/memory_stream.hpp"

#include <algorithm>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "engine/stream/async_queue.hpp"
#include "engine/stream/chunk_pool.hpp"

namespace vexo::engine::stream {

namespace {

// One direction. Closing it ends the writer's side: the reader drains what
// is queued, then reads the end. The reader hands emptied chunks back and
// the writer fills them again, so that a busy pipe does not allocate per
// write (the two ends run on different threads, where freeing another
// thread's allocation costs the most).
struct Pipe {
  static constexpr std::size_t kSpares = 4;

  Pipe(const boost::asio::any_io_executor& ex, std::size_t capacity) : queue(ex, capacity) {}

  Chunk filled(std::span<const std::uint8_t> data) { return spares.filled(data); }
  void give_back(Chunk chunk) { spares.release(std::move(chunk)); }
  void close() { queue.close(); }

  AsyncQueue<Chunk> queue;
  // Any size is kept: a pipe's chunks are as large as its writes.
  ChunkPool spares{kSpares, SIZE_MAX};
};

class MemoryStream final : public ProxyStream {
 public:
  MemoryStream(std::shared_ptr<Pipe> in, std::shared_ptr<Pipe> out) : in_(std::move(in)), out_(std::move(out)) {}

  ~MemoryStream() override {
    // What was already sent stays readable for the peer; its later writes fail.
    out_->close();
    in_->close();
  }

  boost::asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    if (offset_ == pending_.size() && !eof_) {
      auto chunk = co_await in_->queue.pop();
      if (!chunk) {
        eof_ = true;
      } else {
        in_->give_back(std::exchange(pending_, std::move(*chunk)));
        offset_ = 0;
      }
    }
    if (offset_ == pending_.size()) co_return std::size_t{0};
    const std::size_t n = std::min(buf.size(), pending_.size() - offset_);
    std::copy_n(pending_.begin() + static_cast<std::ptrdiff_t>(offset_), n, buf.begin());
    offset_ += n;
    co_return n;
  }

  boost::asio::awaitable<IoResult<void>> write(std::span<const std::uint8_t> data) override {
    if (shut_) co_return std::unexpected(IoError(session::IoErrorKind::BrokenPipe, "write after shutdown"));
    if (data.empty()) co_return IoResult<void>{};
    // A named local: GCC 12 may destroy a temporary argument inside co_await twice.
    Chunk chunk = out_->filled(data);
    const bool sent = co_await out_->queue.push(std::move(chunk));
    if (!sent) {
      co_return std::unexpected(IoError(session::IoErrorKind::BrokenPipe, "peer closed"));
    }
    co_return IoResult<void>{};
  }

  // The rest of the current chunk, or 1 for a chunk (or the end) queued:
  // lets a relay gather several chunks into one write.
  std::size_t buffered_bytes() const override {
    if (offset_ < pending_.size()) return pending_.size() - offset_;
    return !eof_ && in_->queue.ready() ? 1 : 0;
  }

  boost::asio::awaitable<IoResult<void>> shutdown() override {
    if (shut_) co_return IoResult<void>{};
    shut_ = true;
    out_->close();
    co_return IoResult<void>{};
  }

 private:
  std::shared_ptr<Pipe> in_;
  std::shared_ptr<Pipe> out_;
  Chunk pending_;
  std::size_t offset_ = 0;
  bool eof_ = false;
  bool shut_ = false;
};

}  // namespace

std::pair<ProxyStreamPtr, ProxyStreamPtr> make_memory_stream_pair(const boost::asio::any_io_executor& executor,
                                                                  std::size_t capacity) {
  auto a_to_b = std::make_shared<Pipe>(executor, std::max<std::size_t>(capacity, 1));
  auto b_to_a = std::make_shared<Pipe>(executor, std::max<std::size_t>(capacity, 1));
  return {std::make_unique<MemoryStream>(b_to_a, a_to_b), std::make_unique<MemoryStream>(a_to_b, b_to_a)};
}

}  // namespace vexo::engine::stream
