/*
 * Builds the whole ClientHello in start, then consumes the server's reply as a sequence of parts
 * of known size. The caller sends client_hello(), reads up to wanted() bytes, passes them to feed,
 * and repeats until done() or an error. feed gathers bytes in State::part; once `need` of them are
 * there, take_part opens the part, and the phase and size for the next one are set. Taking the
 * ServerHello turns three secrets into the united key and wipes the ephemeral ones.
 * take_record_setup then hands the result to the record layer.
 */
#include "engine/proxy/vless/encryption/pq_handshake.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "base/log/log.hpp"
#include "engine/crypto/mlkem768.hpp"

namespace vexo::engine::proxy::vless::encryption {

namespace {

constexpr log::Logger kLog("vexo_wg_core::vless");
using session::IoErrorKind;

constexpr std::size_t kLengthBytes = 2;
// 1216 bytes of public keys and a 16-byte tag: the 1232 announced in the ClientHello.
constexpr std::size_t kSealedPfsBytes = kPfsPublicBytes + crypto::kAeadTagBytes;

// The first four follow one another in wire order; Done and Failed are final, and feed refuses
// bytes in both.
enum class Phase : std::uint8_t { ServerHello, Ticket, Length, Padding, Done, Failed };

IoError invalid_data(std::string text) { return IoError(IoErrorKind::InvalidData, std::move(text)); }
IoError invalid_input(std::string text) { return IoError(IoErrorKind::InvalidInput, std::move(text)); }

// Assembles sizeof(T) random bytes big-endian, so that a given source yields the same number on
// any host.
template <typename T>
T draw(const RandomSource& random) {
  std::array<std::uint8_t, sizeof(T)> bytes{};
  random(bytes);
  T value = 0;
  for (std::uint8_t b : bytes) value = static_cast<T>(value << 8 | b);
  return value;
}

// Seals `plain` under the next nonce and appends it with its tag.
IoResult<void> append_sealed(crypto::AeadKey& key, Nonce& nonce, std::span<const std::uint8_t> plain, Bytes& out) {
  // Where this part starts in `out`. The plaintext is copied there, room for the tag is added
  // behind it, and the sealing happens in place, leaving earlier parts alone.
  const std::size_t at = out.size();
  out.insert(out.end(), plain.begin(), plain.end());
  out.resize(out.size() + crypto::kAeadTagBytes);
  // Incremented before use: a nonce that starts at zero seals the first part under 1.
  increment_nonce(nonce);
  if (!crypto::aead_seal_detached(key, nonce, {}, std::span(out).subspan(at))) {
    return std::unexpected(IoError::other("AEAD encryption failed"));
  }
  return {};
}

// Big-endian: 1232 becomes 0x04, 0xd0.
std::array<std::uint8_t, kLengthBytes> length_bytes(std::size_t n) {
  return {static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

}  // namespace

std::size_t draw_padding_length(const RandomSource& random) {
  struct Rule {
    std::uint32_t percent;
    std::uint64_t min;
    std::uint64_t max;
  };
  static constexpr Rule kRules[] = {{100, 111, 1111}, {50, 0, 3333}};
  std::size_t total = 0;
  for (const Rule& rule : kRules) {
    // The remainder is 0 to 99, so a rule of 100 percent is never skipped, and one of 50 is kept
    // for 0 to 49. A skipped rule draws no length, which shifts what later draws read from the
    // source.
    if (draw<std::uint32_t>(random) % 100 >= rule.percent) continue;
    // The + 1 makes the maximum reachable: for 111 to 1111 there are 1001 values, so a draw of
    // 1000 gives 1111 and 1001 wraps back to 111.
    total += static_cast<std::size_t>(rule.min + draw<std::uint64_t>(random) % (rule.max - rule.min + 1));
  }
  return total;
}

// Everything that lives between calls. ClientHandshake holds it by pointer, so moving the
// handshake does not move the secrets in memory.
struct ClientHandshake::State {
  crypto::AeadAlgorithm aead = crypto::AeadAlgorithm::Aes256Gcm;
  Appearance appearance = Appearance::Native;
  Bytes hello;
  std::size_t relay_length = 0;
  std::size_t padding_length = 0;
  MaskIv iv{};
  // Until the ServerHello is taken.
  Key nfs_key;
  std::optional<crypto::AeadKey> nfs_aead;
  Secret<crypto::kMlKem768DecapsulationKeyBytes> decapsulation_key;
  Secret<kX25519Bytes> x25519_secret;
  // Our ML-KEM-768 key followed by our X25519 key. Kept after sending because it becomes the
  // context of the client-to-server record key.
  Bytes pfs_public;
  // The server's parts.
  Phase phase = Phase::ServerHello;
  // What has arrived of the current part. Between calls it is shorter than `need`, or both are
  // zero at the end; wanted() relies on this, as its subtraction is unsigned.
  Bytes part;
  std::size_t need = kServerHelloBytes;
  std::optional<crypto::AeadKey> peer_aead;
  // Counts the parts opened under peer_aead, and its last value is passed on to the records.
  Nonce peer_nonce{};
  RecordSetup setup;

  void wipe_ephemeral() {
    nfs_key.wipe();
    nfs_aead.reset();
    decapsulation_key.wipe();
    x25519_secret.wipe();
  }
  // The single way out on a bad reply: it leaves no key behind, including a united key that was
  // only partly filled. With `need` at 0 and `part` cleared by feed, wanted() is then 0.
  IoResult<void> fail(IoError error) {
    wipe_ephemeral();
    peer_aead.reset();
    setup.united_key.wipe();
    phase = Phase::Failed;
    need = 0;
    return std::unexpected(std::move(error));
  }
  // Opens the part in place under the peer key's next nonce.
  bool open_peer_part() {
    // peer_aead must be set, which holds from the Ticket phase on. The nonce moves first, so the
    // three parts are opened under 1, 2 and 3.
    increment_nonce(peer_nonce);
    return crypto::aead_open_detached(*peer_aead, peer_nonce, {}, part).has_value();
  }
  IoResult<void> take_server_hello();
  IoResult<void> take_part();
};

ClientHandshake::ClientHandshake(std::unique_ptr<State> state) : state_(std::move(state)) {}
ClientHandshake::ClientHandshake(ClientHandshake&&) noexcept = default;
ClientHandshake& ClientHandshake::operator=(ClientHandshake&&) noexcept = default;
ClientHandshake::~ClientHandshake() = default;

IoResult<ClientHandshake> ClientHandshake::start(const VlessEncryption& encryption, const HandshakeSettings& settings) {
  // Comes before the key is read and before any randomness is drawn.
  if (auto refused = connect_refusal(encryption)) return std::unexpected(std::move(*refused));
  const std::vector<std::uint8_t>& server_key = encryption.keys.front();
  const RandomSource& random = settings.random;
  auto state = std::make_unique<State>();
  State& s = *state;
  s.aead = settings.aead;
  s.appearance = encryption.appearance;
  // The IV is drawn first and serves several ends: it is sent in the clear, starts the relay's
  // mask, is the context of the NFS key, and for Random also masks client records.
  random(s.iv);

  // The relay: what proves we know the server's key, and the NFS secret.
  Bytes relay;
  // The key's length alone picks the exchange; whatever is not of X25519 size goes to ML-KEM.
  if (server_key.size() == kX25519KeyBytes) {
    X25519Keys ephemeral;
    if (!x25519_keys(random, ephemeral)) return std::unexpected(IoError::other("X25519 key generation failed"));
    relay.assign(ephemeral.public_key.begin(), ephemeral.public_key.end());
    if (!x25519_shared(ephemeral.secret.span(),
                       std::span<const std::uint8_t, kX25519Bytes>(server_key.data(), kX25519Bytes),
                       s.nfs_key.span())) {
      return std::unexpected(invalid_input("vless-pq: X25519 exchange with the NFS key failed"));
    }
  } else {
    Secret<crypto::kMlKemSeedBytes> m;
    random(m.span());
    auto encapsulated = crypto::mlkem768_encapsulate(server_key, m.span());
    if (!encapsulated) return std::unexpected(invalid_input("ML-KEM-768 EK deserialization failed"));
    relay.assign(encapsulated->ciphertext.begin(), encapsulated->ciphertext.end());
    std::copy(encapsulated->shared_secret.begin(), encapsulated->shared_secret.end(), s.nfs_key.data());
    // nfs_key now holds the secret, so the copy in the result is cleared.
    wipe(encapsulated->shared_secret);
  }
  if (s.appearance != Appearance::Native) {
    // The mask is keyed by the server's public key, not by the NFS secret: the server has to
    // unmask the relay before it can compute that secret.
    auto mask = MaskStream::make(server_key, s.iv);
    if (!mask) return std::unexpected(std::move(mask.error()));
    mask->apply(relay);
  }
  auto nfs_aead = derived_aead_key(s.aead, s.iv, s.nfs_key.span());
  if (!nfs_aead) return std::unexpected(std::move(nfs_aead.error()));
  s.nfs_aead.emplace(std::move(*nfs_aead));

  // Our ephemeral keys, for forward secrecy.
  {
    // One draw for the two ML-KEM key generation seeds, first half and second half.
    Secret<2 * crypto::kMlKemSeedBytes> seed;
    random(seed.span());
    crypto::MlKem768KeyPair pair = crypto::mlkem768_keygen(seed.span().first<crypto::kMlKemSeedBytes>(),
                                                           seed.span().last<crypto::kMlKemSeedBytes>());
    std::copy(pair.decapsulation_key.begin(), pair.decapsulation_key.end(), s.decapsulation_key.data());
    wipe(pair.decapsulation_key);
    s.pfs_public.assign(pair.encapsulation_key.begin(), pair.encapsulation_key.end());
  }
  X25519Keys pfs;
  if (!x25519_keys(random, pfs)) return std::unexpected(IoError::other("X25519 key generation failed"));
  // The order matters: the server reads the ML-KEM key first and the X25519 key after it, 1184 +
  // 32 = 1216 bytes.
  s.pfs_public.insert(s.pfs_public.end(), pfs.public_key.begin(), pfs.public_key.end());
  s.x25519_secret = std::move(pfs.secret);
  s.padding_length = draw_padding_length(random);

  s.relay_length = relay.size();
  Bytes& hello = s.hello;
  // The exact final size, so appending does not reallocate. With an X25519 server key and 111
  // bytes of padding: 16 + 32 + 36 + 1232 + 111 + 16 = 1443.
  hello.reserve(kMaskIvBytes + relay.size() + 2 * (kLengthBytes + crypto::kAeadTagBytes) + kSealedPfsBytes +
                s.padding_length + crypto::kAeadTagBytes);
  hello.insert(hello.end(), s.iv.begin(), s.iv.end());
  hello.insert(hello.end(), relay.begin(), relay.end());
  Nonce nonce{};
  const auto pfs_length = length_bytes(kSealedPfsBytes);
  // The announced length includes the tag: 111 bytes of padding are announced as 127.
  const auto padding_length = length_bytes(s.padding_length + crypto::kAeadTagBytes);
  const Bytes zeros(s.padding_length, 0);
  // The position in this list fixes the nonce, 1 to 4, so reordering would break the server's
  // decryption.
  for (const std::span<const std::uint8_t> plain :
       {std::span<const std::uint8_t>(pfs_length), std::span<const std::uint8_t>(s.pfs_public),
        std::span<const std::uint8_t>(padding_length), std::span<const std::uint8_t>(zeros)}) {
    if (auto sealed = append_sealed(*s.nfs_aead, nonce, plain, hello); !sealed) {
      return std::unexpected(std::move(sealed.error()));
    }
  }
  kLog.debug("vless-pq: ClientHello assembled", {{"wire_len", static_cast<std::uint64_t>(hello.size())},
                                                 {"wire_prefix_len", static_cast<std::uint64_t>(s.relay_length)},
                                                 {"padding_len", static_cast<std::uint64_t>(s.padding_length)}});
  s.part.reserve(kServerHelloBytes);
  return ClientHandshake(std::move(state));
}

IoResult<void> ClientHandshake::State::take_server_hello() {
  // The server seals under the same key as the client did; kMaxNonce keeps its message clear of
  // the client's nonces 1 to 4, since a nonce must not repeat under one key.
  if (!crypto::aead_open_detached(*nfs_aead, kMaxNonce, {}, part))
    return fail(invalid_data("ServerHello AEAD decrypt failed"));
  kLog.debug("vless-pq: ServerHello decrypted, deriving united_key");
  // A view into `part`, which feed clears after this call; what must last is copied into
  // s2c_context below.
  const std::span<const std::uint8_t> plain = std::span<const std::uint8_t>(part).first(kServerHelloPlainBytes);
  const auto ciphertext = plain.first(crypto::kMlKem768CiphertextBytes);
  const auto server_x25519 = plain.subspan(crypto::kMlKem768CiphertextBytes).first<kX25519Bytes>();
  UnitedKey& united = setup.united_key;
  auto shared = crypto::mlkem768_decapsulate(decapsulation_key.span(), ciphertext);
  if (!shared) return fail(invalid_data("decode_server_pfs: ML-KEM-768 ciphertext deserialization failed"));
  std::copy(shared->begin(), shared->end(), united.data());
  wipe(*shared);
  // The united key is laid out as ML-KEM at 0, X25519 at 32 and NFS at 64. Both sides must agree
  // on this order.
  const auto x25519_part = united.span().subspan<crypto::kMlKemSharedSecretBytes, kX25519Bytes>();
  if (!x25519_shared(x25519_secret.span(), server_x25519, x25519_part)) {
    return fail(invalid_data("decode_server_pfs: X25519 exchange with the server's key failed"));
  }
  std::copy(nfs_key.data(), nfs_key.data() + kKeyBytes, united.data() + crypto::kMlKemSharedSecretBytes + kX25519Bytes);
  // Placed after the last use of these secrets and before the next step that can fail.
  wipe_ephemeral();
  auto peer = derived_aead_key(aead, plain, united.span());
  if (!peer) return fail(std::move(peer.error()));
  peer_aead.emplace(std::move(*peer));
  setup.s2c_context.assign(plain.begin(), plain.end());
  return {};
}

IoResult<void> ClientHandshake::State::take_part() {
  switch (phase) {
    case Phase::ServerHello:
      if (auto taken = take_server_hello(); !taken) return taken;
      phase = Phase::Ticket;
      need = kTicketBytes + crypto::kAeadTagBytes;
      return {};
    case Phase::Ticket:
      if (!open_peer_part()) return fail(invalid_data("PeerAEAD decrypt failed at encryptedTicket (nonce=1)"));
      // Random also masks records. The client's direction reuses the ClientHello's IV and the
      // server's takes the ticket, which is readable here because the part was opened in place.
      if (appearance == Appearance::Random) {
        setup.c2s_mask_iv = iv;
        setup.s2c_mask_iv.emplace();
        std::copy_n(part.begin(), kTicketBytes, setup.s2c_mask_iv->begin());
      }
      phase = Phase::Length;
      need = kLengthBytes + crypto::kAeadTagBytes;
      return {};
    case Phase::Length: {
      if (!open_peer_part()) return fail(invalid_data("PeerAEAD decrypt failed at encryptedLength (nonce=2)"));
      const std::size_t length = static_cast<std::size_t>(part[0]) << 8 | part[1];
      // The length counts the tag, so 16 means empty padding. The check also bounds how much the
      // peer can make us buffer.
      if (length < kMinPeerPadding || length > kMaxPeerPadding) {
        return fail(invalid_data(fmt::format("peer padding ct length out of range: {}", length)));
      }
      phase = Phase::Padding;
      need = length;
      return {};
    }
    case Phase::Padding:
      if (!open_peer_part()) return fail(invalid_data("PeerAEAD decrypt failed at encryptedPadding (nonce=3)"));
      phase = Phase::Done;
      need = 0;
      setup.aead = aead;
      setup.c2s_context = std::move(pfs_public);
      // Hands on the counter as the handshake left it, at 3 after three opened parts.
      setup.s2c_nonce = peer_nonce;
      peer_aead.reset();
      kLog.debug("vless-pq: handshake complete, AEAD keys live (s2c starting nonce={})", nonce_display(peer_nonce));
      return {};
    case Phase::Done:
    case Phase::Failed:
      break;
  }
  return {};
}

const Bytes& ClientHandshake::client_hello() const { return state_->hello; }
std::size_t ClientHandshake::relay_length() const { return state_->relay_length; }
std::size_t ClientHandshake::padding_length() const { return state_->padding_length; }
std::size_t ClientHandshake::wanted() const { return state_->need - state_->part.size(); }
bool ClientHandshake::done() const { return state_->phase == Phase::Done; }

const char* ClientHandshake::waiting_for() const {
  switch (state_->phase) {
    case Phase::ServerHello:
      return "ServerHello";
    case Phase::Ticket:
      return "encryptedTicket";
    case Phase::Length:
      return "encryptedLength";
    case Phase::Padding:
      return "encryptedPadding";
    case Phase::Done:
    case Phase::Failed:
      break;
  }
  return "nothing";
}

IoResult<void> ClientHandshake::feed(std::span<const std::uint8_t> bytes) {
  State& s = *state_;
  // A piece that is too long is refused whole and changes nothing; it is not split over two parts,
  // so callers must cap reads at wanted().
  if (s.phase == Phase::Done || s.phase == Phase::Failed || bytes.size() > wanted()) {
    return std::unexpected(IoError::other("vless-pq: handshake fed past its reply"));
  }
  s.part.insert(s.part.end(), bytes.begin(), bytes.end());
  // A short piece is a success: after 1000 of the ServerHello's 1136 bytes, wanted() says 136.
  if (s.part.size() < s.need) return {};
  auto taken = s.take_part();
  // Cleared after a failure too, which keeps wanted() at 0 instead of wrapping below it.
  s.part.clear();
  return taken;
}

// Moves the set-up out, so a second call would not return the keys again.
RecordSetup ClientHandshake::take_record_setup() { return std::move(state_->setup); }

bool ClientHandshake::secrets_wiped() const {
  const State& s = *state_;
  return s.nfs_key.is_zero() && !s.nfs_aead && s.decapsulation_key.is_zero() && s.x25519_secret.is_zero();
}

}  // namespace vexo::engine::proxy::vless::encryption
