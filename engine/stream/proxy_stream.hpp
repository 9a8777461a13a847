#pragma once
// ProxyStream: the byte stream every transport, protocol and outbound
// speaks. Layers wrap one another: an outer layer owns the stream below it
// and talks only to that one.
//
// Contract: at most one read and one write may be pending at a time, and
// they may be pending together (from two tasks). Arguments must stay valid
// until the returned awaitable completes (await it directly).

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "engine/stream/lazy_handshake.hpp"
#include "engine/stream/outbound_chain.hpp"
#include "engine/session/io_error.hpp"

namespace vexo::engine::stream {

using session::IoError;
using session::IoResult;

// Opaque state a protocol keeps with one connection (the probe of a pooled
// HTTP/2 connection). Its readers recover the concrete type with
// std::dynamic_pointer_cast.
class StreamHandle {
 public:
  virtual ~StreamHandle() = default;
};
using StreamHandlePtr = std::shared_ptr<StreamHandle>;

using ConstBytes = std::span<const std::uint8_t>;

class TcpStream;

// Which call a relay's bytes went past when it moved them between two
// sockets itself (see ProxyStream::plain_tcp).
enum class MovedPast : std::uint8_t { Read, Write };

class ProxyStream {
 public:
  virtual ~ProxyStream() = default;

  // Reads at least one byte into a non-empty `buf`; 0 means the peer has
  // ended its sending side.
  virtual boost::asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) = 0;
  // Writes all of `data` (possibly into a buffer that flush empties).
  virtual boost::asio::awaitable<IoResult<void>> write(std::span<const std::uint8_t> data) = 0;
  // Sends whatever write left buffered. Streams without a buffer do nothing.
  virtual boost::asio::awaitable<IoResult<void>> flush();
  // Flushes, then ends this side's sending direction; reading goes on.
  virtual boost::asio::awaitable<IoResult<void>> shutdown() = 0;
  // Writes bytes from a list of slices and answers how many it took. By
  // default only the first non-empty slice, through write (an empty list,
  // or one of empty slices, writes an empty slice).
  virtual boost::asio::awaitable<IoResult<std::size_t>> write_vectored(std::span<const ConstBytes> slices);
  // Whether write_vectored takes more than one slice at a time.
  virtual bool is_write_vectored() const { return false; }
  // A hint for callers that gather several reads into one write: how many
  // bytes the next read_some hands out without waiting for the peer. Above
  // 0 only when such a read completes at once (with bytes, the end of the
  // stream or an error); 0 when nothing is known to be waiting.
  virtual std::size_t buffered_bytes() const { return 0; }

  // The TCP stream under this one when every byte passes unchanged between
  // this stream's callers and that socket (nothing framed, nothing held),
  // so that a relay between two such streams may move bytes inside the
  // kernel; nullptr otherwise. Wrappers that pass bytes unchanged answer
  // their inner stream's.
  virtual TcpStream* plain_tcp() { return nullptr; }
  // Told of `n` bytes such a relay moved past this stream's read_some or
  // write: a wrapper counts them, or refuses as that call would have (the
  // relay then ends with this error).
  virtual IoResult<void> moved_past(MovedPast way, std::size_t n);

  // The outbounds that made this stream; nullptr when none did (a client
  // stream of an inbound). Wrappers answer their inner stream's chain.
  virtual OutboundChainPtr chain() const { return nullptr; }
  // Adds `name` to the chain; nothing when the stream has none.
  void append_to_chain(std::string name) const;
  // What a protocol attached to an outbound's stream; nullptr for none.
  // Wrappers answer their inner stream's.
  virtual StreamHandlePtr shared_handle() const { return nullptr; }
  // The marker an outbound's stream carries with its chain: true unless a
  // layer cleared it. Wrappers answer their inner stream's.
  virtual bool chain_flag() const { return true; }
  // The handshake the outbound finishes with the first data after its
  // connect returned; nullptr when the connect finished it. Wrappers
  // answer their inner stream's.
  virtual LazyHandshakePtr lazy_handshake() const { return nullptr; }
};

using ProxyStreamPtr = std::unique_ptr<ProxyStream>;

// An outbound's stream with its chain: forwards every stream operation to
// the stream it owns, and keeps the chain, an optional shared handle (empty
// at creation) and the chain flag (true at creation).
class ChainedStream final : public ProxyStream {
 public:
  ChainedStream(ProxyStreamPtr inner, OutboundChainPtr chain) : inner_(std::move(inner)), chain_(std::move(chain)) {}

  boost::asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override;
  boost::asio::awaitable<IoResult<void>> write(std::span<const std::uint8_t> data) override;
  boost::asio::awaitable<IoResult<void>> flush() override;
  boost::asio::awaitable<IoResult<void>> shutdown() override;
  boost::asio::awaitable<IoResult<std::size_t>> write_vectored(std::span<const ConstBytes> slices) override;
  bool is_write_vectored() const override { return inner_->is_write_vectored(); }
  std::size_t buffered_bytes() const override { return inner_->buffered_bytes(); }
  TcpStream* plain_tcp() override { return inner_->plain_tcp(); }
  IoResult<void> moved_past(MovedPast way, std::size_t n) override { return inner_->moved_past(way, n); }
  OutboundChainPtr chain() const override { return chain_; }
  StreamHandlePtr shared_handle() const override { return handle_; }
  bool chain_flag() const override { return flag_; }
  LazyHandshakePtr lazy_handshake() const override { return inner_->lazy_handshake(); }

  void set_shared_handle(StreamHandlePtr handle) { handle_ = std::move(handle); }
  void set_chain_flag(bool flag) { flag_ = flag; }
  // The stream it wraps, for callers that need the concrete layer below.
  ProxyStream& inner() const { return *inner_; }

 private:
  ProxyStreamPtr inner_;
  OutboundChainPtr chain_;
  StreamHandlePtr handle_;
  bool flag_ = true;
};

// Adds `name` to the chain of `inner`; a stream without one is wrapped in
// a ChainedStream whose chain starts with `name`.
ProxyStreamPtr chained_stream(ProxyStreamPtr inner, std::string name);
// What an outbound's connect returns: `inner` wrapped with a new chain that
// holds only `name`, whatever chain `inner` carries (a dialer proxy's chain
// stays with the inner stream).
std::unique_ptr<ChainedStream> new_chained_stream(ProxyStreamPtr inner, std::string name);

}  // namespace vexo::engine::stream
