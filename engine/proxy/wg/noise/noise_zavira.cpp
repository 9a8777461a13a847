#include "engine/proxy/wg/noise/noise_zavira.hpp"

#include <algorithm>
#include <cstring>

#include "base/encoding/byte_order.hpp"
#include "base/log/log.hpp"

namespace vexo::engine::proxy::wg::noise {

namespace {

constexpr log::Logger kLog("vexo_wg_core::wireguard");

constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
constexpr std::uint64_t kTai64Base = 0x4000000000000025ULL;

constexpr std::uint32_t kTypeInitiation = 1;
constexpr std::uint32_t kTypeResponse = 2;
constexpr std::uint32_t kTypeCookieReply = 3;
constexpr std::uint32_t kTypeData = 4;

Bytes text_bytes(std::string_view text) { return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}; }

using encoding::load_le;
using encoding::store_be;
using encoding::store_le;

// The running chaining key and hash of one handshake.
struct Chain {
  SecretKey ck;
  Key h{};

  void mix_hash(Bytes data) { h = blake2s({h, data}); }
  // ck = KDF1(ck, input).
  void mix(Bytes input) {
    std::array<Key, 1> out{};
    kdf(ck.bytes, input, out);
    ck.bytes = out[0];
    wipe(out.data(), sizeof out);
  }
  // (ck, key) = KDF2(ck, input).
  void mix_key(Bytes input, SecretKey& key) {
    std::array<Key, 2> out{};
    kdf(ck.bytes, input, out);
    ck.bytes = out[0];
    key.bytes = out[1];
    wipe(out.data(), sizeof out);
  }
  // (ck, t, key) = KDF3(ck, psk); the hash takes t.
  void mix_preshared(const Key& psk, SecretKey& key) {
    std::array<Key, 3> out{};
    kdf(ck.bytes, psk, out);
    ck.bytes = out[0];
    mix_hash(out[1]);
    key.bytes = out[2];
    wipe(out.data(), sizeof out);
  }
  // The two transport keys: KDF2(ck, empty).
  void split(SecretKey& first, SecretKey& second) const {
    std::array<Key, 2> out{};
    kdf(ck.bytes, {}, out);
    first.bytes = out[0];
    second.bytes = out[1];
    wipe(out.data(), sizeof out);
  }
};

// Classifies a decrypted packet: its length and inner source, or none.
struct InnerPacket {
  std::size_t length = 0;
  InnerAddress source;
};

std::optional<InnerPacket> inner_packet(std::span<const std::uint8_t> p) {
  InnerPacket out;
  if (p[0] >> 4 == 4 && p.size() >= 20) {
    out.length = std::size_t{p[2]} << 8 | p[3];
    std::copy_n(p.begin() + 12, 4, out.source.bytes.begin());
  } else if (p[0] >> 4 == 6 && p.size() >= 40) {
    out.length = (std::size_t{p[4]} << 8 | p[5]) + 40;
    std::copy_n(p.begin() + 8, 16, out.source.bytes.begin());
    out.source.v6 = true;
  } else {
    return std::nullopt;
  }
  if (out.length > p.size()) return std::nullopt;
  return out;
}

}  // namespace

struct NoiseZavira::Message {
  std::uint32_t type = 0;
  std::span<const std::uint8_t> bytes;
};

NoiseZavira::NoiseZavira(const Key& own_private_key, const Key& peer_public_key, std::optional<Key> preshared_key,
                         std::optional<TimerRange> persistent_keepalive, std::uint32_t index_base,
                         std::optional<NoiseZaviraOptions> options, NoiseEnvironment environment)
    : env_(std::move(environment)),
      options_(std::move(options)),
      own_private_(own_private_key),
      peer_public_(peer_public_key),
      preshared_(preshared_key.value_or(Key{})) {
  own_public_ = x25519_public_key(own_private_.bytes);
  static_static_valid_ = x25519(own_private_.bytes, peer_public_, static_static_.bytes);
  mac1_key_ = mac1_key(peer_public_);
  cookie_key_ = cookie_key(peer_public_);
  initial_chaining_key_ = blake2s({text_bytes(kConstruction)});
  Key base_hash = blake2s({initial_chaining_key_, text_bytes(kIdentifier)});
  initiator_hash_ = blake2s({base_hash, peer_public_});
  responder_hash_ = blake2s({base_hash, own_public_});
  if (preshared_key) wipe(preshared_key->data(), preshared_key->size());

  // The timestamp base: a wall clock before the epoch counts as the epoch.
  wall_at_creation_ = std::max(env_.wall(), nanoseconds{0});
  monotonic_at_creation_ = env_.monotonic();
  next_index_ = index_base << 8;
  rate_limiter_ = std::make_shared<RateLimiter>(own_public_, 10, env_);
  if (persistent_keepalive && persistent_keepalive->hi != 0) {
    persistent_range_ = persistent_keepalive;
    persistent_interval_ = std::max<std::uint32_t>(1, draw(persistent_range_, 1));
  }
}

NoiseZavira::~NoiseZavira() {
  if (cookie_) wipe(cookie_->data(), cookie_->size());
}

bool NoiseZavira::has_current_session() const { return current_session() != nullptr; }

bool NoiseZavira::is_expired() const { return current_.kind == HandshakeState::Kind::Expired; }

NoiseSession* NoiseZavira::current_session() const { return sessions_[current_index_ % kSessionSlots].get(); }

std::uint32_t NoiseZavira::next_local_index() {
  // Only the low byte moves, so the indices of one tunnel share their upper 24 bits.
  next_index_ = (next_index_ & 0xFFFFFF00u) | ((next_index_ + 1) & 0xFFu);
  return next_index_;
}

std::array<std::uint8_t, 12> NoiseZavira::timestamp_now() const {
  nanoseconds now = wall_at_creation_ + (env_.monotonic() - monotonic_at_creation_);
  auto secs = static_cast<std::uint64_t>(now.count() / 1'000'000'000);
  auto nanos = static_cast<std::uint64_t>(now.count() % 1'000'000'000);
  std::array<std::uint8_t, 12> out{};
  store_be<std::uint64_t>(out.data(), secs + kTai64Base);
  store_be(out.data() + 8, static_cast<std::uint32_t>(nanos));
  return out;
}

void NoiseZavira::append_macs(std::span<std::uint8_t> message) {
  const std::size_t mac1_at = message.size() - 2 * kTagSize;
  Tag mac1{};
  blake2s_keyed(mac1_key_, {message.first(mac1_at)}, mac1);
  std::copy(mac1.begin(), mac1.end(), message.begin() + mac1_at);
  auto mac2 = message.subspan(mac1_at + kTagSize, kTagSize);
  if (cookie_) {
    blake2s_keyed(*cookie_, {message.first(mac1_at + kTagSize)}, mac2);
  } else {
    std::fill(mac2.begin(), mac2.end(), 0);
  }
  last_mac1_ = std::pair{mac1, load_le<std::uint32_t>(message.data() + 4)};
}

ZaviraResult NoiseZavira::format_handshake_initiation(std::span<std::uint8_t> dst, bool force) {
  using Kind = HandshakeState::Kind;
  if (!force && (current_.kind == Kind::InitiationSent || current_.kind == Kind::InitiationReceived))
    return ZaviraResult::done();
  if (current_.kind == Kind::Expired) reset_timers();
  const bool fresh = current_.kind == Kind::NoHandshake || current_.kind == Kind::Expired;
  if (dst.size() < kInitiationSize) return ZaviraResult::failed(NoiseError::DestinationBufferTooSmall);
  if (!static_static_valid_) return ZaviraResult::failed(NoiseError::WrongKey);

  SecretKey ephemeral;
  env_.random(ephemeral.bytes);
  Key ephemeral_public = x25519_public_key(ephemeral.bytes);
  SecretKey shared, key;
  if (!x25519(ephemeral.bytes, peer_public_, shared.bytes)) return ZaviraResult::failed(NoiseError::WrongKey);

  const std::uint32_t index = next_local_index();
  auto msg = dst.first(kInitiationSize);
  std::fill(msg.begin(), msg.end(), 0);
  store_le<std::uint32_t>(msg.data(), kTypeInitiation);
  store_le<std::uint32_t>(msg.data() + 4, index);

  Chain chain{SecretKey(initial_chaining_key_), initiator_hash_};
  chain.mix(ephemeral_public);
  std::copy(ephemeral_public.begin(), ephemeral_public.end(), msg.begin() + 8);
  chain.mix_hash(ephemeral_public);
  chain.mix_key(shared.bytes, key);
  aead_seal_once(key.bytes, chain.h, own_public_, msg.subspan(40, 48));
  chain.mix_hash(msg.subspan(40, 48));
  chain.mix_key(static_static_.bytes, key);
  auto timestamp = timestamp_now();
  aead_seal_once(key.bytes, chain.h, timestamp, msg.subspan(88, 28));
  chain.mix_hash(msg.subspan(88, 28));
  append_macs(msg);

  previous_ = current_;
  current_.kind = Kind::InitiationSent;
  current_.sent = InitiationSent{index, chain.h, chain.ck, ephemeral, since_creation()};
  kLog.debug("Sending handshake_initiation");
  retry_deadline_ = std::chrono::seconds(draw(option(&NoiseZaviraOptions::rekey_timeout), 5)) + random_jitter();
  if (fresh) {
    handshake_attempts_ = 0;
    max_handshake_attempts_ = draw(option(&NoiseZaviraOptions::max_handshake_attempts), 18);
  }
  timer_tick(TimerSlot::LastPacketSent);
  return ZaviraResult::send(msg);
}

std::optional<ZaviraResult> NoiseZavira::parse_incoming_packet(const std::optional<PeerAddress>& source,
                                                               std::span<const std::uint8_t> datagram,
                                                               std::span<std::uint8_t> dst, Message& out) {
  if (datagram.size() < 4) return ZaviraResult::failed(NoiseError::InvalidPacket);
  const std::uint32_t type = load_le<std::uint32_t>(datagram.data());
  const std::size_t n = datagram.size();
  const bool sized = (type == kTypeInitiation && n == kInitiationSize) ||
                     (type == kTypeResponse && n == kResponseSize) ||
                     (type == kTypeCookieReply && n == kCookieReplySize) || (type == kTypeData && n >= kMinDataSize);
  if (!sized) return ZaviraResult::failed(NoiseError::InvalidPacket);
  out = Message{type, datagram};
  if (type != kTypeInitiation && type != kTypeResponse) return std::nullopt;

  std::array<std::uint8_t, kCookieReplySize> scratch{};
  ZaviraResult verdict = rate_limiter_->verify(source, datagram, scratch);
  if (verdict.kind == ZaviraResultKind::Done) return std::nullopt;
  if (verdict.kind != ZaviraResultKind::SendToPeer) return verdict;
  if (options_ && options_->disable_cookies) return ZaviraResult::done();
  if (dst.size() < kCookieReplySize) return ZaviraResult::failed(NoiseError::DestinationBufferTooSmall);
  std::copy(scratch.begin(), scratch.end(), dst.begin());
  return ZaviraResult::send(dst.first(kCookieReplySize));
}

ZaviraResult NoiseZavira::decapsulate(const std::optional<PeerAddress>& source, std::span<const std::uint8_t> datagram,
                                      std::span<std::uint8_t> dst) {
  if (datagram.empty()) return send_queued_packet(dst);
  Message message;
  if (auto early = parse_incoming_packet(source, datagram, dst, message)) return *early;
  switch (message.type) {
    case kTypeInitiation:
      return handle_initiation(message.bytes, dst);
    case kTypeResponse:
      return handle_response(message.bytes, dst);
    case kTypeCookieReply:
      return handle_cookie_reply(message.bytes);
    default:
      return handle_data(message.bytes, dst);
  }
}

ZaviraResult NoiseZavira::handle_initiation(std::span<const std::uint8_t> msg, std::span<std::uint8_t> dst) {
  using Kind = HandshakeState::Kind;
  const std::uint32_t peer_index = load_le<std::uint32_t>(msg.data() + 4);
  kLog.debug("Received handshake_initiation", {{"remote_idx", peer_index}});
  // Checked first so that a short buffer never leaves a half-taken initiation behind.
  if (dst.size() < kResponseSize) return ZaviraResult::failed(NoiseError::DestinationBufferTooSmall);
  if (!static_static_valid_) return ZaviraResult::failed(NoiseError::WrongKey);

  Key peer_ephemeral{};
  std::copy_n(msg.begin() + 8, 32, peer_ephemeral.begin());
  Chain chain{SecretKey(initial_chaining_key_), responder_hash_};
  SecretKey shared, key;
  chain.mix(peer_ephemeral);
  chain.mix_hash(peer_ephemeral);
  if (!x25519(own_private_.bytes, peer_ephemeral, shared.bytes)) return ZaviraResult::failed(NoiseError::WrongKey);
  chain.mix_key(shared.bytes, key);
  Key peer_static{};
  if (!aead_open_once(key.bytes, chain.h, msg.subspan(40, 48), peer_static))
    return ZaviraResult::failed(NoiseError::InvalidAeadTag);
  chain.mix_hash(msg.subspan(40, 48));
  if (!equal_ct(peer_static, peer_public_)) return ZaviraResult::failed(NoiseError::WrongKey);
  chain.mix_key(static_static_.bytes, key);
  std::array<std::uint8_t, 12> timestamp{};
  if (!aead_open_once(key.bytes, chain.h, msg.subspan(88, 28), timestamp))
    return ZaviraResult::failed(NoiseError::InvalidAeadTag);
  chain.mix_hash(msg.subspan(88, 28));
  // Big-endian seconds then nanoseconds: byte order is time order.
  if (std::memcmp(timestamp.data(), greatest_timestamp_.data(), timestamp.size()) <= 0)
    return ZaviraResult::failed(NoiseError::WrongTai64nTimestamp);
  greatest_timestamp_ = timestamp;

  previous_ = current_;
  current_ = HandshakeState{Kind::InitiationReceived, {}};

  SecretKey ephemeral;
  env_.random(ephemeral.bytes);
  Key ephemeral_public = x25519_public_key(ephemeral.bytes);
  SecretKey ee, se;
  bool dh_ok = x25519(ephemeral.bytes, peer_ephemeral, ee.bytes) && x25519(ephemeral.bytes, peer_public_, se.bytes);
  if (!dh_ok) {
    current_.kind = Kind::NoHandshake;
    return ZaviraResult::failed(NoiseError::WrongKey);
  }

  const std::uint32_t index = next_local_index();
  auto resp = dst.first(kResponseSize);
  std::fill(resp.begin(), resp.end(), 0);
  store_le<std::uint32_t>(resp.data(), kTypeResponse);
  store_le<std::uint32_t>(resp.data() + 4, index);
  store_le<std::uint32_t>(resp.data() + 8, peer_index);
  std::copy(ephemeral_public.begin(), ephemeral_public.end(), resp.begin() + 12);
  chain.mix(ephemeral_public);
  chain.mix_hash(ephemeral_public);
  chain.mix(ee.bytes);
  chain.mix(se.bytes);
  chain.mix_preshared(preshared_.bytes, key);
  aead_seal_once(key.bytes, chain.h, {}, resp.subspan(44, 16));
  chain.mix_hash(resp.subspan(44, 16));
  append_macs(resp);

  SecretKey receiving, sending;
  chain.split(receiving, sending);
  current_.kind = Kind::NoHandshake;
  const std::size_t slot = index % kSessionSlots;
  sessions_[slot] = std::make_unique<NoiseSession>(index, peer_index, receiving.bytes, sending.bytes);
  timer_tick(TimerSlot::LastPacketReceived);
  timer_tick(TimerSlot::LastPacketSent);
  note_session_established(false, slot);
  kLog.debug("Sending handshake_response", {{"local_idx", index}});
  return ZaviraResult::send(resp);
}

ZaviraResult NoiseZavira::handle_response(std::span<const std::uint8_t> msg, std::span<std::uint8_t> dst) {
  using Kind = HandshakeState::Kind;
  const std::uint32_t peer_index = load_le<std::uint32_t>(msg.data() + 4);
  const std::uint32_t local_index = load_le<std::uint32_t>(msg.data() + 8);
  kLog.debug("Received handshake_response", {{"local_idx", local_index}, {"remote_idx", peer_index}});
  auto matches = [&](const HandshakeState& s) {
    return s.kind == Kind::InitiationSent && s.sent.local_index == local_index;
  };
  HandshakeState* state = matches(current_) ? &current_ : matches(previous_) ? &previous_ : nullptr;
  if (!state) return ZaviraResult::failed(NoiseError::UnexpectedPacket);

  Key peer_ephemeral{};
  std::copy_n(msg.begin() + 12, 32, peer_ephemeral.begin());
  Chain chain{state->sent.chaining_key, state->sent.hash};
  SecretKey ee, se, key;
  if (!x25519(state->sent.ephemeral_secret.bytes, peer_ephemeral, ee.bytes) ||
      !x25519(own_private_.bytes, peer_ephemeral, se.bytes))
    return ZaviraResult::failed(NoiseError::WrongKey);
  chain.mix(peer_ephemeral);
  chain.mix_hash(peer_ephemeral);
  chain.mix(ee.bytes);
  chain.mix(se.bytes);
  chain.mix_preshared(preshared_.bytes, key);
  std::array<std::uint8_t, 1> nothing{};
  if (!aead_open_once(key.bytes, chain.h, msg.subspan(44, 16), std::span(nothing).first(0)))
    return ZaviraResult::failed(NoiseError::InvalidAeadTag);
  SecretKey sending, receiving;
  chain.split(sending, receiving);

  const std::size_t padding = options_ ? padding_length(0) : 0;
  if (dst.size() < kMinDataSize + padding) return ZaviraResult::failed(NoiseError::DestinationBufferTooSmall);
  *state = HandshakeState{};
  auto session = std::make_unique<NoiseSession>(local_index, peer_index, receiving.bytes, sending.bytes);
  auto keepalive = session->format_packet_data({}, padding, dst);
  const std::size_t slot = local_index % kSessionSlots;
  sessions_[slot] = std::move(session);
  timer_tick(TimerSlot::LastPacketReceived);
  note_session_established(true, slot);
  set_current_session(local_index);
  kLog.debug("Sending keepalive");
  return ZaviraResult::send(keepalive);
}

ZaviraResult NoiseZavira::handle_cookie_reply(std::span<const std::uint8_t> msg) {
  const std::uint32_t local_index = load_le<std::uint32_t>(msg.data() + 4);
  kLog.debug("Received cookie_reply", {{"local_idx", local_index}});
  if (!last_mac1_) return ZaviraResult::failed(NoiseError::UnexpectedPacket);
  if (last_mac1_->second != local_index) return ZaviraResult::failed(NoiseError::WrongIndex);
  Tag cookie{};
  if (!xaead_open(cookie_key_, std::span<const std::uint8_t, 24>(msg.data() + 8, 24), last_mac1_->first,
                  msg.subspan(32, 32), cookie))
    return ZaviraResult::failed(NoiseError::InvalidAeadTag);
  if (cookie_) wipe(cookie_->data(), cookie_->size());
  cookie_ = cookie;
  wipe(cookie.data(), cookie.size());
  timer_tick(TimerSlot::LastPacketReceived);
  timer(TimerSlot::CookieReceived) = timer(TimerSlot::CurrentTime);
  kLog.debug("Did set cookie");
  return ZaviraResult::done();
}

void NoiseZavira::set_current_session(std::uint32_t index) {
  if (index == current_index_) return;
  const std::size_t slot = index % kSessionSlots;
  const std::size_t current_slot = current_index_ % kSessionSlots;
  if (sessions_[current_slot] && session_timers_[slot] < session_timers_[current_slot]) return;
  current_index_ = index;
  kLog.debug("New session", {{"session", index}});
}

std::size_t NoiseZavira::padding_length(std::size_t payload) {
  const NoiseZaviraOptions& o = *options_;
  const std::uint64_t total = payload + std::uint64_t{o.s4} + kMinDataSize;
  if (o.content_padding) {
    if (total > 499) return 0;
    return std::min<std::uint64_t>(500 - total, random_in_range(o.content_padding->lo, o.content_padding->hi));
  }
  if (o.random_trailers) {
    if (total > 499) return 0;
    return random_below(500 - total);
  }
  auto round16 = [](std::uint64_t v) { return (v + 15) / 16 * 16; };
  if (o.mtu == 0) return round16(payload) - payload;
  const std::uint64_t m = payload <= o.mtu ? payload : payload % o.mtu;
  const std::uint64_t padded = std::min<std::uint64_t>(o.mtu, round16(m));
  return padded > m ? padded - m : 0;
}

ZaviraResult NoiseZavira::encapsulate(std::span<const std::uint8_t> packet, std::span<std::uint8_t> dst) {
  NoiseSession* session = current_session();
  if (!session) {
    if (queue_.size() < kMaxQueuedPackets) queue_.emplace_back(packet.begin(), packet.end());
    return format_handshake_initiation(dst, false);
  }
  const std::size_t padding = options_ ? padding_length(packet.size()) : 0;
  if (dst.size() < packet.size() + padding + kMinDataSize)
    return ZaviraResult::failed(NoiseError::DestinationBufferTooSmall);
  auto message = session->format_packet_data(packet, padding, dst);
  timer_tick(TimerSlot::LastPacketSent);
  if (!packet.empty()) timer(TimerSlot::LastDataSent) = timer(TimerSlot::CurrentTime);
  return ZaviraResult::send(message);
}

ZaviraResult NoiseZavira::send_queued_packet(std::span<std::uint8_t> dst) {
  if (queue_.empty()) return ZaviraResult::done();
  std::vector<std::uint8_t> packet = std::move(queue_.front());
  queue_.pop_front();
  ZaviraResult result = encapsulate(packet, dst);
  if (result.kind == ZaviraResultKind::Failed) {
    if (queue_.size() < kMaxQueuedPackets) queue_.push_front(std::move(packet));
    return ZaviraResult::done();
  }
  return result;
}

ZaviraResult NoiseZavira::handle_data(std::span<const std::uint8_t> msg, std::span<std::uint8_t> dst) {
  const std::uint32_t local_index = load_le<std::uint32_t>(msg.data() + 4);
  const std::uint64_t counter = load_le<std::uint64_t>(msg.data() + 8);
  NoiseSession* session = sessions_[local_index % kSessionSlots].get();
  if (!session) {
    if (kLog.enabled(log::Level::Trace)) kLog.trace("No current session available", {{"remote_idx", local_index}});
    return ZaviraResult::failed(NoiseError::NoCurrentSession);
  }
  auto encrypted = msg.subspan(kDataHeaderSize);
  if (dst.size() < encrypted.size()) return ZaviraResult::failed(NoiseError::DestinationBufferTooSmall);
  if (session->local_index() != local_index) return ZaviraResult::failed(NoiseError::WrongIndex);
  if (auto refused = session->replay().check(counter)) return ZaviraResult::failed(*refused);
  if (overlaps(encrypted, dst)) {
    // The caller decrypts in its receive buffer: move the ciphertext to the front first.
    std::memmove(dst.data(), encrypted.data(), encrypted.size());
    encrypted = dst.first(encrypted.size());
  }
  auto plain = session->open_packet_data(counter, encrypted, dst);
  if (!plain) return ZaviraResult::failed(NoiseError::InvalidAeadTag);
  if (auto refused = session->replay().mark(counter)) return ZaviraResult::failed(*refused);
  set_current_session(local_index);
  timer_tick(TimerSlot::LastPacketReceived);

  if (plain->empty() || (*plain)[0] == 0) return ZaviraResult::done();
  auto inner = inner_packet(*plain);
  if (!inner) return ZaviraResult::failed(NoiseError::InvalidPacket);
  timer(TimerSlot::LastDataReceived) = timer(TimerSlot::CurrentTime);
  return ZaviraResult::deliver(plain->first(inner->length), inner->source);
}

}  // namespace vexo::engine::proxy::wg::noise
