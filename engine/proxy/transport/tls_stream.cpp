#include "engine/proxy/transport/tls_stream.hpp"

#include <openssl/err.h>

#include <algorithm>
#include <cstring>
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

// The two BIOs OpenSSL reads records from and writes them to are views of
// the stream's TlsWire rather than memory BIOs: the bytes read from below
// reach OpenSSL without a copy into a BIO, and records go out without a
// copy out of one. An empty input asks OpenSSL to retry (wait for more),
// as a memory BIO set to return -1 at its end would.
TlsWire& wire_of(BIO* bio) { return *static_cast<TlsWire*>(BIO_get_data(bio)); }

int wire_read(BIO* bio, char* out, std::size_t size, std::size_t* got) {
  TlsWire& wire = wire_of(bio);
  BIO_clear_retry_flags(bio);
  const std::size_t n = std::min(size, wire.in_end - wire.in_begin);
  *got = n;
  if (n == 0) {
    BIO_set_retry_read(bio);
    return 0;
  }
  std::memcpy(out, wire.in.data() + wire.in_begin, n);
  // The ends move back to the front only in fill_incoming, the one place
  // that writes behind in_end.
  wire.in_begin += n;
  return 1;
}

int wire_write(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
  TlsWire& wire = wire_of(bio);
  BIO_clear_retry_flags(bio);
  wire.out.insert(wire.out.end(), data, data + size);
  *written = size;
  return 1;
}

long wire_ctrl(BIO* bio, int cmd, long, void*) {
  TlsWire& wire = wire_of(bio);
  switch (cmd) {
    case BIO_CTRL_PENDING:
      return static_cast<long>(wire.in_end - wire.in_begin);
    case BIO_CTRL_WPENDING:
      return static_cast<long>(wire.out.size());
    case BIO_CTRL_FLUSH:
      return 1;
    default:
      return 0;
  }
}

int wire_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

int wire_destroy(BIO*) { return 1; }

// One method per end, so that BIO_ctrl_pending answers that end's bytes.
BIO_METHOD* make_wire_method(const char* name, bool input) {
  BIO_METHOD* method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, name);
  if (method == nullptr) return nullptr;
  if (input) {
    BIO_meth_set_read_ex(method, &wire_read);
  } else {
    BIO_meth_set_write_ex(method, &wire_write);
  }
  BIO_meth_set_ctrl(method, &wire_ctrl);
  BIO_meth_set_create(method, &wire_create);
  BIO_meth_set_destroy(method, &wire_destroy);
  return method;
}

BIO* new_wire_bio(TlsWire& wire, bool input) {
  static BIO_METHOD* const in_method = make_wire_method("vexo tls input", true);
  static BIO_METHOD* const out_method = make_wire_method("vexo tls output", false);
  BIO_METHOD* method = input ? in_method : out_method;
  BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
  if (bio != nullptr) BIO_set_data(bio, &wire);
  return bio;
}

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
    : ssl_(std::move(ssl)), inner_(std::move(inner)), read_size_(kReadChunk), write_turns_(executor) {
  incoming_ = new_wire_bio(wire_, true);
  outgoing_ = new_wire_bio(wire_, false);
  // Without its BIOs the connection fails at its first step (the
  // handshake reports OpenSSL's error).
  if (incoming_ != nullptr && outgoing_ != nullptr) {
    SSL_set_bio(ssl_.get(), incoming_, outgoing_);
  } else {
    BIO_free(incoming_);
    BIO_free(outgoing_);
    incoming_ = outgoing_ = nullptr;
  }
}

TlsStream::~TlsStream() = default;

asio::awaitable<IoResult<void>> TlsStream::send_pending() {
  if (wire_.out.empty()) co_return IoResult<void>{};
  co_await write_turns_.acquire();
  WriteTurns::Held turn(write_turns_);
  // The records go out from a buffer of their own: OpenSSL may add to the
  // pending one (a reader's alert) while this write waits.
  while (!wire_.out.empty()) {
    std::swap(wire_.out, sending_);
    wire_.out.clear();
    const std::size_t round = sending_.size();
    auto sent = co_await inner_->write(sending_);
    sending_.clear();
    // After a burst a small write gives the large blocks back, so that an
    // idle connection holds little.
    if (round < kReadChunk && sending_.capacity() > kWriteChunk / 4) sending_ = {};
    if (round < kReadChunk && wire_.out.empty() && wire_.out.capacity() > kWriteChunk / 4) wire_.out = {};
    if (!sent) co_return std::unexpected(std::move(sent.error()));
  }
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<bool>> TlsStream::fill_incoming() {
  // A read that joined records may have met the end already.
  if (inner_ended_) co_return false;
  // The bytes go straight into the input OpenSSL reads; what is left of a
  // record not yet complete moves to the front when the room after it is
  // too small for a read.
  auto& in = wire_.in;
  const std::size_t held = wire_.in_end - wire_.in_begin;
  if (held == 0) wire_.in_begin = wire_.in_end = 0;
  if (in.size() - wire_.in_end < read_size_ && wire_.in_begin > 0) {
    std::memmove(in.data(), in.data() + wire_.in_begin, held);
    wire_.in_begin = 0;
    wire_.in_end = held;
  }
  if (in.size() - wire_.in_end < read_size_) in.resize(wire_.in_end + read_size_);
  std::span<std::uint8_t> room(in.data() + wire_.in_end, read_size_);
  auto got = co_await inner_->read_some(room);
  if (!got) co_return std::unexpected(std::move(got.error()));
  inner_ended_ = *got == 0;
  if (*got == 0) co_return false;
  wire_.in_end += *got;
  // A read that fills its room takes the bulk size next; a small one goes
  // back to the first size and, once the input is nearly empty, gives the
  // large block back.
  if (*got == read_size_) {
    read_size_ = kBulkReadChunk;
  } else if (*got < kReadChunk / 4 && read_size_ > kReadChunk) {
    read_size_ = kReadChunk;
    const std::size_t now_held = wire_.in_end - wire_.in_begin;
    if (now_held <= kReadChunk) {
      std::memmove(in.data(), in.data() + wire_.in_begin, now_held);
      wire_.in_begin = 0;
      wire_.in_end = now_held;
      in.resize(kReadChunk);
      in.shrink_to_fit();
    }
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
