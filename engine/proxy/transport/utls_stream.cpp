#include "engine/proxy/transport/utls_stream.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <openssl/rand.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <cstring>

namespace vexo::engine::proxy::transport {

namespace asio = boost::asio;
using session::IoErrorKind;

namespace {

// Bytes taken from below per read.
constexpr std::size_t kReadChunk = 16 * 1024 + 512;
// Plaintext sealed per step of a write, which bounds the records queued.
constexpr std::size_t kWriteChunk = 64 * 1024;
constexpr std::size_t kRecordHeader = 5;

IoError tls_error(const tls13::TlsError& e) { return IoError::other(e.text); }

}  // namespace

Tls13Stream::Tls13Stream(const asio::any_io_executor& executor, std::unique_ptr<tls13::Tls13Connection> connection,
                         ProxyStreamPtr inner)
    : connection_(std::move(connection)), inner_(std::move(inner)), read_buffer_(kReadChunk), write_turns_(executor) {}

Tls13Stream::~Tls13Stream() = default;

asio::awaitable<IoResult<void>> Tls13Stream::send_output() {
  co_await write_turns_.acquire();
  WriteTurns::Held turn(write_turns_);
  // Taken under the turn, so records leave in the order they were sealed.
  for (;;) {
    out_.clear();
    connection_->take_output(out_);
    if (out_.empty()) co_return IoResult<void>{};
    auto wrote = co_await inner_->write(out_);
    if (!wrote) co_return std::unexpected(std::move(wrote.error()));
  }
}

std::optional<std::size_t> Tls13Stream::front_record_size() const {
  if (raw_.size() - raw_at_ < kRecordHeader) return std::nullopt;
  const std::size_t length = static_cast<std::size_t>(raw_[raw_at_ + 3]) << 8 | raw_[raw_at_ + 4];
  return kRecordHeader + length;
}

IoResult<bool> Tls13Stream::feed_received_record() {
  const auto size = front_record_size();
  if (!size || raw_.size() - raw_at_ < *size) return false;
  auto fed = connection_->feed(std::span<const std::uint8_t>(raw_).subspan(raw_at_, *size));
  raw_at_ += *size;
  if (raw_at_ == raw_.size()) {
    raw_.clear();
    raw_at_ = 0;
  }
  if (!fed) return std::unexpected(tls_error(fed.error()));
  return true;
}

asio::awaitable<IoResult<bool>> Tls13Stream::read_below() {
  // A read that joined records may have met the end already.
  if (inner_ended_) co_return false;
  auto got = co_await inner_->read_some(read_buffer_);
  if (!got) co_return std::unexpected(std::move(got.error()));
  inner_ended_ = *got == 0;
  if (*got == 0) co_return false;
  // What was fed goes first (at most a partial record is moved), so that
  // `raw_` holds one read and a record, not the whole transfer.
  raw_.erase(raw_.begin(), raw_.begin() + static_cast<std::ptrdiff_t>(raw_at_));
  raw_at_ = 0;
  raw_.insert(raw_.end(), read_buffer_.begin(), read_buffer_.begin() + static_cast<std::ptrdiff_t>(*got));
  co_return true;
}

asio::awaitable<IoResult<bool>> Tls13Stream::feed_record() {
  for (;;) {
    auto fed = feed_received_record();
    if (!fed || *fed) co_return fed;
    auto got = co_await read_below();
    if (!got || !*got) co_return got;
  }
}

std::size_t Tls13Stream::read_received_records(std::span<std::uint8_t> buf, bool& fed_any) {
  // A peer sending small records would otherwise cost the caller one
  // write per record. Only whole records already received are opened.
  std::size_t total = 0;
  while (!buf.empty() && !failure_ && !connection_->peer_closed()) {
    auto fed = feed_received_record();
    if (!fed) {
      // Reported by the next read, after the bytes before it.
      failure_ = std::move(fed.error());
      fed_any = true;
      break;
    }
    if (!*fed) break;
    fed_any = true;
    const std::size_t n = connection_->read_plaintext(buf);
    total += n;
    buf = buf.subspan(n);
  }
  return total;
}

asio::awaitable<IoResult<void>> Tls13Stream::handshake() {
  for (;;) {
    auto sent = co_await send_output();
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    if (connection_->handshake_done()) co_return IoResult<void>{};
    auto fed = co_await feed_record();
    if (!fed) {
      // The alert of a failure goes out before the error is reported.
      auto alert = co_await send_output();
      (void)alert;
      co_return std::unexpected(std::move(fed.error()));
    }
    if (!*fed) {
      co_return std::unexpected(
          IoError(IoErrorKind::UnexpectedEof, "tls handshake eof: the server closed the connection"));
    }
  }
}

asio::awaitable<IoResult<std::size_t>> Tls13Stream::read_some(std::span<std::uint8_t> buf) {
  if (buf.empty()) co_return std::size_t{0};
  for (;;) {
    if (connection_->plaintext_available() > 0) {
      std::size_t got = connection_->read_plaintext(buf);
      if (one_record_per_read_) co_return got;
      bool fed = false;
      got += read_received_records(buf.subspan(got), fed);
      // Records that arrived meanwhile join them, while the stream below
      // hands them out without waiting.
      while (got < buf.size() && !failure_ && inner_->buffered_bytes() > 0) {
        auto more = co_await read_below();
        if (!more) failure_ = std::move(more.error());
        if (!more || !*more) break;
        got += read_received_records(buf.subspan(got), fed);
      }
      // A KeyUpdate's answer or an alert among them (see below).
      if (fed && !write_turns_.busy()) {
        auto sent = co_await send_output();
        (void)sent;
      }
      co_return got;
    }
    if (connection_->peer_closed()) co_return std::size_t{0};
    if (failure_) co_return std::unexpected(*failure_);
    auto fed = co_await feed_record();
    // Post-handshake answers (a KeyUpdate) and alerts. A write under way
    // takes them along when its records are out; waiting for it here could
    // wait forever, since the peer may not read until we do.
    if (!write_turns_.busy()) {
      auto sent = co_await send_output();
      (void)sent;
    }
    if (!fed) {
      failure_ = fed.error();
      co_return std::unexpected(std::move(fed.error()));
    }
    // The peer closed below without close_notify: the end all the same.
    if (!*fed) co_return std::size_t{0};
  }
}

asio::awaitable<IoResult<void>> Tls13Stream::write(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    const std::size_t take = std::min(data.size(), kWriteChunk);
    auto sealed = connection_->write_plaintext(data.first(take));
    if (!sealed) co_return std::unexpected(tls_error(sealed.error()));
    auto sent = co_await send_output();
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    data = data.subspan(take);
  }
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<void>> Tls13Stream::flush() {
  auto sent = co_await send_output();
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return co_await inner_->flush();
}

asio::awaitable<IoResult<void>> Tls13Stream::shutdown() {
  if (!shut_down_) {
    shut_down_ = true;
    connection_->close();
    auto sent = co_await send_output();
    if (!sent) co_return std::unexpected(std::move(sent.error()));
  }
  co_return co_await inner_->shutdown();
}

std::vector<std::uint8_t> Tls13Stream::take_buffered() {
  std::vector<std::uint8_t> out(connection_->plaintext_available());
  out.resize(connection_->read_plaintext(out));
  // Records are fed whole, so the connection holds no raw bytes of its own;
  // what it might hold comes first, then ours.
  const auto held = connection_->take_unprocessed();
  out.insert(out.end(), held.begin(), held.end());
  out.insert(out.end(), raw_.begin() + static_cast<std::ptrdiff_t>(raw_at_), raw_.end());
  raw_.clear();
  raw_at_ = 0;
  return out;
}

asio::awaitable<IoResult<std::size_t>> Tls13Stream::raw_read(std::span<std::uint8_t> buf) {
  co_return co_await inner_->read_some(buf);
}

asio::awaitable<IoResult<void>> Tls13Stream::raw_write(std::span<const std::uint8_t> data) {
  co_await write_turns_.acquire();
  WriteTurns::Held turn(write_turns_);
  co_return co_await inner_->write(data);
}

asio::awaitable<IoResult<void>> Tls13Stream::raw_flush() { co_return co_await inner_->flush(); }

asio::awaitable<IoResult<void>> Tls13Stream::raw_shutdown() { co_return co_await inner_->shutdown(); }

asio::awaitable<IoResult<std::unique_ptr<Tls13Stream>>> tls13_connect(tls13::ClientConfig config,
                                                                      ProxyStreamPtr inner) {
  auto connection = tls13::Tls13Connection::create(std::move(config));
  if (!connection) co_return std::unexpected(tls_error(connection.error()));
  auto executor = co_await asio::this_coro::executor;
  auto stream = std::make_unique<Tls13Stream>(executor, std::move(*connection), std::move(inner));
  auto shaken = co_await stream->handshake();
  if (!shaken) co_return std::unexpected(std::move(shaken.error()));
  co_return stream;
}

tls13::hello::GreaseSeed fresh_grease_seed() {
  tls13::hello::GreaseSeed seed{};
  // RAND_bytes fails only without an entropy source; a fixed seed still
  // makes a valid hello.
  if (RAND_bytes(seed.data(), static_cast<int>(seed.size())) != 1) seed.fill(0);
  return seed;
}

}  // namespace vexo::engine::proxy::transport
