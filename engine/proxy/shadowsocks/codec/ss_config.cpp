// Cipher names and sizes, the keys of a server and of its users, and the
// context's replay stores.

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <deque>
#include <list>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "base/encoding/base64.hpp"
#include "engine/proxy/shadowsocks/codec/ss_codec.hpp"
#include "engine/proxy/shadowsocks/codec/ss_primitives.hpp"

namespace vexo::engine::proxy::shadowsocks::codec {

using namespace detail;

namespace {

// One row of the cipher table. key_size is in bytes and doubles as the salt length through
// salt_size.
struct CipherInfo {
  Cipher cipher;
  std::string_view name;
  std::size_t key_size;
};

// The name, key_size and salt_size lookups read this table, so a new Cipher value needs a row here
// and the array size raised with it.
constexpr std::array<CipherInfo, 8> kCiphers = {{
    {Cipher::Aes128Gcm, "aes-128-gcm", 16},
    {Cipher::Aes256Gcm, "aes-256-gcm", 32},
    {Cipher::Chacha20IetfPoly1305, "chacha20-ietf-poly1305", 32},
    {Cipher::XChacha20IetfPoly1305, "xchacha20-ietf-poly1305", 32},
    {Cipher::Blake3Aes128Gcm, "2022-blake3-aes-128-gcm", 16},
    {Cipher::Blake3Aes256Gcm, "2022-blake3-aes-256-gcm", 32},
    {Cipher::Blake3Chacha20Poly1305, "2022-blake3-chacha20-ietf-poly1305", 32},
    {Cipher::Rc4Md5, "rc4-md5", 16},
}};

const CipherInfo& info(Cipher cipher) {
  for (const auto& entry : kCiphers) {
    if (entry.cipher == cipher) return entry;
  }
  // A value without a row gets the first one, aes-128-gcm with 16 bytes, so the reference is valid
  // for whatever value comes in.
  return kCiphers.front();
}

// A 2022 key from its base64 text; `what` names it in the error, never
// the text itself.
CodecResult<Bytes> decode_2022_key(Cipher cipher, std::string_view text, std::string_view what) {
  auto bytes = encoding::base64_decode(text);
  if (!bytes) return std::unexpected(config_error(std::string(what) + " is not valid base64"));
  if (bytes->size() != key_size(cipher)) {
    const std::size_t got = bytes->size();
    // A key of the wrong length may still be a real secret with a typo or for another cipher, so
    // its bytes are wiped before the buffer is freed.
    OPENSSL_cleanse(bytes->data(), bytes->size());
    return std::unexpected(config_error(std::string(what) + " must decode to " + std::to_string(key_size(cipher)) +
                                        " bytes for " + std::string(cipher_name(cipher)) + ", not " +
                                        std::to_string(got)));
  }
  return std::move(*bytes);
}

// The 2022 ChaCha20 cipher is left out on purpose: identity headers are AES blocks. Both iPSK
// chains and named users are refused through this test.
bool has_identity_headers(Cipher cipher) {
  return cipher == Cipher::Blake3Aes128Gcm || cipher == Cipher::Blake3Aes256Gcm;
}

}  // namespace

// The match is exact and case-sensitive: "aes-128-gcm" is found, "AES-128-GCM" gives nullopt.
std::optional<Cipher> cipher_from_name(std::string_view name) {
  for (const auto& entry : kCiphers) {
    if (entry.name == name) return entry.cipher;
  }
  return std::nullopt;
}

std::string_view cipher_name(Cipher cipher) { return info(cipher).name; }

bool is_2022(Cipher cipher) {
  return cipher == Cipher::Blake3Aes128Gcm || cipher == Cipher::Blake3Aes256Gcm ||
         cipher == Cipher::Blake3Chacha20Poly1305;
}

bool is_stream_cipher(Cipher cipher) { return cipher == Cipher::Rc4Md5; }

std::size_t key_size(Cipher cipher) { return info(cipher).key_size; }

// The salt is as long as the key: 16 bytes for aes-128-gcm, 32 for aes-256-gcm. The same rule
// gives rc4-md5 its 16-byte IV.
std::size_t salt_size(Cipher cipher) { return key_size(cipher); }

// Turns the configured password into keys in one of two ways: older ciphers hash any text with
// bytes_to_key, 2022 ciphers take base64 keys of the exact length. The first bad part ends the
// call with an error, and the half-filled config is dropped.
CodecResult<ServerConfig> make_server_config(Cipher cipher, std::string_view password) {
  ServerConfig config;
  config.cipher = cipher;
  if (!is_2022(cipher)) {
    // An empty password derives the one key everybody can compute.
    if (password.empty()) return std::unexpected(config_error(std::string(cipher_name(cipher)) + " needs a password"));
    config.key = bytes_to_key(password, key_size(cipher));
    return config;
  }
  // "iPSK1:iPSK2:...:uPSK": the identity keys of the servers on the way,
  // then the user's own key.
  std::vector<std::string_view> parts;
  // Splits without copying. For "a:b" the first round finds the colon at 1 and stores "a", the
  // second starts at 2, finds none, stores "b" and stops. At least one part results, and an empty
  // part, as in "a::b", is kept so that it meets the same length check as the others.
  for (std::size_t start = 0;;) {
    const std::size_t colon = password.find(':', start);
    parts.push_back(password.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  // A single part is fine for each 2022 cipher; a chain needs identity headers to carry it.
  if (parts.size() > 1 && !has_identity_headers(cipher)) {
    return std::unexpected(config_error(std::string(cipher_name(cipher)) + " has no identity headers for iPSK keys"));
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // With three parts A:B:C, A and B go to identity_keys in that order and C becomes config.key.
    const bool last = i + 1 == parts.size();
    auto key = decode_2022_key(cipher, parts[i], last ? "2022 key" : "2022 identity key");
    if (!key) return std::unexpected(std::move(key.error()));
    if (last) {
      config.key = std::move(*key);
    } else {
      config.identity_keys.push_back(std::move(*key));
    }
  }
  return config;
}

// A user has one key, so the password is decoded whole and a colon is not treated as a separator.
CodecResult<UserPtr> make_user(Cipher cipher, std::string name, std::string_view password) {
  if (!has_identity_headers(cipher)) {
    return std::unexpected(config_error(std::string(cipher_name(cipher)) + " has no identity headers for users"));
  }
  auto key = decode_2022_key(cipher, password, "user key");
  if (!key) return std::unexpected(std::move(key.error()));
  auto user = std::make_shared<User>();
  user->name = std::move(name);
  // The hash must be taken before the key is moved into the user below; afterwards *key would be
  // empty.
  const auto hash = identity_hash(*key);
  user->identity_hash.assign(hash.begin(), hash.end());
  user->key = std::move(*key);
  return UserPtr(std::move(user));
}

// Null pointers are dropped here, because find dereferences the entries without a check.
// Duplicates are kept, and find then returns the one added first.
void UserManager::add(UserPtr user) {
  if (user) users_.push_back(std::move(user));
}

UserPtr UserManager::find(std::span<const std::uint8_t> identity_hash) const {
  for (const auto& user : users_) {
    // The lengths are compared first because CRYPTO_memcmp reads the given number of bytes from
    // both sides. Its running time does not depend on where two hashes differ.
    if (user->identity_hash.size() == identity_hash.size() &&
        CRYPTO_memcmp(user->identity_hash.data(), identity_hash.data(), identity_hash.size()) == 0) {
      return user;
    }
  }
  return nullptr;
}

std::size_t UserManager::size() const { return users_.size(); }

// ---------------------------------------------------------------- Context

namespace {

// Bounds of the replay stores. A salt of an AEAD cipher can only be pushed
// out by newer ones; a 2022 salt and a 2022 UDP session are dropped once
// their timestamps (30 s either way) would refuse a replay anyway.
constexpr std::size_t kMaxSalts = std::size_t{1} << 17;
constexpr std::size_t kMaxUdpSessions = std::size_t{1} << 14;
// A timestamp can be 30 s ahead when first seen and is accepted until it is 30 s behind, which
// makes a span of 60 s to remember.
constexpr auto k2022Memory = std::chrono::seconds(60);
// Packet ids this far behind the newest one of a session are refused.
constexpr std::size_t kWindowBits = 1024;

using TimePoint = std::chrono::system_clock::time_point;

// Sliding record of the packet ids seen in one UDP session. top is the highest id accepted, and
// last is the time of the latest accepted packet.
struct PacketWindow {
  std::uint64_t session_id = 0;
  std::uint64_t top = 0;
  std::bitset<kWindowBits> seen;  // bit i: packet top - i
  TimePoint last;
};

// Returns true once per id. With top 10, id 13 shifts the bits by 3, so packet 10 moves from bit 0
// to bit 3. Id 11 then lies 2 back: its bit is clear, so it is accepted the first time and refused
// the second.
bool accept_packet(PacketWindow& w, std::uint64_t id) {
  if (id > w.top) {
    const std::uint64_t shift = id - w.top;
    // A jump of 1024 or more pushes each old bit out of the window, so nothing is left to shift.
    if (shift >= kWindowBits) {
      w.seen.reset();
    } else {
      w.seen <<= static_cast<std::size_t>(shift);
    }
    w.seen.set(0);
    w.top = id;
    return true;
  }
  const std::uint64_t back = w.top - id;
  // The range test must come first, since bitset::test throws for a position outside the set.
  if (back >= kWindowBits || w.seen.test(static_cast<std::size_t>(back))) return false;
  w.seen.set(static_cast<std::size_t>(back));
  return true;
}

}  // namespace

// Replay memory of one Context. The mutex guards all of it, and the helpers below expect the
// caller to hold it.
struct Context::Replay {
  std::mutex mutex;
  struct Salt {
    std::string bytes;
    TimePoint expires;
  };
  // Holds the same salts as the two queues together, each salt standing in one queue. Insert and
  // drop must touch both sides, or the size limit and the duplicate test drift apart.
  std::unordered_set<std::string> salts;
  // Oldest first: AEAD salts, and 2022 salts, whose times rise along it.
  std::deque<Salt> aead_order;
  std::deque<Salt> edition_order;
  // Least recently used first.
  std::list<PacketWindow> windows;
  // Points into the list. List iterators survive splicing and the removal of other elements, so a
  // session can move to the back without an update here.
  std::unordered_map<std::uint64_t, std::list<PacketWindow>::iterator> window_index;

  // The queue must not be empty. The set entry goes first, because its key is read from the front
  // element.
  void drop_front(std::deque<Salt>& order) {
    salts.erase(order.front().bytes);
    order.pop_front();
  }

  void prune_salts(TimePoint now) {
    while (!edition_order.empty() && edition_order.front().expires <= now) drop_front(edition_order);
    // At the limit the longer queue gives way, so a flood of one kind of salt mostly pushes out
    // its own kind. expires is not looked at for AEAD salts.
    while (salts.size() >= kMaxSalts)
      drop_front(edition_order.size() >= aead_order.size() ? edition_order : aead_order);
  }

  void prune_windows(TimePoint now) {
    // The front is the session idle longest, so the loop can stop at the first one still in use.
    // Stopping below the limit leaves room for the window about to be added.
    while (!windows.empty() && (windows.size() >= kMaxUdpSessions || windows.front().last + k2022Memory <= now)) {
      window_index.erase(windows.front().session_id);
      windows.pop_front();
    }
  }
};

Context::Context(CodecEnvironment environment)
    : environment_(std::move(environment)), replay_(std::make_unique<Replay>()) {}

// Defined here because unique_ptr needs the complete Replay type to delete it.
Context::~Context() = default;

std::chrono::system_clock::time_point Context::now() const {
  return environment_.now ? environment_.now() : std::chrono::system_clock::now();
}

// False means the bytes must not be used. A configured source reports no status and counts as
// success; otherwise RAND_bytes has to return 1.
bool Context::random(std::span<std::uint8_t> out) const {
  if (out.empty()) return true;
  if (environment_.random) {
    environment_.random(out);
    return true;
  }
  return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

// Returns false for a salt already held. Testing and inserting happen under one lock, so two
// connections with the same salt cannot both pass.
bool Context::check_and_remember_salt(std::span<const std::uint8_t> salt, bool expires) {
  const TimePoint now = this->now();
  std::string key(salt.begin(), salt.end());
  std::lock_guard lock(replay_->mutex);
  auto& r = *replay_;
  // Pruning comes before the insert, so an expired 2022 salt no longer counts as a duplicate.
  r.prune_salts(now);
  if (!r.salts.insert(key).second) return false;
  (expires ? r.edition_order : r.aead_order).push_back({std::move(key), now + k2022Memory});
  return true;
}

// The first packet of a session opens a window with its id as top, whatever the id is; later ones
// go through accept_packet.
bool Context::check_and_remember_packet(std::uint64_t session_id, std::uint64_t packet_id) {
  const TimePoint now = this->now();
  std::lock_guard lock(replay_->mutex);
  auto& r = *replay_;
  auto found = r.window_index.find(session_id);
  if (found != r.window_index.end() && found->second->last + k2022Memory <= now) {
    // Idle past the timestamps' reach: whatever it saw cannot come back.
    r.windows.erase(found->second);
    r.window_index.erase(found);
    found = r.window_index.end();
  }
  if (found == r.window_index.end()) {
    r.prune_windows(now);
    PacketWindow fresh;
    fresh.session_id = session_id;
    fresh.top = packet_id;
    fresh.seen.set(0);
    fresh.last = now;
    r.windows.push_back(fresh);
    r.window_index.emplace(session_id, std::prev(r.windows.end()));
    return true;
  }
  // A refused packet changes neither last nor the list order, so replays cannot keep an idle
  // session alive.
  if (!accept_packet(*found->second, packet_id)) return false;
  found->second->last = now;
  r.windows.splice(r.windows.end(), r.windows, found->second);
  return true;
}

}  // namespace vexo::engine::proxy::shadowsocks::codec
