/*
 * Turns plaintext into Shadowsocks wire bytes and back, over the stream below. Reading pulls wire
 * bytes into wire_in_, the codec opens them into plain_, and plain_pos_ marks how far the caller
 * has taken them. Writing seals into wire_out_ and sends that buffer whole. On the client side a
 * read and a write can both be pending, and they settle who sends the request header through
 * request_sent_, header_in_flight_ and the shared timer wake_. On the server side accept_request
 * runs the same read path until the codec knows the destination.
 */
#include "engine/proxy/shadowsocks/ss_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>

#include "base/log/log.hpp"

namespace vexo::engine::proxy::shadowsocks {

namespace asio = boost::asio;
using session::IoErrorKind;

namespace {

constexpr log::Logger kLog("vexo_wg_core::shadowsocks");
// Waits give back their error code instead of throwing, because a cancelled timer is an ordinary
// wake-up here.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Bytes taken from the stream below per read: several full chunks, so a
// download opens many chunks per read.
constexpr std::size_t kReadBytes = 64 * 1024;

}  // namespace

IoError codec_io_error(const codec::CodecError& error) {
  const IoErrorKind kind = error.kind == codec::CodecError::Kind::InvalidData ? IoErrorKind::InvalidData
                                                                              : IoErrorKind::Other;
  return IoError(kind, error.text);
}

ShadowsocksStream::ShadowsocksStream(stream::ProxyStreamPtr inner, codec::ClientStream client,
                                     std::chrono::milliseconds server_first_delay)
    : inner_(std::move(inner)), codec_(std::move(client)), server_first_delay_(server_first_delay) {}

ShadowsocksStream::ShadowsocksStream(stream::ProxyStreamPtr inner, codec::ServerStream server)
    : inner_(std::move(inner)), codec_(std::move(server)), server_first_delay_(0) {
  // The server answers only after the request, so its header never waits.
  request_sent_ = true;
}

ShadowsocksStream::~ShadowsocksStream() = default;

IoResult<void> ShadowsocksStream::open(std::span<const std::uint8_t> wire) {
  // Start over only when the caller has taken everything; plaintext from an earlier open that is
  // still waiting must survive this call.
  if (plain_pos_ == plain_.size()) {
    plain_.clear();
    plain_pos_ = 0;
  }
  auto opened = std::visit([&](auto& codec) { return codec.open(wire, plain_); }, codec_);
  if (!opened) return std::unexpected(codec_io_error(opened.error()));
  return {};
}

IoResult<void> ShadowsocksStream::seal(std::span<const std::uint8_t> data) {
  auto sealed = std::visit([&](auto& codec) { return codec.seal(data, wire_out_); }, codec_);
  if (!sealed) return std::unexpected(codec_io_error(sealed.error()));
  return {};
}

// The count is of wire bytes, not plaintext: a read that ends inside a chunk may return 700 and
// add nothing to plain_. Callers therefore loop on their own condition and take only 0 as the end.
asio::awaitable<IoResult<std::size_t>> ShadowsocksStream::read_below() {
  if (wire_in_.size() < kReadBytes) wire_in_.resize(kReadBytes);
  auto got = co_await inner_->read_some(wire_in_);
  if (!got) co_return std::unexpected(std::move(got.error()));
  if (*got == 0) co_return std::size_t{0};
  if (auto opened = open(std::span<const std::uint8_t>(wire_in_.data(), *got)); !opened) {
    co_return std::unexpected(std::move(opened.error()));
  }
  co_return *got;
}

asio::awaitable<IoResult<void>> ShadowsocksStream::accept_request() {
  // Throws std::bad_variant_access on a client-side stream.
  const codec::ServerStream& server = std::get<codec::ServerStream>(codec_);
  while (!server.destination()) {
    auto got = co_await read_below();
    if (!got) co_return std::unexpected(std::move(got.error()));
    if (*got == 0) co_return std::unexpected(IoError(IoErrorKind::UnexpectedEof, "unexpected eof"));
  }
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<void>> ShadowsocksStream::await_request() {
  if (!wake_) wake_ = std::make_unique<asio::steady_timer>(co_await asio::this_coro::executor);
  wake_->expires_after(server_first_delay_);
  auto [ec] = co_await wake_->async_wait(kTuple);
  // Tested before ec, since a write that took over the header cancels this timer and its wake-up
  // also arrives as an error. It covers a timer that had just expired when the write came, too;
  // otherwise the header would be sealed twice.
  if (request_sent_) co_return IoResult<void>{};
  if (ec) co_return std::unexpected(IoError(IoErrorKind::Interrupted, "read cancelled"));
  kLog.debug(
      "Shadowsocks request sent without data: nothing was written within {} ms, and the server may be the "
      "one to speak first",
      server_first_delay_.count());
  if (auto sealed = seal({}); !sealed) co_return sealed;
  // Both flags are set before the write suspends, so a write arriving meanwhile neither counts
  // itself as first nor touches wire_out_ while it is being sent.
  request_sent_ = true;
  header_in_flight_ = true;
  auto wrote = co_await write_sealed();
  header_in_flight_ = false;
  // A write that waited for the header goes on.
  wake_->cancel();
  // Kept for later writes: the header is already sealed and cannot be sent again, so they must
  // fail as well.
  if (!wrote) header_error_ = wrote.error();
  co_return wrote;
}

asio::awaitable<IoResult<std::size_t>> ShadowsocksStream::read_some(std::span<std::uint8_t> buf) {
  if (!request_sent_) {
    if (auto sent = co_await await_request(); !sent) co_return std::unexpected(std::move(sent.error()));
  }
  while (plain_pos_ == plain_.size()) {
    auto got = co_await read_below();
    if (!got) co_return std::unexpected(std::move(got.error()));
    if (*got == 0) co_return std::size_t{0};
  }
  // With 1500 bytes waiting and a 1000 byte buffer, the first call gives 1000 and the next gives
  // 500 without reading below.
  const std::size_t n = std::min(buf.size(), plain_.size() - plain_pos_);
  std::memcpy(buf.data(), plain_.data() + plain_pos_, n);
  plain_pos_ += n;
  co_return n;
}

asio::awaitable<IoResult<void>> ShadowsocksStream::write_sealed() {
  if (wire_out_.empty()) co_return IoResult<void>{};
  auto wrote = co_await inner_->write(wire_out_);
  // Cleared after a failed write too, so those bytes are never sent a second time.
  wire_out_.clear();
  co_return wrote;
}

asio::awaitable<IoResult<void>> ShadowsocksStream::write(std::span<const std::uint8_t> data) {
  while (header_in_flight_) {
    // An expiry that never comes: the wait ends only by cancellation, normally the one
    // await_request makes once the header is written.
    wake_->expires_at(asio::steady_timer::time_point::max());
    auto [ec] = co_await wake_->async_wait(kTuple);
    (void)ec;
    // The header's wake-up and a cancelled write look the same in ec, so the coroutine's own
    // cancellation state tells them apart.
    auto cs = co_await asio::this_coro::cancellation_state;
    if (header_in_flight_ && cs.cancelled() != asio::cancellation_type::none) {
      co_return std::unexpected(IoError(IoErrorKind::Interrupted, "write cancelled"));
    }
  }
  if (header_error_) co_return std::unexpected(*header_error_);
  // An empty write before the header is out falls through and sends the header alone.
  if (data.empty() && request_sent_) co_return IoResult<void>{};
  if (auto sealed = seal(data); !sealed) co_return sealed;
  if (!request_sent_) {
    request_sent_ = true;
    // A read waiting to send the header alone goes on without it.
    if (wake_) wake_->cancel();
  }
  co_return co_await write_sealed();
}

asio::awaitable<IoResult<void>> ShadowsocksStream::flush() { co_return co_await inner_->flush(); }

asio::awaitable<IoResult<void>> ShadowsocksStream::shutdown() { co_return co_await inner_->shutdown(); }

}  // namespace vexo::engine::proxy::shadowsocks
