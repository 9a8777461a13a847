#include "engine/proxy/hysteria2/obfs/salamander.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "base/log/log.hpp"

namespace vexo::engine::proxy::hysteria2::obfs {

namespace {

constexpr log::Logger kLog("vexo_wg_core::hysteria2");

// Unmasks one salted datagram at `from` (salt + payload, `seg_len` bytes)
// and writes its payload at `to` (to <= from; the ranges may overlap).
void open_segment(std::string_view password, std::uint8_t* to, std::uint8_t* from, std::size_t seg_len) {
  const auto key = salamander_key(password,
                                  std::span<const std::uint8_t, kSalamanderSaltSize>(from, kSalamanderSaltSize));
  std::uint8_t* payload = from + kSalamanderSaltSize;
  const std::size_t n = seg_len - kSalamanderSaltSize;
  for (std::size_t i = 0; i < n; ++i) payload[i] ^= key[i % kSalamanderKeySize];
  std::memmove(to, payload, n);
}

std::string dst_text(const quic::RecvSlot& slot) { return slot.dst_ip ? slot.dst_ip->to_string() : "None"; }

// Opens one received message in place; false when it is to be skipped.
bool open_message(std::string_view password, quic::RecvSlot& slot) {
  kLog.trace("meta addr {}, dst_ip: {}, len: {}, stride: {}",
             log::lazy([&] { return slot.from.address().to_string() + ":" + std::to_string(slot.from.port()); }),
             log::lazy([&] { return dst_text(slot); }), slot.len, slot.stride);
  const std::size_t buf_len = slot.buf.size();
  if (slot.len > buf_len) {
    kLog.error("salamander: received length {} exceeds its buffer of {} bytes, message skipped", slot.len, buf_len);
    return false;
  }
  if (slot.len <= kSalamanderSaltSize || slot.stride <= kSalamanderSaltSize) return false;
  std::uint8_t* data = slot.buf.data();
  if (slot.len == slot.stride) {
    open_segment(password, data, data, slot.len);
    slot.len -= kSalamanderSaltSize;
    slot.stride = slot.len;
    return true;
  }
  // Coalesced datagrams of `stride` bytes each, the last one maybe shorter:
  // each has its own salt, and the payloads end up back to back.
  std::size_t read_offset = 0;
  std::size_t write_offset = 0;
  while (read_offset < slot.len) {
    const std::size_t seg_len = std::min(slot.stride, slot.len - read_offset);
    if (seg_len <= kSalamanderSaltSize) break;
    if (read_offset + seg_len > buf_len) {
      kLog.error("GRO segment out of bounds: read_offset={}, seg_len={}, buf_len={}", read_offset, seg_len, buf_len);
      break;
    }
    const std::size_t payload_len = seg_len - kSalamanderSaltSize;
    if (write_offset + payload_len > buf_len) {
      kLog.error("GRO write out of bounds: write_offset={}, payload_len={}, buf_len={}", write_offset, payload_len,
                 buf_len);
      break;
    }
    open_segment(password, data + write_offset, data + read_offset, seg_len);
    write_offset += payload_len;
    read_offset += seg_len;
  }
  slot.len = write_offset;
  slot.stride -= kSalamanderSaltSize;
  return true;
}

}  // namespace

SalamanderKey salamander_key(std::string_view password, std::span<const std::uint8_t, kSalamanderSaltSize> salt) {
  SalamanderKey key{};
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, key.size());
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(password.data()), password.size());
  crypto_generichash_update(&state, salt.data(), salt.size());
  crypto_generichash_final(&state, key.data(), key.size());
  sodium_memzero(&state, sizeof state);
  return key;
}

std::size_t salamander_open(std::string_view password, std::span<quic::RecvSlot> slots) {
  std::size_t delivered = 0;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (!open_message(password, slots[i])) continue;
    if (i != delivered) move_message(slots[i], slots[delivered]);
    ++delivered;
  }
  return delivered;
}

Salamander::Salamander(quic::DatagramSocketPtr inner, std::string password, RandomSourcePtr random)
    : LayeredSocket(std::move(inner)), password_(std::move(password)), random_(std::move(random)) {}

Salamander::~Salamander() { sodium_memzero(password_.data(), password_.size()); }

quic::IoResult<void> Salamander::send_to(const quic::UdpEndpoint& to, std::span<const std::uint8_t> data) {
  out_.resize(kSalamanderSaltSize + data.size());
  random_->fill(std::span(out_).first(kSalamanderSaltSize));
  const auto key = salamander_key(password_,
                                  std::span<const std::uint8_t, kSalamanderSaltSize>(out_.data(), kSalamanderSaltSize));
  std::uint8_t* payload = out_.data() + kSalamanderSaltSize;
  for (std::size_t i = 0; i < data.size(); ++i) payload[i] = data[i] ^ key[i % kSalamanderKeySize];
  return inner_->send_to(to, out_);
}

quic::IoResult<std::size_t> Salamander::try_receive(std::span<quic::RecvSlot> slots) {
  // All of one take skipped answers 0; the wrapped socket is then still
  // readable, so the caller's next wait ends at once.
  auto got = inner_->try_receive(slots);
  if (!got) return got;
  return salamander_open(password_, slots.first(*got));
}

}  // namespace vexo::engine::proxy::hysteria2::obfs
