#pragma once
// Tls13Stream: our own TLS 1.3 client connection (engine/tls13) driven over
// the ProxyStream it owns, for the browser-fingerprinted hellos and
// REALITY. Records are fed to the connection one at a time, and only when
// plaintext is wanted: after a splice request the bytes behind the last
// record read are the peer's raw bytes, which must not be taken for
// records.
//
// Like every ProxyStream: one read and one write may be pending together.
// Both run on the connection's strand; the records either side produces go
// to the stream below in turn.

#include <boost/asio/any_io_executor.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/proxy/transport/splice_tls.hpp"
#include "engine/proxy/transport/write_turn.hpp"
#include "engine/tls13/tls13.hpp"

namespace vexo::engine::proxy::transport {

class Tls13Stream final : public SpliceableTls {
 public:
  Tls13Stream(const boost::asio::any_io_executor& executor, std::unique_ptr<tls13::Tls13Connection> connection,
              ProxyStreamPtr inner);
  ~Tls13Stream() override;

  // Runs the handshake: the ClientHello the connection holds, then what
  // the server answers, until the handshake is done or fails.
  boost::asio::awaitable<IoResult<void>> handshake();
  const tls13::HandshakeSummary& summary() const { return connection_->summary(); }

  boost::asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override;
  boost::asio::awaitable<IoResult<void>> write(std::span<const std::uint8_t> data) override;
  boost::asio::awaitable<IoResult<void>> flush() override;
  boost::asio::awaitable<IoResult<void>> shutdown() override;
  // Plaintext not yet handed out; 1 for a failure the next read reports.
  std::size_t buffered_bytes() const override {
    return failure_ ? std::max<std::size_t>(connection_->plaintext_available(), 1) : connection_->plaintext_available();
  }

  stream::OutboundChainPtr chain() const override { return inner_->chain(); }
  stream::StreamHandlePtr shared_handle() const override { return inner_->shared_handle(); }
  bool chain_flag() const override { return inner_->chain_flag(); }

  std::vector<std::uint8_t> take_buffered() override;
  boost::asio::awaitable<IoResult<std::size_t>> raw_read(std::span<std::uint8_t> buf) override;
  boost::asio::awaitable<IoResult<void>> raw_write(std::span<const std::uint8_t> data) override;
  boost::asio::awaitable<IoResult<void>> raw_flush() override;
  boost::asio::awaitable<IoResult<void>> raw_shutdown() override;

 private:
  // Writes what the connection has for the server to the stream below.
  boost::asio::awaitable<IoResult<void>> send_output();
  // Reads once from below into `raw_`; false at the end of the stream below.
  boost::asio::awaitable<IoResult<bool>> read_below();
  // Feeds the connection one whole record, reading from below as needed;
  // false when the stream below ended first.
  boost::asio::awaitable<IoResult<bool>> feed_record();
  // Feeds the connection the record at the front of `raw_` when it is
  // whole; false when it is not.
  IoResult<bool> feed_received_record();
  // After plaintext was read: the plaintext of the whole records already
  // in `raw_`, into `buf`; a failure among them waits in failure_.
  std::size_t read_received_records(std::span<std::uint8_t> buf, bool& fed_any);
  // The length of the record at the front of `raw_`, once its header is there.
  std::optional<std::size_t> front_record_size() const;

  std::unique_ptr<tls13::Tls13Connection> connection_;
  ProxyStreamPtr inner_;
  std::vector<std::uint8_t> raw_;  // read from below, not yet fed
  std::size_t raw_at_ = 0;
  std::vector<std::uint8_t> read_buffer_;
  std::vector<std::uint8_t> out_;
  std::optional<IoError> failure_;
  WriteTurns write_turns_;
  bool shut_down_ = false;
  bool inner_ended_ = false;
};

// A connection for `config` over `inner`, its handshake run: the ClientHello
// sent, the server's flight taken, the certificate checked.
boost::asio::awaitable<IoResult<std::unique_ptr<Tls13Stream>>> tls13_connect(tls13::ClientConfig config,
                                                                             ProxyStreamPtr inner);

// A fresh GREASE seed from the secure random source.
tls13::hello::GreaseSeed fresh_grease_seed();

}  // namespace vexo::engine::proxy::transport
