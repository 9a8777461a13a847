/*
 * Turns an inner byte stream into one that carries sealed records. The handshake function writes
 * the hello, feeds the reply to the handshake state until that is done, then moves the inner
 * stream and the record keys into a new VlessPqStream. From there a write seals plaintext into
 * out_ and passes it down, while a read fills wire_ from below and feeds it to the opener, which
 * holds the plaintext until callers have taken it. These buffers and their positions are members
 * that last across calls, so each direction can have just one operation running at a time. Errors
 * from below, from the records and from the handshake all go up as they are.
 */
#include "engine/proxy/vless/encryption/vless_pq_stream.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace vexo::engine::proxy::vless::encryption {

namespace asio = boost::asio;
using session::IoErrorKind;

namespace {

// What one write of the stream below carries at most: 8 records.
constexpr std::size_t kWriteBatch = 8 * kMaxRecordPlaintext;

}  // namespace

// wire_ has room for a header and the longest record, so a single inner read can bring in even the
// largest record whole.
VlessPqStream::VlessPqStream(stream::ProxyStreamPtr inner, ClientRecords records)
    : inner_(std::move(inner)), records_(std::move(records)), wire_(kRecordHeaderBytes + kMaxRecordLength) {}

void VlessPqStream::set_nonces(const Nonce& c2s, const Nonce& s2c) {
  // c2s seals what this side writes and s2c opens what it reads, so the two counters move
  // independently.
  records_.c2s.set_nonce(c2s);
  records_.s2c.set_nonce(s2c);
}

asio::awaitable<IoResult<std::size_t>> VlessPqStream::read_some(std::span<std::uint8_t> buf) {
  RecordOpener& opener = records_.s2c;
  // The order of the three steps matters: hand out opened plaintext, then feed bytes already read,
  // and only then wait on the inner stream. Waiting earlier could stall a caller whose data is
  // already here.
  for (;;) {
    const std::span<const std::uint8_t> plain = opener.plaintext();
    if (!plain.empty()) {
      // A small buffer takes a record in parts: with 8192 bytes open and room for 1000, 7192 stay
      // in the opener for the next call, and buffered_bytes reports them.
      const std::size_t n = std::min(plain.size(), buf.size());
      std::memcpy(buf.data(), plain.data(), n);
      opener.consume(n);
      co_return n;
    }
    if (wire_at_ < wire_end_) {
      // feed may use fewer bytes than it is given. The rest stays between wire_at_ and wire_end_
      // until the plaintext just opened has been taken.
      auto used = opener.feed(std::span<const std::uint8_t>(wire_).subspan(wire_at_, wire_end_ - wire_at_));
      if (!used) co_return std::unexpected(std::move(used.error()));
      wire_at_ += *used;
      continue;
    }
    auto got = co_await inner_->read_some(wire_);
    if (!got) co_return std::unexpected(std::move(got.error()));
    if (*got == 0) {
      // Only the opener knows whether the inner stream ended between two records, a normal end
      // answered with 0, or in the middle of one.
      if (auto cut = opener.end_error()) co_return std::unexpected(std::move(*cut));
      co_return std::size_t{0};
    }
    // This point is reached only with every earlier byte fed, so refilling wire_ from its start
    // overwrites nothing still needed.
    wire_at_ = 0;
    wire_end_ = *got;
  }
}

asio::awaitable<IoResult<std::size_t>> VlessPqStream::write_records(std::span<const std::uint8_t> data,
                                                                    std::size_t limit) {
  out_.clear();
  const std::span<const std::uint8_t> part = data.first(std::min(data.size(), limit));
  std::size_t taken = 0;
  while (taken < part.size()) {
    // Each call appends one record to out_ and answers how much plaintext it took. The whole batch
    // goes down in one write, and if sealing fails, none of it is sent.
    auto sealed = records_.c2s.seal(part.subspan(taken), out_);
    if (!sealed) co_return std::unexpected(std::move(sealed.error()));
    taken += *sealed;
  }
  if (auto wrote = co_await inner_->write(out_); !wrote) co_return std::unexpected(std::move(wrote.error()));
  co_return taken;
}

asio::awaitable<IoResult<void>> VlessPqStream::write(std::span<const std::uint8_t> data) {
  std::size_t at = 0;
  while (at < data.size()) {
    // The batch limit bounds how large out_ grows: with 8192-byte records it is 65536, so 100000
    // bytes go as 65536 and then 34464.
    auto wrote = co_await write_records(data.subspan(at), kWriteBatch);
    if (!wrote) co_return std::unexpected(std::move(wrote.error()));
    at += *wrote;
  }
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<std::size_t>> VlessPqStream::write_vectored(std::span<const stream::ConstBytes> slices) {
  for (const stream::ConstBytes& slice : slices) {
    // Only the first slice with content is used, and of it one record at most, so the caller has
    // to go on from the count answered. Slices of 0, 300 and 500 bytes give 300, and one of 20000
    // gives 8192.
    if (!slice.empty()) co_return co_await write_records(slice, kMaxRecordPlaintext);
  }
  co_return std::size_t{0};
}

asio::awaitable<IoResult<std::unique_ptr<VlessPqStream>>> vless_pq_handshake(stream::ProxyStreamPtr inner,
                                                                             const VlessEncryption& encryption,
                                                                             HandshakeSettings settings) {
  auto started = ClientHandshake::start(encryption, settings);
  if (!started) co_return std::unexpected(std::move(started.error()));
  ClientHandshake& handshake = *started;
  if (auto wrote = co_await inner->write(handshake.client_hello()); !wrote) {
    co_return std::unexpected(std::move(wrote.error()));
  }
  // The server replies only to a hello it has received, so nothing may linger in a buffer below
  // before the wait for the reply.
  if (auto flushed = co_await inner->flush(); !flushed) co_return std::unexpected(std::move(flushed.error()));
  // Each part is read to its exact size: what follows the reply belongs to
  // the records.
  Bytes buf(kMaxPeerPadding);
  while (!handshake.done()) {
    // wanted() must not exceed kMaxPeerPadding, the size of buf. A short read is fine, as only the
    // bytes that came are fed and the loop asks again.
    const std::span<std::uint8_t> want = std::span(buf).first(handshake.wanted());
    auto got = co_await inner->read_some(want);
    if (!got) co_return std::unexpected(std::move(got.error()));
    if (*got == 0) {
      co_return std::unexpected(
          IoError(IoErrorKind::UnexpectedEof, fmt::format("EOF reading {}", handshake.waiting_for())));
    }
    if (auto fed = handshake.feed(want.first(*got)); !fed) co_return std::unexpected(std::move(fed.error()));
  }
  auto records = client_records(handshake.take_record_setup());
  if (!records) co_return std::unexpected(std::move(records.error()));
  // Ownership of the inner stream passes on only here. On each earlier error it is destroyed
  // together with this coroutine.
  co_return std::make_unique<VlessPqStream>(std::move(inner), std::move(*records));
}

}  // namespace vexo::engine::proxy::vless::encryption
