#pragma once
// Support shared by the engine's libFuzzer targets (header-only): the fuzz
// input read field by field, a memory stream whose far end a task plays
// from the input (the peer's bytes in pieces the input chooses, its end of
// sending after them), and a bounded run of a target's coroutines on an
// io_context of their own.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <span>
#include <vector>

#include "engine/stream/memory_stream.hpp"

namespace vexo::engine::fuzz_support {

using Bytes = std::vector<std::uint8_t>;

// A property every input must keep; its failure is a finding.
inline void check(bool ok) {
  if (!ok) std::abort();
}

// Fields from the front of the input; past its end every read answers 0
// or nothing.
class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size) : rest_(data, size) {}

  bool empty() const { return rest_.empty(); }
  std::uint8_t byte() {
    if (rest_.empty()) return 0;
    const std::uint8_t b = rest_.front();
    rest_ = rest_.subspan(1);
    return b;
  }
  std::uint16_t u16() {
    const std::uint16_t hi = byte();
    return static_cast<std::uint16_t>(hi << 8 | byte());
  }
  // Up to `n` bytes.
  Bytes take(std::size_t n) {
    const auto part = rest_.first(std::min(n, rest_.size()));
    rest_ = rest_.subspan(part.size());
    // Sized, then copied into: built from the span's range, GCC 12 at -O3
    // takes the vector a caller moves away for one freed at an offset.
    Bytes out(part.size());
    std::copy(part.begin(), part.end(), out.begin());
    return out;
  }
  // Bytes of a length given by the next byte.
  Bytes field() { return take(byte()); }
  Bytes rest() { return take(rest_.size()); }

 private:
  std::span<const std::uint8_t> rest_;
};

// What the near end of a scripted stream wrote; `ended` once the near end
// went and all of it was read.
struct Answers {
  Bytes bytes;
  bool ended = false;
};
using AnswersPtr = std::shared_ptr<Answers>;

namespace detail {

inline constexpr std::size_t kMaxPieces = 256;

// Reads what the near end sends until the near end goes; the far end lives
// as long as this task or the writer holds it.
inline boost::asio::awaitable<void> drain_peer(std::shared_ptr<stream::ProxyStream> far, AnswersPtr answers) {
  Bytes buf(4096);
  for (;;) {
    auto got = co_await far->read_some(buf);
    if (!got || *got == 0) break;
    if (answers)
      answers->bytes.insert(answers->bytes.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*got));
  }
  if (answers) answers->ended = true;
}

inline boost::asio::awaitable<void> write_peer(std::shared_ptr<stream::ProxyStream> far, Bytes script, Bytes cuts) {
  std::size_t at = 0;
  std::size_t turn = 0;
  while (at < script.size()) {
    // A cut of 0 sends the rest at once, and so does the last piece
    // allowed: tiny pieces of a large script would only cost time.
    const std::size_t cut = cuts.empty() || turn == kMaxPieces ? 0 : cuts[turn % cuts.size()];
    ++turn;
    const std::size_t n = cut == 0 ? script.size() - at : std::min(cut, script.size() - at);
    const std::span<const std::uint8_t> piece(script.data() + at, n);
    auto wrote = co_await far->write(piece);
    if (!wrote) break;  // the near end is gone
    at += n;
  }
  (void)co_await far->shutdown();
}

inline boost::asio::awaitable<void> play_after(std::shared_ptr<stream::ProxyStream> far, Bytes script, Bytes cuts,
                                               std::size_t writes_first) {
  Bytes buf(64 * 1024);
  for (std::size_t i = 0; i < writes_first; ++i) {
    auto got = co_await far->read_some(buf);
    if (!got || *got == 0) break;
  }
  const auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(executor, drain_peer(far, nullptr), boost::asio::detached);
  co_await write_peer(far, std::move(script), std::move(cuts));
}

}  // namespace detail

// The near end of a memory stream pair on `io`. A task writes `script` into
// the far end in pieces of the sizes in `cuts` (cycled; 0 or none: the rest
// at once; at most 256 pieces), then ends the far end's sending side. What the near end writes
// is collected in `answers` when given.
inline stream::ProxyStreamPtr scripted_stream(boost::asio::io_context& io, Bytes script, Bytes cuts = {},
                                              AnswersPtr answers = nullptr) {
  auto [near, far_end] = stream::make_memory_stream_pair(io.get_executor());
  std::shared_ptr<stream::ProxyStream> far(std::move(far_end));
  boost::asio::co_spawn(io, detail::drain_peer(far, std::move(answers)), boost::asio::detached);
  boost::asio::co_spawn(io, detail::write_peer(far, std::move(script), std::move(cuts)), boost::asio::detached);
  return std::move(near);
}

// As scripted_stream, for protocols whose server speaks second: the far
// end plays `script` only after it has read `writes_first` writes of the
// near end (each write of a memory stream is one read there), or the near
// end's end; what the near end writes is drained all along.
inline stream::ProxyStreamPtr scripted_reply_stream(boost::asio::io_context& io, Bytes script, Bytes cuts,
                                                    std::size_t writes_first) {
  auto [near, far_end] = stream::make_memory_stream_pair(io.get_executor());
  std::shared_ptr<stream::ProxyStream> far(std::move(far_end));
  boost::asio::co_spawn(io, detail::play_after(far, std::move(script), std::move(cuts), writes_first),
                        boost::asio::detached);
  return std::move(near);
}

// Waits until the near end that wrote `answers` is gone and all it wrote
// has been read (the caller drops the near end first).
inline boost::asio::awaitable<Bytes> all_answers(const AnswersPtr& answers) {
  auto executor = co_await boost::asio::this_coro::executor;
  // Each turn lets the draining task take one more piece.
  for (int turn = 0; !answers->ended; ++turn) {
    check(turn < 1'000'000);
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
  }
  co_return answers->bytes;
}

// Runs `task` with whatever else was spawned on `io` until it ends. A task
// that does not end waits for something nobody will send (every scripted
// peer ends its sending): a hang, and a finding. An exception out of the
// task is one too (libFuzzer reports it).
inline void run(boost::asio::io_context& io, boost::asio::awaitable<void> task,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  bool done = false;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    done = true;
    failure = e;
    io.stop();
  });
  io.run_for(limit);
  if (failure) std::rethrow_exception(failure);
  check(done);
}

}  // namespace vexo::engine::fuzz_support
