/*
 * Reads and writes DTLS records and keeps the sequence numbers and replay window of a session.
 * Outgoing records are appended to a caller's buffer: epoch 0 in the clear with its own counter,
 * epoch 1 sealed with the session's write sequence, which handshake and application data share.
 * Incoming datagrams are split by parse_record; each epoch 1 record is then checked against the
 * replay window, opened, and only then marked as seen. A sealing function that fails cuts the
 * buffer back to its old length, so earlier records in it survive.
 */
#include "engine/proxy/openconnect/dtls/record.hpp"

#include <algorithm>
#include <ostream>

namespace vexo::engine::proxy::openconnect::dtls {

namespace record_detail {

// Reads the bytes as one big-endian number: 01 02 gives 258. There is no check for more than 8
// bytes, whose leading ones would be shifted out; the callers here read at most 6.
std::uint64_t read_be(std::span<const std::uint8_t> bytes) {
  std::uint64_t value = 0;
  for (std::uint8_t b : bytes) value = (value << 8) | b;
  return value;
}

// Writes the lowest `bytes` bytes, highest first: 258 in 2 bytes gives 01 02. Higher bits are
// dropped silently, so callers check the range beforehand.
void append_be(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Field order and widths have to match the offsets parse_record reads: 1, 2, 2, 6 and 2 bytes.
void append_header(std::vector<std::uint8_t>& out, const DtlsRecordHeader& header) {
  out.push_back(header.content_type);
  append_be(out, header.version, 2);
  append_be(out, header.epoch, 2);
  append_be(out, header.sequence, 6);
  append_be(out, header.length, 2);
}

// Type 1, total length 3, message sequence 2, fragment offset 3 and fragment length 3 bytes.
constexpr std::size_t kFragmentHeaderSize = 12;
constexpr std::uint8_t kFinishedType = 20;

// Whether a handshake record body at epoch 0 holds a fragment of the
// gateway's last message: same type, message sequence and total length, and
// the bytes at its offset the same as the stored copy.
bool repeats_last_message(std::span<const std::uint8_t> body, const HandshakeMessageCopy& last) {
  // A record body may hold several fragments one after another; one that matches is enough.
  while (body.size() >= kFragmentHeaderSize) {
    const auto type = body[0];
    const auto length = static_cast<std::uint32_t>(read_be(body.subspan(1, 3)));
    const auto sequence = static_cast<std::uint16_t>(read_be(body.subspan(4, 2)));
    const auto offset = static_cast<std::size_t>(read_be(body.subspan(6, 3)));
    const auto fragment_length = static_cast<std::size_t>(read_be(body.subspan(9, 3)));
    // Compares with what remains after the header, which the loop condition keeps from going below
    // zero. A fragment that claims more than is there ends the search.
    if (fragment_length > body.size() - kFragmentHeaderSize) return false;
    const auto fragment = body.subspan(kFragmentHeaderSize, fragment_length);
    // The length checks stand before std::equal because they keep it inside the stored body. For a
    // message of 20 bytes, offset 12 with 8 bytes fits, since 8 <= 20 - 12, while 9 bytes are
    // turned down before any are compared.
    if (type == last.type && sequence == last.message_sequence && length == last.length && last.body.size() == length &&
        offset <= length && fragment_length <= length - offset &&
        std::equal(fragment.begin(), fragment.end(), last.body.begin() + static_cast<std::ptrdiff_t>(offset)))
      return true;
    body = body.subspan(kFragmentHeaderSize + fragment_length);
  }
  return false;
}

}  // namespace record_detail

// Takes one record off the front of the cursor. The body is a view into the datagram, so it is
// valid only as long as that memory is.
ParsedRecord parse_record(DatagramCursor& cursor) {
  auto& rest = cursor.rest;
  if (rest.empty()) return RecordsEnd{};
  if (rest.size() < kRecordHeaderSize) {
    // Without a whole header the start of a next record cannot be found, so the rest is dropped
    // and the following call reports the end.
    rest = {};
    return BadRecord{};
  }
  DtlsRecordHeader header;
  header.content_type = rest[0];
  header.version = static_cast<std::uint16_t>(record_detail::read_be(rest.subspan(1, 2)));
  header.epoch = static_cast<std::uint16_t>(record_detail::read_be(rest.subspan(3, 2)));
  header.sequence = record_detail::read_be(rest.subspan(5, 6));
  header.length = static_cast<std::uint16_t>(record_detail::read_be(rest.subspan(11, 2)));
  // The subtraction cannot wrap, since the header's size was checked above. A record that claims
  // more bytes than remain also discards the rest of the datagram.
  if (header.length > rest.size() - kRecordHeaderSize) {
    rest = {};
    return BadRecord{};
  }
  DtlsRecord record{header, rest.subspan(kRecordHeaderSize, header.length)};
  rest = rest.subspan(kRecordHeaderSize + header.length);
  return record;
}

std::expected<void, DtlsProtocolError> write_record(const DtlsRecordHeader& header, std::span<const std::uint8_t> body,
                                                    std::vector<std::uint8_t>& out) {
  if (body.size() > kMaxRecordBody) return std::unexpected(DtlsProtocolError{"a record body over 65535 bytes"});
  // The length in the given header is ignored and replaced by the body's real size, so callers can
  // pass 0.
  DtlsRecordHeader written = header;
  written.length = static_cast<std::uint16_t>(body.size());
  out.reserve(out.size() + kRecordHeaderSize + body.size());
  record_detail::append_header(out, written);
  out.insert(out.end(), body.begin(), body.end());
  return {};
}

// Appends one epoch 1 record. The header goes out before the body and carries its length, so the
// sealed size has to be known before anything is sealed.
std::expected<void, DtlsProtocolError> seal_record(RecordCipher& cipher, std::uint8_t content_type,
                                                   std::uint16_t version, std::uint64_t sequence,
                                                   std::span<const std::uint8_t> plaintext,
                                                   std::vector<std::uint8_t>& out) {
  const std::size_t body_size = cipher.sealed_size(plaintext.size());
  if (body_size > kMaxRecordBody) return std::unexpected(DtlsProtocolError{"a record body over 65535 bytes"});
  // The limit comes before the header is written, because the six-byte field would silently drop
  // higher bits and repeat an earlier number.
  if (sequence > kMaxSequence) return std::unexpected(DtlsProtocolError{"a record that cannot be sealed"});
  const std::size_t start = out.size();
  DtlsRecordHeader header{content_type, version, 1, sequence, static_cast<std::uint16_t>(body_size)};
  out.reserve(start + kRecordHeaderSize + body_size);
  record_detail::append_header(out, header);
  // The size is compared as well, since the header already promises body_size bytes.
  if (!cipher.seal(RecordAad{content_type, version, 1, sequence}, plaintext, out) ||
      out.size() != start + kRecordHeaderSize + body_size) {
    // Removes the header and any part of the body, leaving the records before them untouched.
    out.resize(start);
    return std::unexpected(DtlsProtocolError{"a record that cannot be sealed"});
  }
  return {};
}

// Tells whether a number is new, without changing the window. With 100 as the highest, 101 passes,
// 37 is 63 below and is looked up in the bitmap, and 36 is 64 below and is refused as too old.
bool ReplayWindow::check(std::uint64_t sequence) const {
  if (sequence > kMaxSequence) return false;
  if (!highest_) return true;
  if (sequence > *highest_) return true;
  const std::uint64_t below = *highest_ - sequence;
  if (below >= 64) return false;
  return ((bitmap_ >> below) & 1u) == 0;
}

// To be called only for a record that opened. Bit 0 stands for the highest number seen and bit n
// for the one n below it.
void ReplayWindow::mark(std::uint64_t sequence) {
  if (!highest_) {
    highest_ = sequence;
    bitmap_ = 1;
    return;
  }
  if (sequence > *highest_) {
    const std::uint64_t shift = sequence - *highest_;
    // Shifting a 64-bit value by 64 or more is undefined, so a jump that far clears the map
    // instead. A smaller one moves the old marks along: after 10 alone, marking 13 gives binary
    // 1001.
    bitmap_ = shift >= 64 ? 0 : bitmap_ << shift;
    bitmap_ |= 1;
    highest_ = sequence;
    return;
  }
  const std::uint64_t below = *highest_ - sequence;
  // Numbers below the window have no bit and are left alone; check refuses them anyway.
  if (below < 64) bitmap_ |= std::uint64_t{1} << below;
}

std::ostream& operator<<(std::ostream& out, const DtlsSession& session) {
  out << "DtlsSession{" << (session.dtls12() ? "DTLS 1.2" : "DTLS 1.0");
  if (session.suite != nullptr) {
    // std::hex stays set on the stream, so the flags are saved and put back; otherwise the
    // sequence numbers after it would print in hexadecimal.
    const auto flags = out.flags();
    out << ", suite 0x" << std::hex << session.suite->id;
    out.flags(flags);
  }
  return out << ", write sequence " << session.write_sequence << ", epoch-0 sequence " << session.epoch0_sequence
             << ", keys hidden}";
}

DtlsSession new_dtls_session(const DtlsCipherSuite& suite, std::span<const std::uint8_t> master_secret,
                             const Random& client_random, const Random& server_random) {
  // The block and its pieces are wiped when this function returns; only the ciphers built from
  // them go into the session.
  const SecretBytes block = derive_key_block(suite, master_secret, client_random, server_random);
  const KeyBlockPieces pieces = cut_key_block(suite, block.span());
  auto ciphers = client_ciphers(suite, pieces);
  // The session keeps the suite's address, so the suite has to outlive it.
  return DtlsSession{&suite, suite.record_version(), std::move(ciphers.write), 0, std::move(ciphers.read)};
}

// Packs a whole flight into one datagram. If a record fails, the datagram is dropped, but the
// counters keep the steps taken for the records before it, so those numbers are not used again.
std::expected<std::vector<std::uint8_t>, DtlsProtocolError> seal_flight(DtlsSession& session,
                                                                        std::span<const FlightRecord> flight) {
  std::vector<std::uint8_t> datagram;
  for (const auto& record : flight) {
    if (record.epoch == 0) {
      if (session.epoch0_sequence > kMaxSequence)
        return std::unexpected(DtlsProtocolError{"a record that cannot be sealed"});
      auto written = write_record(DtlsRecordHeader{record.content_type, session.version, 0, session.epoch0_sequence, 0},
                                  record.plaintext, datagram);
      if (!written) return std::unexpected(written.error());
      ++session.epoch0_sequence;
      continue;
    }
    // Epoch 1 continues the one write sequence: a resent Finished never
    // reuses a nonce, and application data goes on after it.
    auto sealed = seal_record(session.write, record.content_type, session.version, session.write_sequence,
                              record.plaintext, datagram);
    if (!sealed) return std::unexpected(sealed.error());
    ++session.write_sequence;
  }
  return datagram;
}

// The flight is stored as plaintext and sealed anew, so a repeat carries fresh sequence numbers
// and is not dropped as a replay by the receiver.
std::expected<std::vector<std::uint8_t>, DtlsProtocolError> resend_last_flight(DtlsSession& session) {
  return seal_flight(session, session.last_flight);
}

std::expected<void, SealRefusal> seal_app_data(DtlsSession& session, std::uint8_t frame_type,
                                               std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& out) {
  // The 1 leaves room for the frame type byte, which is sealed together with the payload.
  if (payload.size() + session.write.overhead() > kMaxRecordBody - 1) return std::unexpected(SealRefusal::TooLarge);
  if (session.write_sequence > kMaxSequence) return std::unexpected(SealRefusal::CannotSeal);
  // Header, frame type and payload go straight where the record is sent
  // from, and are sealed there: no copy of the packet on the way.
  const std::size_t plain_size = payload.size() + 1;
  const std::size_t body_size = session.write.sealed_size(plain_size);
  const std::size_t start = out.size();
  out.reserve(start + kRecordHeaderSize + body_size);
  const auto content_type = static_cast<std::uint8_t>(ContentType::ApplicationData);
  record_detail::append_header(out, DtlsRecordHeader{content_type, session.version, 1, session.write_sequence,
                                                     static_cast<std::uint16_t>(body_size)});
  // The space was reserved above, so growing does not move the buffer again. The body span is
  // taken after this step, as a reallocation would leave an earlier one dangling.
  out.resize(start + kRecordHeaderSize + body_size);
  const auto body = std::span<std::uint8_t>(out).subspan(start + kRecordHeaderSize);
  // The cipher decides how many bytes stand before the plaintext in the body. The frame type goes
  // at that offset and the payload one byte after it.
  const std::size_t at = session.write.plaintext_offset();
  body[at] = frame_type;
  std::ranges::copy(payload, body.begin() + static_cast<std::ptrdiff_t>(at + 1));
  if (!session.write.seal_in_place(RecordAad{content_type, session.version, 1, session.write_sequence}, body,
                                   plain_size)) {
    out.resize(start);
    return std::unexpected(SealRefusal::Failed);
  }
  // Moves on only after success. The number belongs to the record just written, and the next
  // record must have another one.
  ++session.write_sequence;
  return {};
}

OpenedDatagram open_datagram(DtlsSession& session, std::span<std::uint8_t> datagram) {
  OpenedDatagram opened;
  open_datagram(session, datagram, opened);
  return opened;
}

// Fills a result object that the caller can use again: all its fields are reset first, and
// clearing the vector keeps its memory for the next datagram.
void open_datagram(DtlsSession& session, std::span<std::uint8_t> datagram, OpenedDatagram& opened) {
  opened.frames.clear();
  opened.alert.reset();
  opened.flight_repeated = false;
  opened.bad_records = 0;
  opened.replayed = 0;
  DatagramCursor cursor{datagram};
  for (;;) {
    auto parsed = parse_record(cursor);
    if (std::holds_alternative<RecordsEnd>(parsed)) break;
    if (std::holds_alternative<BadRecord>(parsed)) {
      ++opened.bad_records;
      break;
    }
    auto& record = std::get<DtlsRecord>(parsed);
    const auto& header = record.header;
    // Epoch 0 records are not authenticated, so they have no effect beyond the hint that the
    // gateway repeated its last message. An alert in the clear, for example, is ignored.
    if (header.epoch == 0) {
      if (header.content_type == static_cast<std::uint8_t>(ContentType::Handshake) && session.server_last_message &&
          record_detail::repeats_last_message(record.body, *session.server_last_message))
        opened.flight_repeated = true;
      continue;
    }
    if (header.epoch != 1) continue;
    // Looked up before opening, which spares the decryption of a repeated record.
    if (!session.replay.check(header.sequence)) {
      ++opened.replayed;
      continue;
    }
    auto plain = session.read.open(RecordAad{header.content_type, header.version, header.epoch, header.sequence},
                                   record.body);
    if (!plain) {
      ++opened.bad_records;
      continue;
    }
    // Comes after the successful open on purpose: marking earlier would let a damaged record with
    // a high number push the window past genuine ones.
    session.replay.mark(header.sequence);
    switch (static_cast<ContentType>(header.content_type)) {
      case ContentType::Alert:
        // Byte 0 is the level and byte 1 the description. A fatal alert (level 2) or a close
        // notify (description 0) ends the reading: 2, 40 and 1, 0 are reported, while a warning
        // such as 1, 90 is passed over.
        if (plain->size() == 2 && ((*plain)[0] == 2 || (*plain)[1] == 0)) {
          opened.alert = (*plain)[1];
          // Records after the alert stay unread; frames collected before it remain in the result.
          return;
        }
        break;
      case ContentType::Handshake:
        // A Finished arriving under the new keys means the gateway is sending its flight again, so
        // the caller can answer with resend_last_flight.
        if (plain->size() >= record_detail::kFragmentHeaderSize && (*plain)[0] == record_detail::kFinishedType)
          opened.flight_repeated = true;
        break;
      case ContentType::ApplicationData:
        // The first byte is the frame type and the rest its payload, which may be empty. A record
        // without any plaintext gives no frame.
        if (!plain->empty()) opened.frames.push_back(AppFrame{(*plain)[0], plain->subspan(1)});
        break;
      default:
        break;
    }
  }
}

}  // namespace vexo::engine::proxy::openconnect::dtls
