#pragma once
// TlsStream: an OpenSSL client (or server) connection driven over memory BIOs on top of
// the ProxyStream it owns. Records OpenSSL produces are written to the
// stream below at once, so write leaves nothing buffered; shutdown sends
// close_notify, then shuts the stream below down.
//
// Like every ProxyStream: one read and one write may be pending together.
// A stream's tasks run on its connection's strand, so OpenSSL is only ever
// entered by one task at a time; writes to the stream below (the writer's records,
// the reader's rare alerts) take turns through a small lock.

#include <openssl/ssl.h>

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/proxy/transport/splice_tls.hpp"
#include "engine/proxy/transport/write_turn.hpp"
#include "engine/stream/proxy_stream.hpp"

namespace vexo::engine::proxy::transport {

using stream::ProxyStreamPtr;
using session::IoError;
using session::IoResult;

struct SslDeleter {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslPtr = std::unique_ptr<SSL, SslDeleter>;

// The text of OpenSSL's error queue for a failed call (the queue is
// cleared): the reason of its first entry, "tls error" when it is empty.
std::string openssl_error_text();

// The bytes between OpenSSL and the stream below: `in` holds what was read
// from below, [in_begin, in_end) not yet taken by OpenSSL; `out` the
// records OpenSSL wrote and nobody sent yet.
struct TlsWire {
  std::vector<std::uint8_t> in;
  std::size_t in_begin = 0;
  std::size_t in_end = 0;
  std::vector<std::uint8_t> out;
};

class TlsStream final : public SpliceableTls {
 public:
  // `ssl` is a client connection with no BIOs yet; this stream gives it two
  // memory BIOs.
  TlsStream(const boost::asio::any_io_executor& executor, SslPtr ssl, ProxyStreamPtr inner);
  ~TlsStream() override;

  // Runs the client handshake. A failure the verify callback recorded
  // (`verify_failure` when not empty) replaces OpenSSL's generic text.
  boost::asio::awaitable<IoResult<void>> handshake(const std::string* verify_failure);
  // Runs the server handshake instead (`ssl` made from a server context).
  boost::asio::awaitable<IoResult<void>> accept();

  boost::asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override;
  boost::asio::awaitable<IoResult<void>> write(std::span<const std::uint8_t> data) override;
  boost::asio::awaitable<IoResult<void>> flush() override;
  boost::asio::awaitable<IoResult<void>> shutdown() override;
  // Plaintext of the current record not yet handed out (a read hands out
  // every whole record already received, so more than that is rarely
  // waiting); 1 for a failure the next read reports at once.
  std::size_t buffered_bytes() const override;

  stream::OutboundChainPtr chain() const override { return inner_->chain(); }
  stream::StreamHandlePtr shared_handle() const override { return inner_->shared_handle(); }
  bool chain_flag() const override { return inner_->chain_flag(); }

  SSL* ssl() const { return ssl_.get(); }

  // For the splice: plaintext OpenSSL has decrypted but not handed out
  // (taken in chunks of at most 4096 bytes), then the raw bytes after it.
  std::vector<std::uint8_t> take_buffered() override;
  boost::asio::awaitable<IoResult<std::size_t>> raw_read(std::span<std::uint8_t> buf) override;
  boost::asio::awaitable<IoResult<void>> raw_write(std::span<const std::uint8_t> data) override;
  boost::asio::awaitable<IoResult<void>> raw_flush() override;
  boost::asio::awaitable<IoResult<void>> raw_shutdown() override;

 private:
  // Writes the records OpenSSL has put out to the stream below.
  boost::asio::awaitable<IoResult<void>> send_pending();
  // Reads once from below into OpenSSL's input; false at the peer's end.
  boost::asio::awaitable<IoResult<bool>> fill_incoming();
  // After a read: the plaintext of the whole records already in the
  // incoming BIO, into `buf`; a failure among them waits in read_failure_.
  std::size_t read_received_records(std::span<std::uint8_t> buf);
  // The handshake loop of either side, once its state is set.
  boost::asio::awaitable<IoResult<void>> run_handshake(const std::string* verify_failure, const char* eof_text);

  // Declared before ssl_: its BIOs point here until SSL_free.
  TlsWire wire_;
  SslPtr ssl_;
  BIO* incoming_ = nullptr;  // owned by ssl_
  BIO* outgoing_ = nullptr;  // owned by ssl_
  ProxyStreamPtr inner_;
  // Bytes asked of the stream below per read.
  std::size_t read_size_;
  // The records a write is sending (the write turn owns it), apart from
  // wire_.out, which a reader's alert may add to meanwhile.
  std::vector<std::uint8_t> sending_;
  std::optional<IoError> read_failure_;
  bool inner_ended_ = false;
  WriteTurns write_turns_;
  bool shut_down_ = false;
};

}  // namespace vexo::engine::proxy::transport
