#include "engine/proxy/transport/tls_stream.hpp"

#include <openssl/err.h>

#include <algorithm>
#include <boost/asio/use_awaitable.hpp>

namespace vexo::engine::proxy::transport {

namespace asio = boost::asio;

namespace {

// Bytes taken from below per read, and the largest run of plaintext
// handed to OpenSSL at once (which bounds the records buffered per write).
// A read that fills its buffer takes the bulk size next, so a transfer
// costs fewer reads; a small read goes back to the first size.
constexpr std::size_t kReadChunk = 16 * 1024 + 512;
constexpr std::size_t kBulkReadChunk = 64 * 1024;
constexpr std::size_t kWriteChunk = 64 * 1024;
constexpr std::size_t kSpliceChunk = 4096;

}  // namespace

std::string openssl_error_text() {
  const unsigned long first = ERR_get_error();
  ERR_clear_error();
  if (first == 0) return "tls error";
  if (const char* reason = ERR_reason_error_string(first)) return reason;
  char buf[256];
  ERR_error_string_n(first, buf, sizeof buf);
  return buf;
}

TlsStream::TlsStream(const asio::any_io_executor& executor, SslPtr ssl, ProxyStreamPtr inner)
    : ssl_(std::move(ssl)), inner_(std::move(inner)), read_buffer_(kReadChunk), write_turns_(executor) {
  incoming_ = BIO_new(BIO_s_mem());
  outgoing_ = BIO_new(BIO_s_mem());
  // An empty incoming BIO means "wait for more", not the end.
  BIO_set_mem_eof_return(incoming_, -1);
  SSL_set_bio(ssl_.get(), incoming_, outgoing_);
}

TlsStream::~TlsStream() = default;

asio::awaitable<IoResult<void>> TlsStream::send_pending() {
  if (BIO_ctrl_pending(outgoing_) == 0) co_return IoResult<void>{};
  co_await write_turns_.acquire();
  WriteTurns::Held turn(write_turns_);
  std::vector<std::uint8_t> out;
  while (const std::size_t pending = BIO_ctrl_pending(outgoing_)) {
    out.resize(pending);
    const int got = BIO_read(outgoing_, out.data(), static_cast<int>(pending));
    if (got <= 0) break;
    std::span<const std::uint8_t> chunk(out.data(), static_cast<std::size_t>(got));
    auto sent = co_await inner_->write(chunk);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
  }
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<bool>> TlsStream::fill_incoming() {
  // A read that joined records may have met the end already.
  if (inner_ended_) co_return false;
  std::span<std::uint8_t> room(read_buffer_);
  auto got = co_await inner_->read_some(room);
  if (!got) co_return std::unexpected(std::move(got.error()));
  inner_ended_ = *got == 0;
  if (*got == 0) co_return false;
  // Written out below before the buffer changes size.
  const bool grow = *got == read_buffer_.size() && read_buffer_.size() < kBulkReadChunk;
  const bool shrink = *got < kReadChunk / 4 && read_buffer_.size() > kReadChunk;
  BIO_write(incoming_, read_buffer_.data(), static_cast<int>(*got));
  if (grow) read_buffer_.resize(kBulkReadChunk);
  if (shrink) {
    read_buffer_.resize(kReadChunk);
    read_buffer_.shrink_to_fit();
  }
  co_return true;
}

asio::awaitable<IoResult<void>> TlsStream::handshake(const std::string* verify_failure) {
  SSL_set_connect_state(ssl_.get());
  auto run = run_handshake(verify_failure, "tls handshake eof: the server closed the connection");
  co_return co_await std::move(run);
}

asio::awaitable<IoResult<void>> TlsStream::accept() {
  SSL_set_accept_state(ssl_.get());
  auto run = run_handshake(nullptr, "tls handshake eof: the client closed the connection");
  co_return co_await std::move(run);
}

asio::awaitable<IoResult<void>> TlsStream::run_handshake(const std::string* verify_failure, const char* eof_text) {
  for (;;) {
    ERR_clear_error();
    const int rc = SSL_do_handshake(ssl_.get());
    const int err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), rc);
    std::string failure;
    if (err != SSL_ERROR_NONE && err != SSL_ERROR_WANT_READ) {
      failure = verify_failure && !verify_failure->empty() ? *verify_failure : openssl_error_text();
      if (failure == "certificate verify failed") {
        const long result = SSL_get_verify_result(ssl_.get());
        if (result != X509_V_OK) failure += std::string(": ") + X509_verify_cert_error_string(result);
      }
    }
    // The hello, the Finished message, or the alert of a failure.
    auto sent = co_await send_pending();
    if (!failure.empty()) co_return std::unexpected(IoError::other(std::move(failure)));
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    if (err == SSL_ERROR_NONE) co_return IoResult<void>{};
    auto filled = co_await fill_incoming();
    if (!filled) co_return std::unexpected(std::move(filled.error()));
    if (!*filled) {
      co_return std::unexpected(IoError(session::IoErrorKind::UnexpectedEof, eof_text));
    }
  }
}

asio::awaitable<IoResult<std::size_t>> TlsStream::read_some(std::span<std::uint8_t> buf) {
  if (buf.empty()) co_return std::size_t{0};
  if (read_failure_) co_return std::unexpected(*read_failure_);
  for (;;) {
    ERR_clear_error();
    std::size_t got = 0;
    const int ok = SSL_read_ex(ssl_.get(), buf.data(), buf.size(), &got);
    const int err = ok == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), ok);
    std::string failure;
    if (err == SSL_ERROR_SSL || err == SSL_ERROR_SYSCALL) failure = openssl_error_text();
    if (err == SSL_ERROR_NONE && !one_record_per_read_) {
      got += read_received_records(buf.subspan(got));
      // Records that arrived meanwhile join them, while the stream below
      // hands them out without waiting.
      while (got < buf.size() && !read_failure_ && inner_->buffered_bytes() > 0) {
        auto filled = co_await fill_incoming();
        if (!filled) read_failure_ = std::move(filled.error());
        if (!filled || !*filled) break;
        got += read_received_records(buf.subspan(got));
      }
    }
    // Only alerts go out here; they matter less than the data read.
    if (BIO_ctrl_pending(outgoing_) > 0) {
      auto sent = co_await send_pending();
      (void)sent;
    }
    if (err == SSL_ERROR_NONE) co_return got;
    if (err == SSL_ERROR_ZERO_RETURN) co_return std::size_t{0};
    if (!failure.empty()) co_return std::unexpected(IoError::other(std::move(failure)));
    if (err != SSL_ERROR_WANT_READ) co_return std::unexpected(IoError::other("tls read failed"));
    auto filled = co_await fill_incoming();
    if (!filled) co_return std::unexpected(std::move(filled.error()));
    // The peer closed below without close_notify: the end all the same.
    if (!*filled) co_return std::size_t{0};
  }
}

std::size_t TlsStream::read_received_records(std::span<std::uint8_t> buf) {
  // A peer sending small records would otherwise cost the caller one
  // write per record. Only bytes already received are opened; the first
  // record still incomplete stops the run.
  std::size_t total = 0;
  // The queue is clear: the read before this one succeeded.
  while (!buf.empty() && (SSL_has_pending(ssl_.get()) == 1 || BIO_ctrl_pending(incoming_) > 0)) {
    std::size_t got = 0;
    const int ok = SSL_read_ex(ssl_.get(), buf.data(), buf.size(), &got);
    if (ok == 1) {
      total += got;
      buf = buf.subspan(got);
      continue;
    }
    // The end and the wait for more show again on the next read; a broken
    // record is reported there, after the bytes before it.
    const int err = SSL_get_error(ssl_.get(), ok);
    if (err == SSL_ERROR_SSL || err == SSL_ERROR_SYSCALL) read_failure_ = IoError::other(openssl_error_text());
    ERR_clear_error();
    break;
  }
  return total;
}

std::size_t TlsStream::buffered_bytes() const {
  if (read_failure_) return 1;
  const int pending = SSL_pending(ssl_.get());
  return pending > 0 ? static_cast<std::size_t>(pending) : 0;
}

asio::awaitable<IoResult<void>> TlsStream::write(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    const std::size_t take = std::min(data.size(), kWriteChunk);
    ERR_clear_error();
    std::size_t written = 0;
    if (SSL_write_ex(ssl_.get(), data.data(), take, &written) != 1) {
      co_return std::unexpected(IoError::other(openssl_error_text()));
    }
    auto sent = co_await send_pending();
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    data = data.subspan(written);
  }
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<void>> TlsStream::flush() {
  auto sent = co_await send_pending();
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return co_await inner_->flush();
}

asio::awaitable<IoResult<void>> TlsStream::shutdown() {
  if (!shut_down_) {
    shut_down_ = true;
    ERR_clear_error();
    // Queues close_notify; the peer's own close_notify is read later, if at all.
    SSL_shutdown(ssl_.get());
    ERR_clear_error();
    auto sent = co_await send_pending();
    if (!sent) co_return std::unexpected(std::move(sent.error()));
  }
  co_return co_await inner_->shutdown();
}

std::vector<std::uint8_t> TlsStream::take_buffered() {
  std::vector<std::uint8_t> out;
  // Only what the current record still holds: asking for more would make
  // OpenSSL decrypt the bytes that follow, which are not records any more.
  while (const int pending = SSL_pending(ssl_.get())) {
    const std::size_t want = std::min<std::size_t>(static_cast<std::size_t>(pending), kSpliceChunk);
    const std::size_t at = out.size();
    out.resize(at + want);
    std::size_t got = 0;
    ERR_clear_error();
    if (SSL_read_ex(ssl_.get(), out.data() + at, want, &got) != 1 || got == 0) {
      out.resize(at);
      ERR_clear_error();
      break;
    }
    out.resize(at + got);
  }
  while (const std::size_t raw = BIO_ctrl_pending(incoming_)) {
    const std::size_t at = out.size();
    out.resize(at + raw);
    const int got = BIO_read(incoming_, out.data() + at, static_cast<int>(raw));
    out.resize(at + static_cast<std::size_t>(std::max(got, 0)));
    if (got <= 0) break;
  }
  return out;
}

asio::awaitable<IoResult<std::size_t>> TlsStream::raw_read(std::span<std::uint8_t> buf) {
  co_return co_await inner_->read_some(buf);
}

asio::awaitable<IoResult<void>> TlsStream::raw_write(std::span<const std::uint8_t> data) {
  co_await write_turns_.acquire();
  WriteTurns::Held turn(write_turns_);
  co_return co_await inner_->write(data);
}

asio::awaitable<IoResult<void>> TlsStream::raw_flush() { co_return co_await inner_->flush(); }

asio::awaitable<IoResult<void>> TlsStream::raw_shutdown() { co_return co_await inner_->shutdown(); }

}  // namespace vexo::engine::proxy::transport
