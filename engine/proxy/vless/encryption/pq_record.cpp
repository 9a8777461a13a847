/*
 * Seals plaintext into framed AEAD records and opens them again, with one object holding the state
 * of each direction. A set-up becomes two directions, which the client and the server take in
 * opposite roles. Sealing and opening both step the nonce before using it and both replace the key
 * after the record under kMaxNonce, so the two ends stay in step only if they handle the same
 * records in the same order. Incoming bytes gather in a header buffer, then a body buffer that is
 * decrypted in place, and the plaintext handed out is a view into that buffer until it is
 * consumed.
 */
#include "engine/proxy/vless/encryption/pq_record.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "base/log/log.hpp"

namespace vexo::engine::proxy::vless::encryption {

namespace {

constexpr log::Logger kLog("vexo_wg_core::vless");
using session::IoErrorKind;

constexpr std::uint8_t kRecordType = 0x17;
constexpr std::uint8_t kRecordVersion[2] = {0x03, 0x03};

IoError invalid(std::string text) { return IoError(IoErrorKind::InvalidData, std::move(text)); }

}  // namespace

IoResult<RecordDirection> RecordDirection::make(const char* name, crypto::AeadAlgorithm aead,
                                                std::span<const std::uint8_t, kUnitedKeyBytes> united_key,
                                                std::span<const std::uint8_t> context, const Nonce& nonce,
                                                const std::optional<MaskIv>& mask_iv) {
  RecordDirection out;
  out.name_ = name;
  out.aead_ = aead;
  // Kept after the first derivation because each later key is derived from it too.
  std::copy(united_key.begin(), united_key.end(), out.united_key_.data());
  auto key = derived_aead_key(aead, context, united_key);
  if (!key) return std::unexpected(std::move(key.error()));
  out.key_.emplace(std::move(*key));
  out.nonce_ = nonce;
  if (mask_iv) {
    auto mask = MaskStream::make(united_key, *mask_iv);
    if (!mask) return std::unexpected(std::move(mask.error()));
    out.mask_.emplace(std::move(*mask));
  }
  return out;
}

IoResult<void> RecordDirection::rekey_if_due(std::span<const std::uint8_t> header,
                                             std::span<const std::uint8_t> ciphertext) {
  // Runs after the nonce has been used, so the record under kMaxNonce itself still belongs to the
  // old key.
  if (nonce_ != kMaxNonce) return {};
  Bytes record(header.begin(), header.end());
  record.insert(record.end(), ciphertext.begin(), ciphertext.end());
  auto key = derived_aead_key(aead_, record, united_key_.span());
  if (!key) return std::unexpected(std::move(key.error()));
  key_.emplace(std::move(*key));
  // Callers increment before use, so the first record under the new key gets nonce 1, not 0.
  nonce_ = Nonce{};
  kLog.debug("vless-pq: rekeyed at MAX_NONCE", {{"direction", name_}});
  return {};
}

IoResult<std::size_t> RecordSealer::seal(std::span<const std::uint8_t> plain, Bytes& out) {
  // Longer input is cut and the caller comes back with the rest: 20000 bytes take three calls, of
  // 8192, 8192 and 3616.
  const std::size_t n = std::min(plain.size(), kMaxRecordPlaintext);
  // An empty record would have length 16, which the opener refuses, so nothing is written and the
  // nonce stays put.
  if (n == 0) return std::size_t{0};
  const std::size_t at = out.size();
  const std::size_t length = n + crypto::kAeadTagBytes;
  // May reallocate, so pointers into `out` are taken only afterwards and `plain` must not point
  // into `out`.
  out.resize(at + kRecordHeaderBytes + length);
  std::uint8_t* header = out.data() + at;
  header[0] = kRecordType;
  header[1] = kRecordVersion[0];
  header[2] = kRecordVersion[1];
  // Big-endian, tag included: 8192 bytes of plaintext give 8208, sent as 20 10.
  header[3] = static_cast<std::uint8_t>(length >> 8);
  header[4] = static_cast<std::uint8_t>(length);
  const std::span<std::uint8_t> body(header + kRecordHeaderBytes, length);
  std::memcpy(body.data(), plain.data(), n);
  increment_nonce(nonce_);
  const std::span<const std::uint8_t> aad(header, kRecordHeaderBytes);
  if (!crypto::aead_seal_detached(*key_, nonce_, aad, body)) {
    out.resize(at);
    return std::unexpected(IoError::other("AEAD encryption failed"));
  }
  // `aad` views the header inside `out`, so masking has to come last: the AEAD and the key
  // derivation both read these bytes unmasked.
  if (auto rekeyed = rekey_if_due(aad, body); !rekeyed) return std::unexpected(std::move(rekeyed.error()));
  if (mask_) mask_->apply(std::span(header, kRecordHeaderBytes));
  if (++records_ == 1) kLog.debug("vless-pq: first encrypted record sent");
  if (records_ % 1000 == 0) kLog.trace("vless-pq: c2s records milestone", {{"records", records_}});
  return n;
}

IoResult<std::size_t> RecordOpener::feed(std::span<const std::uint8_t> wire) {
  if (broken_) return std::unexpected(*broken_);
  std::size_t used = 0;
  // Stops as soon as a record is open, since reading another would overwrite the buffer that
  // plaintext_ points into.
  while (plaintext_.empty() && used < wire.size()) {
    const std::span<const std::uint8_t> rest = wire.subspan(used);
    if (!in_body_) {
      // A header may arrive in pieces; header_held_ carries the count from one call to the next.
      const std::size_t take = std::min(rest.size(), kRecordHeaderBytes - header_held_);
      std::memcpy(header_.data() + header_held_, rest.data(), take);
      header_held_ += take;
      used += take;
      if (header_held_ < kRecordHeaderBytes) break;
      // Waits for the whole header, so each one uses up exactly 5 mask bytes, as on the sealing
      // side.
      if (mask_) mask_->apply(header_);
      if (header_[0] != kRecordType || header_[1] != kRecordVersion[0] || header_[2] != kRecordVersion[1]) {
        broken_ = invalid(
            fmt::format("invalid TLS-mimic header: [{:#04x}, {:#04x}, {:#04x}]", header_[0], header_[1], header_[2]));
        return std::unexpected(*broken_);
      }
      const std::size_t length = static_cast<std::size_t>(header_[3]) << 8 | header_[4];
      if (length < kMinRecordLength || length > kMaxRecordLength) {
        broken_ = invalid(
            fmt::format("record length {} out of range [{}, {}]", length, kMinRecordLength, kMaxRecordLength));
        return std::unexpected(*broken_);
      }
      body_.resize(length);
      body_held_ = 0;
      in_body_ = true;
      continue;
    }
    const std::size_t take = std::min(rest.size(), body_.size() - body_held_);
    std::memcpy(body_.data() + body_held_, rest.data(), take);
    body_held_ += take;
    used += take;
    if (body_held_ < body_.size()) break;
    if (auto opened = open_body(); !opened) {
      broken_ = opened.error();
      return std::unexpected(*broken_);
    }
  }
  return used;
}

IoResult<void> RecordOpener::open_body() {
  increment_nonce(nonce_);
  // The next key comes from the ciphertext, which opening overwrites.
  Bytes ciphertext;
  // A body is at least 17 bytes long, so a non-empty copy also serves below as the sign that a
  // rekey is due.
  if (nonce_ == kMaxNonce) ciphertext = body_;
  if (!crypto::aead_open_detached(*key_, nonce_, header_, body_)) {
    return std::unexpected(invalid("AEAD decryption failed (bad tag)"));
  }
  if (!ciphertext.empty()) {
    if (auto rekeyed = rekey_if_due(header_, ciphertext); !rekeyed) return std::unexpected(std::move(rekeyed.error()));
  }
  // At least one byte remains after the tag is dropped (17 - 16), so an opened record always ends
  // the loop in feed().
  plaintext_ = std::span<const std::uint8_t>(body_).first(body_.size() - crypto::kAeadTagBytes);
  in_body_ = false;
  header_held_ = 0;
  if (++records_ == 1) kLog.debug("vless-pq: first encrypted record received");
  return {};
}

std::optional<IoError> RecordOpener::end_error() const {
  // in_body_ is set once the fifth header byte is accepted, so a stream cut right after a header
  // counts as cut in the body.
  if (in_body_) return IoError(IoErrorKind::UnexpectedEof, "EOF reading record body");
  if (header_held_ > 0) return IoError(IoErrorKind::UnexpectedEof, "EOF reading record header");
  return std::nullopt;
}

IoResult<ClientRecords> client_records(const RecordSetup& setup) {
  auto c2s = RecordDirection::make("c2s", setup.aead, setup.united_key.span(), setup.c2s_context, Nonce{},
                                   setup.c2s_mask_iv);
  if (!c2s) return std::unexpected(std::move(c2s.error()));
  auto s2c = RecordDirection::make("s2c", setup.aead, setup.united_key.span(), setup.s2c_context, setup.s2c_nonce,
                                   setup.s2c_mask_iv);
  if (!s2c) return std::unexpected(std::move(s2c.error()));
  return ClientRecords{RecordSealer(std::move(*c2s)), RecordOpener(std::move(*s2c))};
}

IoResult<ServerRecords> server_records(const RecordSetup& setup) {
  auto records = client_records(setup);
  if (!records) return std::unexpected(std::move(records.error()));
  // The same keys, counters and masks, each used the other way round.
  RecordDirection& c2s = records->c2s;
  // Seen as the base class, only key, counter and mask move across; the opener's buffers are still
  // empty here.
  RecordDirection& s2c = records->s2c;
  return ServerRecords{RecordOpener(std::move(c2s)), RecordSealer(std::move(s2c))};
}

}  // namespace vexo::engine::proxy::vless::encryption
