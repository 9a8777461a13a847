// The TCP halves of the codec. Each direction starts with a salt (an IV
// for rc4-md5); AEAD and 2022 then carry chunks of a sealed 2-byte length
// and a sealed payload, the 2022 editions a fixed and a variable header
// first; rc4-md5 is one keystream.
//
// Bytes fed to open are used straight from the caller's span; only the
// tail of a chunk not yet complete is kept. Chunks are sealed in place in
// the caller's output buffer and opened straight into its plaintext buffer.

#include <openssl/crypto.h>

#include <algorithm>
#include <optional>

#include "engine/proxy/shadowsocks/codec/ss_codec.hpp"
#include "engine/proxy/shadowsocks/codec/ss_primitives.hpp"

namespace vexo::engine::proxy::shadowsocks::codec {

using namespace detail;

namespace {

constexpr std::uint8_t kClientStreamType = 0;
constexpr std::uint8_t kServerStreamType = 1;
constexpr std::size_t kFixedRequestHeader = 1 + 8 + 2;
// The server gathers at most this much before the address must be whole.
constexpr std::size_t kMaxAddress = 1 + 1 + 255 + 2;

std::span<std::uint8_t, kTagBytes> tag_at(Bytes& buf, std::size_t at) {
  return std::span<std::uint8_t, kTagBytes>(buf.data() + at, kTagBytes);
}
std::span<const std::uint8_t, kTagBytes> tag_in(std::span<const std::uint8_t> buf, std::size_t at) {
  return std::span<const std::uint8_t, kTagBytes>(buf.data() + at, kTagBytes);
}

// Bytes of a chunk that is not complete yet; `run` hands a step the held
// bytes followed by the new ones (without a copy when none are held) until
// the step consumes nothing.
class Inbox {
 public:
  // `max_step`: the most bytes one step needs. With a tail held, only
  // that much of `wire` joins it, which completes the held step; the steps
  // after it run in `wire` itself, so a large read is not copied whole.
  template <class Step>
  CodecResult<void> run(std::span<const std::uint8_t> wire, std::size_t max_step, Step&& step) {
    std::size_t from = 0;
    if (!held_.empty()) {
      const std::size_t add = std::min(wire.size(), max_step);
      held_.insert(held_.end(), wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(add));
      auto used = steps(held_, step);
      if (!used) return std::unexpected(std::move(used.error()));
      const std::size_t left = held_.size() - *used;
      if (left > add) {
        // Still short of one whole step: all of `wire` is held.
        held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(*used));
        return {};
      }
      // What is left came from `wire`: it goes on from there.
      from = add - left;
      held_.clear();
    }
    const auto view = wire.subspan(from);
    auto used = steps(view, step);
    if (!used) return std::unexpected(std::move(used.error()));
    held_.assign(view.begin() + static_cast<std::ptrdiff_t>(*used), view.end());
    return {};
  }

 private:
  template <class Step>
  static CodecResult<std::size_t> steps(std::span<const std::uint8_t> view, Step& step) {
    std::size_t used = 0;
    for (;;) {
      CodecResult<std::size_t> n = step(view.subspan(used));
      if (!n) return std::unexpected(std::move(n.error()));
      if (*n == 0) return used;
      used += *n;
    }
  }

  Bytes held_;
};

// One direction's cipher once its salt is known.
struct DirectionCipher {
  std::optional<ChunkCipher> aead;
  std::optional<Rc4Stream> rc4;
};

CodecResult<DirectionCipher> direction_cipher(Cipher cipher, std::span<const std::uint8_t> key,
                                              std::span<const std::uint8_t> salt) {
  DirectionCipher out;
  if (is_stream_cipher(cipher)) {
    auto rc4 = Rc4Stream::make(key, salt);
    if (!rc4) return std::unexpected(std::move(rc4.error()));
    out.rc4.emplace(std::move(*rc4));
    return out;
  }
  std::array<std::uint8_t, 32> subkey{};
  const auto sub = std::span(subkey.data(), key_size(cipher));
  if (is_2022(cipher)) {
    session_subkey(key, salt, sub);
  } else if (auto derived = aead_subkey(key, salt, sub); !derived) {
    return std::unexpected(std::move(derived.error()));
  }
  auto aead = ChunkCipher::make(cipher, sub);
  OPENSSL_cleanse(subkey.data(), subkey.size());
  if (!aead) return std::unexpected(std::move(aead.error()));
  out.aead.emplace(std::move(*aead));
  return out;
}

// Appends `message` sealed, followed by its tag.
CodecResult<void> append_sealed(ChunkCipher& cipher, std::span<const std::uint8_t> message, Bytes& out) {
  const std::size_t at = out.size();
  out.insert(out.end(), message.begin(), message.end());
  out.resize(out.size() + kTagBytes);
  return cipher.seal(std::span(out.data() + at, message.size()), tag_at(out, at + message.size()));
}

// Appends one chunk: its sealed length, then its sealed payload.
CodecResult<void> seal_chunk(ChunkCipher& cipher, std::span<const std::uint8_t> payload, Bytes& out) {
  const std::array<std::uint8_t, 2> length = {static_cast<std::uint8_t>(payload.size() >> 8),
                                              static_cast<std::uint8_t>(payload.size())};
  if (auto sealed = append_sealed(cipher, length, out); !sealed) return sealed;
  return append_sealed(cipher, payload, out);
}

// Appends `data` in chunks of at most `max` bytes (rc4-md5: as one run of
// the keystream).
CodecResult<void> seal_data(DirectionCipher& cipher, std::size_t max, std::span<const std::uint8_t> data, Bytes& out) {
  if (cipher.rc4) {
    const std::size_t at = out.size();
    out.resize(at + data.size());
    return cipher.rc4->apply(data, out.data() + at);
  }
  while (!data.empty()) {
    const std::size_t n = std::min(max, data.size());
    if (auto sealed = seal_chunk(*cipher.aead, data.first(n), out); !sealed) return sealed;
    data = data.subspan(n);
  }
  return {};
}

// Opens one sealed message of `size` bytes plus its tag from the front of
// `in` into the end of `out`; `out` keeps its size when the tag is wrong.
CodecResult<void> open_into(ChunkCipher& cipher, std::span<const std::uint8_t> in, std::size_t size, Bytes& out) {
  const std::size_t at = out.size();
  out.resize(at + size);
  auto opened = cipher.open(in.first(size), out.data() + at, tag_in(in, size));
  if (!opened) out.resize(at);
  return opened;
}

// rc4-md5: all of `wire` through the keystream onto the end of `plaintext`.
CodecResult<std::size_t> run_keystream(Rc4Stream& rc4, std::span<const std::uint8_t> wire, Bytes& plaintext) {
  if (wire.empty()) return 0;
  const std::size_t at = plaintext.size();
  plaintext.resize(at + wire.size());
  if (auto applied = rc4.apply(wire, plaintext.data() + at); !applied)
    return std::unexpected(std::move(applied.error()));
  return wire.size();
}

// The identity header's block through AES under the identity subkey of
// `key` and the salt.
CodecResult<void> identity_block(Cipher cipher, std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt,
                                 std::span<std::uint8_t, 16> block, bool encrypt) {
  std::array<std::uint8_t, 32> subkey{};
  const auto sub = std::span(subkey.data(), key_size(cipher));
  identity_subkey(key, salt, sub);
  auto done = aes_block(sub, block, encrypt);
  OPENSSL_cleanse(subkey.data(), subkey.size());
  return done;
}

// The chunk reader of one direction: a length, then the payload it names.
// `on_first` runs once the first message authenticated (the replay check
// of the salt, so that a prober's salts never fill the store).
class ChunkReader {
 public:
  ChunkReader(std::size_t max) : max_(max) {}
  void set_next_length(std::size_t n) { next_ = n; }

  // One chunk or one length from the front of `in`; 0 when incomplete.
  CodecResult<std::size_t> step(ChunkCipher& cipher, std::span<const std::uint8_t> in, Bytes& plaintext) {
    if (!next_) {
      if (in.size() < 2 + kTagBytes) return 0;
      std::array<std::uint8_t, 2> len{};
      if (auto opened = cipher.open(in.first(2), len.data(), tag_in(in, 2)); !opened) {
        return std::unexpected(std::move(opened.error()));
      }
      const std::size_t n = load_u16(len.data());
      if (n > max_) return std::unexpected(invalid("invalid chunk length"));
      next_ = n;
      return 2 + kTagBytes;
    }
    const std::size_t n = *next_;
    if (in.size() < n + kTagBytes) return 0;
    if (auto opened = open_into(cipher, in, n, plaintext); !opened) return std::unexpected(std::move(opened.error()));
    next_.reset();
    return n + kTagBytes;
  }

 private:
  std::size_t max_;
  std::optional<std::size_t> next_;
};

// A direction that failed stays failed: a stream's bytes cannot be
// resynchronised.
class Sticky {
 public:
  template <class F>
  CodecResult<void> guard(F&& f) {
    if (error_) return std::unexpected(*error_);
    auto done = f();
    if (!done) error_ = done.error();
    return done;
  }

 private:
  std::optional<CodecError> error_;
};

// The peer's salt against the replay store, once per connection.
CodecResult<void> check_salt_once(bool& checked, Context& context, std::span<const std::uint8_t> salt, Cipher cipher) {
  if (checked) return {};
  checked = true;
  if (!context.check_and_remember_salt(salt, is_2022(cipher)))
    return std::unexpected(invalid("repeated salt, possible replay"));
  return {};
}

// open() of either end: the state's read steps over what came.
template <class State>
CodecResult<void> open_with(State& s, std::span<const std::uint8_t> wire, Bytes& plaintext) {
  return s.reading.guard([&] {
    // The largest step: a sealed payload (or a 2022 header) and its tag,
    // with room for a salt and the identity headers.
    const std::size_t max_step = max_payload(s.config.cipher) + 2 * kTagBytes + 1024;
    return s.inbox.run(wire, max_step,
                       [&](std::span<const std::uint8_t> view) { return s.read_step(view, plaintext); });
  });
}

}  // namespace

// ---------------------------------------------------------------- client

struct ClientStream::State {
  State(ServerConfig c, ContextPtr ctx, SocksAddr t)
      : config(std::move(c)), context(std::move(ctx)), target(std::move(t)), reader(max_payload(config.cipher)) {}
  ~State() { OPENSSL_cleanse(config.key.data(), config.key.size()); }

  ServerConfig config;
  ContextPtr context;
  SocksAddr target;
  Sticky writing;
  Sticky reading;

  // Writing.
  bool sent = false;
  Bytes request_salt;
  DirectionCipher out;

  // Reading.
  enum class Phase : std::uint8_t { Salt, ResponseHeader, Chunks, Stream };
  Phase phase = Phase::Salt;
  Bytes response_salt;
  bool salt_checked = false;
  DirectionCipher in;
  ChunkReader reader;
  Inbox inbox;

  CodecResult<void> start(std::span<const std::uint8_t> plaintext, Bytes& out_bytes);
  CodecResult<std::size_t> read_step(std::span<const std::uint8_t> wire, Bytes& plaintext);
  CodecResult<void> check_salt() { return check_salt_once(salt_checked, *context, response_salt, config.cipher); }
};

ClientStream::ClientStream(ServerConfig config, ContextPtr context, SocksAddr target)
    : state_(std::make_unique<State>(std::move(config), std::move(context), std::move(target))) {}
ClientStream::~ClientStream() = default;
ClientStream::ClientStream(ClientStream&&) noexcept = default;

CodecResult<void> ClientStream::State::start(std::span<const std::uint8_t> plaintext, Bytes& wire) {
  const Cipher cipher = config.cipher;
  if (config.key.size() != key_size(cipher)) return std::unexpected(config_error("key has the wrong size"));
  request_salt.resize(salt_size(cipher));
  if (!context->random(request_salt)) return std::unexpected(internal_error("no random bytes for the salt"));
  auto made = direction_cipher(cipher, config.key, request_salt);
  if (!made) return std::unexpected(std::move(made.error()));
  out = std::move(*made);
  wire.insert(wire.end(), request_salt.begin(), request_salt.end());

  Bytes header;
  header.reserve(socks_addr_wire_size(target) + 2 + kMaxPadding);
  if (!is_2022(cipher)) {
    // The address goes in front of the first bytes, in the same chunk.
    write_socks_addr(target, header);
    const std::size_t first = std::min(plaintext.size(), max_payload(cipher) - header.size());
    header.insert(header.end(), plaintext.begin(), plaintext.begin() + static_cast<std::ptrdiff_t>(first));
    if (auto sealed = seal_data(out, max_payload(cipher), header, wire); !sealed) return sealed;
    return seal_data(out, max_payload(cipher), plaintext.subspan(first), wire);
  }

  // Identity headers: each names the next key on the way to the user's,
  // sealed under a subkey of the key of the server it is for.
  for (std::size_t i = 0; i < config.identity_keys.size(); ++i) {
    const Bytes& next = i + 1 < config.identity_keys.size() ? config.identity_keys[i + 1] : config.key;
    auto block = identity_hash(next);
    if (auto sealed = identity_block(cipher, config.identity_keys[i], request_salt, block, true); !sealed)
      return sealed;
    wire.insert(wire.end(), block.begin(), block.end());
  }

  // The variable header: address, padding (when there is no payload to
  // hide the header's size behind), and as much payload as fits.
  write_socks_addr(target, header);
  std::size_t padding = 0;
  if (plaintext.empty()) {
    std::array<std::uint8_t, 2> r{};
    if (!context->random(r)) return std::unexpected(internal_error("no random bytes for the padding"));
    padding = 1 + load_u16(r.data()) % kMaxPadding;
  }
  put_u16(header, static_cast<std::uint16_t>(padding));
  const std::size_t pad_at = header.size();
  header.resize(pad_at + padding);
  if (!context->random(std::span(header.data() + pad_at, padding))) {
    return std::unexpected(internal_error("no random bytes for the padding"));
  }
  const std::size_t first = std::min(plaintext.size(), k2022MaxPayload - header.size());
  header.insert(header.end(), plaintext.begin(), plaintext.begin() + static_cast<std::ptrdiff_t>(first));

  std::array<std::uint8_t, kFixedRequestHeader> fixed{kClientStreamType};
  store_u64(fixed.data() + 1, unix_seconds(context->now()));
  fixed[9] = static_cast<std::uint8_t>(header.size() >> 8);
  fixed[10] = static_cast<std::uint8_t>(header.size());
  if (auto sealed = append_sealed(*out.aead, fixed, wire); !sealed) return sealed;
  if (auto sealed = append_sealed(*out.aead, header, wire); !sealed) return sealed;
  return seal_data(out, k2022MaxPayload, plaintext.subspan(first), wire);
}

CodecResult<void> ClientStream::seal(std::span<const std::uint8_t> plaintext, Bytes& out) {
  auto& s = *state_;
  return s.writing.guard([&]() -> CodecResult<void> {
    if (!s.sent) {
      s.sent = true;
      return s.start(plaintext, out);
    }
    return seal_data(s.out, max_payload(s.config.cipher), plaintext, out);
  });
}

CodecResult<std::size_t> ClientStream::State::read_step(std::span<const std::uint8_t> wire, Bytes& plaintext) {
  const Cipher cipher = config.cipher;
  switch (phase) {
    case Phase::Salt: {
      const std::size_t n = salt_size(cipher);
      if (wire.size() < n) return 0;
      if (is_2022(cipher) && !sent) return std::unexpected(invalid("received a response before the request"));
      response_salt.assign(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(n));
      auto made = direction_cipher(cipher, config.key, response_salt);
      if (!made) return std::unexpected(std::move(made.error()));
      in = std::move(*made);
      if (is_stream_cipher(cipher)) {
        if (auto checked = check_salt(); !checked) return std::unexpected(std::move(checked.error()));
        phase = Phase::Stream;
      } else {
        phase = is_2022(cipher) ? Phase::ResponseHeader : Phase::Chunks;
      }
      return n;
    }
    case Phase::ResponseHeader: {
      const std::size_t header = 1 + 8 + request_salt.size() + 2;
      if (wire.size() < header + kTagBytes) return 0;
      Bytes fixed;
      if (auto opened = open_into(*in.aead, wire, header, fixed); !opened) {
        return std::unexpected(std::move(opened.error()));
      }
      if (fixed[0] != kServerStreamType)
        return std::unexpected(invalid("received TCP response header with wrong type"));
      if (!timestamp_fresh(load_u64(fixed.data() + 1), context->now())) {
        return std::unexpected(invalid("received TCP response header with stale timestamp"));
      }
      if (CRYPTO_memcmp(fixed.data() + 9, request_salt.data(), request_salt.size()) != 0) {
        return std::unexpected(invalid("received TCP response header with unmatched salt"));
      }
      if (auto checked = check_salt(); !checked) return std::unexpected(std::move(checked.error()));
      reader.set_next_length(load_u16(fixed.data() + 9 + request_salt.size()));
      phase = Phase::Chunks;
      return header + kTagBytes;
    }
    case Phase::Chunks: {
      auto n = reader.step(*in.aead, wire, plaintext);
      if (n && *n > 0) {
        if (auto checked = check_salt(); !checked) return std::unexpected(std::move(checked.error()));
      }
      return n;
    }
    case Phase::Stream:
      return run_keystream(*in.rc4, wire, plaintext);
  }
  return 0;
}

CodecResult<void> ClientStream::open(std::span<const std::uint8_t> wire, Bytes& plaintext) {
  return open_with(*state_, wire, plaintext);
}

// ---------------------------------------------------------------- server

struct ServerStream::State {
  State(ServerConfig c, ContextPtr ctx, UserManagerPtr u)
      : config(std::move(c)), context(std::move(ctx)), users(std::move(u)), reader(max_payload(config.cipher)) {
    // Only the AES editions of 2022 name users in identity headers.
    if (config.cipher != Cipher::Blake3Aes128Gcm && config.cipher != Cipher::Blake3Aes256Gcm) users.reset();
  }
  ~State() { OPENSSL_cleanse(config.key.data(), config.key.size()); }

  ServerConfig config;
  ContextPtr context;
  UserManagerPtr users;
  Sticky writing;
  Sticky reading;
  std::optional<SocksAddr> destination;
  UserPtr user;

  // Reading.
  enum class Phase : std::uint8_t { Salt, FixedHeader, VariableHeader, Chunks, Stream };
  Phase phase = Phase::Salt;
  Bytes request_salt;
  bool salt_checked = false;
  DirectionCipher in;
  ChunkReader reader;
  Inbox inbox;
  std::size_t variable_size = 0;
  Bytes address;  // AEAD and rc4-md5: the decrypted bytes until the address is whole

  // Writing.
  bool sent = false;
  DirectionCipher out;

  std::span<const std::uint8_t> session_key() const {
    return user ? std::span<const std::uint8_t>(user->key) : std::span<const std::uint8_t>(config.key);
  }
  CodecResult<void> check_salt() { return check_salt_once(salt_checked, *context, request_salt, config.cipher); }
  CodecResult<std::size_t> read_step(std::span<const std::uint8_t> wire, Bytes& plaintext);
  CodecResult<std::size_t> read_salt(std::span<const std::uint8_t> wire);
  CodecResult<void> take_address(Bytes& decrypted, std::size_t from, Bytes& plaintext);
  CodecResult<void> start(std::span<const std::uint8_t> plaintext, Bytes& wire);
};

ServerStream::ServerStream(ServerConfig config, ContextPtr context, UserManagerPtr users)
    : state_(std::make_unique<State>(std::move(config), std::move(context), std::move(users))) {}
ServerStream::~ServerStream() = default;
ServerStream::ServerStream(ServerStream&&) noexcept = default;

const std::optional<SocksAddr>& ServerStream::destination() const { return state_->destination; }
const UserPtr& ServerStream::user() const { return state_->user; }

CodecResult<std::size_t> ServerStream::State::read_salt(std::span<const std::uint8_t> wire) {
  const Cipher cipher = config.cipher;
  const std::size_t salt = salt_size(cipher);
  const std::size_t n = salt + (users ? kIdentityBytes : 0);
  if (wire.size() < n) return 0;
  if (config.key.size() != key_size(cipher)) return std::unexpected(config_error("key has the wrong size"));
  request_salt.assign(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(salt));
  if (users) {
    std::array<std::uint8_t, 16> block{};
    std::copy_n(wire.begin() + static_cast<std::ptrdiff_t>(salt), kIdentityBytes, block.begin());
    if (auto opened = identity_block(cipher, config.key, request_salt, block, false); !opened) {
      return std::unexpected(std::move(opened.error()));
    }
    user = users->find(block);
    if (!user) return std::unexpected(invalid("received TCP request header with unknown user"));
  }
  auto made = direction_cipher(cipher, session_key(), request_salt);
  if (!made) return std::unexpected(std::move(made.error()));
  in = std::move(*made);
  if (is_stream_cipher(cipher)) {
    if (auto checked = check_salt(); !checked) return std::unexpected(std::move(checked.error()));
    phase = Phase::Stream;
  } else {
    phase = is_2022(cipher) ? Phase::FixedHeader : Phase::Chunks;
  }
  return n;
}

// AEAD and rc4-md5: the request's first decrypted bytes are the address;
// `decrypted` from `from` on are new.
CodecResult<void> ServerStream::State::take_address(Bytes& decrypted, std::size_t from, Bytes& plaintext) {
  if (destination) return {};
  address.insert(address.end(), decrypted.begin() + static_cast<std::ptrdiff_t>(from), decrypted.end());
  decrypted.resize(from);
  auto size = socks_addr_size(address);
  if (!size) return std::unexpected(std::move(size.error()));
  // At most kMaxAddress bytes wait here: the size is known by the second.
  if (!*size || address.size() < **size) return {};
  std::span<const std::uint8_t> rest(address);
  auto addr = take_socks_addr(rest);
  if (!addr) return std::unexpected(std::move(addr.error()));
  destination = std::move(*addr);
  plaintext.insert(plaintext.end(), rest.begin(), rest.end());
  address.clear();
  address.shrink_to_fit();
  return {};
}

CodecResult<std::size_t> ServerStream::State::read_step(std::span<const std::uint8_t> wire, Bytes& plaintext) {
  switch (phase) {
    case Phase::Salt:
      return read_salt(wire);
    case Phase::FixedHeader: {
      if (wire.size() < kFixedRequestHeader + kTagBytes) return 0;
      std::array<std::uint8_t, kFixedRequestHeader> fixed{};
      if (auto opened = in.aead->open(wire.first(kFixedRequestHeader), fixed.data(), tag_in(wire, kFixedRequestHeader));
          !opened) {
        return std::unexpected(std::move(opened.error()));
      }
      if (fixed[0] != kClientStreamType) return std::unexpected(invalid("received TCP request header with wrong type"));
      if (!timestamp_fresh(load_u64(fixed.data() + 1), context->now())) {
        return std::unexpected(invalid("received TCP request header with stale timestamp"));
      }
      if (auto checked = check_salt(); !checked) return std::unexpected(std::move(checked.error()));
      variable_size = load_u16(fixed.data() + 9);
      phase = Phase::VariableHeader;
      return kFixedRequestHeader + kTagBytes;
    }
    case Phase::VariableHeader: {
      if (wire.size() < variable_size + kTagBytes) return 0;
      Bytes header;
      if (auto opened = open_into(*in.aead, wire, variable_size, header); !opened) {
        return std::unexpected(std::move(opened.error()));
      }
      std::span<const std::uint8_t> rest(header);
      auto addr = take_socks_addr(rest);
      if (!addr) return std::unexpected(invalid("received TCP request header with invalid address"));
      if (rest.size() < 2) return std::unexpected(invalid("received TCP request header cut short"));
      const std::size_t padding = load_u16(rest.data());
      rest = rest.subspan(2);
      if (padding > kMaxPadding || padding > rest.size()) {
        return std::unexpected(invalid("received TCP request header with invalid padding"));
      }
      rest = rest.subspan(padding);
      if (padding == 0 && rest.empty()) {
        return std::unexpected(invalid("received TCP request header with neither payload nor padding"));
      }
      destination = std::move(*addr);
      plaintext.insert(plaintext.end(), rest.begin(), rest.end());
      phase = Phase::Chunks;
      return variable_size + kTagBytes;
    }
    case Phase::Chunks: {
      const std::size_t from = plaintext.size();
      auto n = reader.step(*in.aead, wire, plaintext);
      if (!n || *n == 0) return n;
      if (auto checked = check_salt(); !checked) return std::unexpected(std::move(checked.error()));
      if (auto taken = take_address(plaintext, from, plaintext); !taken)
        return std::unexpected(std::move(taken.error()));
      return n;
    }
    case Phase::Stream: {
      const std::size_t from = plaintext.size();
      auto n = run_keystream(*in.rc4, wire, plaintext);
      if (!n || *n == 0) return n;
      if (auto taken = take_address(plaintext, from, plaintext); !taken)
        return std::unexpected(std::move(taken.error()));
      return n;
    }
  }
  return 0;
}

CodecResult<void> ServerStream::open(std::span<const std::uint8_t> wire, Bytes& plaintext) {
  return open_with(*state_, wire, plaintext);
}

CodecResult<void> ServerStream::State::start(std::span<const std::uint8_t> plaintext, Bytes& wire) {
  const Cipher cipher = config.cipher;
  Bytes salt(salt_size(cipher));
  if (!context->random(salt)) return std::unexpected(internal_error("no random bytes for the salt"));
  auto made = direction_cipher(cipher, session_key(), salt);
  if (!made) return std::unexpected(std::move(made.error()));
  out = std::move(*made);
  wire.insert(wire.end(), salt.begin(), salt.end());
  if (!is_2022(cipher)) return seal_data(out, max_payload(cipher), plaintext, wire);

  // The response header names the request's salt and the size of the
  // first chunk, which follows it without a length of its own.
  const std::size_t first = std::min(plaintext.size(), k2022MaxPayload);
  Bytes header = {kServerStreamType};
  put_u64(header, unix_seconds(context->now()));
  header.insert(header.end(), request_salt.begin(), request_salt.end());
  put_u16(header, static_cast<std::uint16_t>(first));
  if (auto sealed = append_sealed(*out.aead, header, wire); !sealed) return sealed;
  if (auto sealed = append_sealed(*out.aead, plaintext.first(first), wire); !sealed) return sealed;
  return seal_data(out, k2022MaxPayload, plaintext.subspan(first), wire);
}

CodecResult<void> ServerStream::seal(std::span<const std::uint8_t> plaintext, Bytes& out) {
  auto& s = *state_;
  if (!s.destination) return std::unexpected(internal_error("a response before the request header"));
  return s.writing.guard([&]() -> CodecResult<void> {
    if (!s.sent) {
      // Nothing goes out before there are bytes to answer with.
      if (plaintext.empty()) return {};
      s.sent = true;
      return s.start(plaintext, out);
    }
    return seal_data(s.out, max_payload(s.config.cipher), plaintext, out);
  });
}

}  // namespace vexo::engine::proxy::shadowsocks::codec
