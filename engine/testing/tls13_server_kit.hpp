#pragma once
// For tests (header-only): what the project's own TLS 1.3 test servers
// (REALITY's, ECH's) share beneath their wire code: byte writers, SHA-256,
// HMAC, HKDF and HKDF-Expand-Label, AES-GCM, x25519 and the record nonce,
// all on OpenSSL's primitives and none of our client's code, so that each
// server still checks the client independently; and the listener on
// 127.0.0.1 with a thread per connection.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vexo::engine::test_support::tls13_server {

using Bytes = std::vector<std::uint8_t>;
using View = std::span<const std::uint8_t>;

inline void put16(Bytes& out, std::size_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
inline void put24(Bytes& out, std::size_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  put16(out, v & 0xffff);
}
inline void append(Bytes& out, View b) { out.insert(out.end(), b.begin(), b.end()); }

inline bool write_all(int fd, View b) {
  std::size_t done = 0;
  while (done < b.size()) {
    const ssize_t n = ::send(fd, b.data() + done, b.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

inline Bytes sha256(View data) {
  Bytes out(32);
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

inline Bytes hmac(const EVP_MD* md, View key, View data) {
  Bytes out(EVP_MD_size(md));
  unsigned int len = 0;
  static const std::uint8_t zero = 0;
  HMAC(md, key.empty() ? &zero : key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len);
  return out;
}
// SHA-256 from here on: the servers' one suite is TLS_AES_128_GCM_SHA256.
inline Bytes hmac(View key, View data) { return hmac(EVP_sha256(), key, data); }

// An empty salt is the hash length of zeros, which HMAC pads to the same key.
inline Bytes hkdf_extract(View salt, View ikm) { return hmac(salt, ikm); }

inline Bytes hkdf_expand(View prk, View info, std::size_t length) {
  Bytes out;
  Bytes t;
  for (std::uint8_t i = 1; out.size() < length; ++i) {
    Bytes block = t;
    append(block, info);
    block.push_back(i);
    t = hmac(prk, block);
    append(out, t);
  }
  out.resize(length);
  return out;
}

inline Bytes expand_label(View secret, std::string_view label, View context, std::size_t length) {
  // Sized once and written in place: byte-wise push_back between inserts
  // makes GCC 12 at -O3 report a write past a zero-sized block.
  const std::string_view prefix = "tls13 ";
  Bytes info(2 + 1 + prefix.size() + label.size() + 1 + context.size());
  info[0] = static_cast<std::uint8_t>(length >> 8);
  info[1] = static_cast<std::uint8_t>(length);
  info[2] = static_cast<std::uint8_t>(prefix.size() + label.size());
  auto at = std::copy(prefix.begin(), prefix.end(), info.begin() + 3);
  at = std::copy(label.begin(), label.end(), at);
  *at++ = static_cast<std::uint8_t>(context.size());
  std::copy(context.begin(), context.end(), at);
  return hkdf_expand(secret, info, length);
}

inline Bytes derive_secret(View secret, std::string_view label, View transcript) {
  return expand_label(secret, label, sha256(transcript), 32);
}

// AES-GCM seal/open: `in` when opening is the ciphertext and its 16-byte tag.
inline std::optional<Bytes> gcm(bool seal, const EVP_CIPHER* cipher, View key, View nonce, View aad, View in) {
  if (!seal && in.size() < 16) return std::nullopt;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const std::size_t body = seal ? in.size() : in.size() - 16;
  Bytes out(body + (seal ? 16 : 0));
  int len = 0;
  bool ok = EVP_CipherInit_ex(ctx, cipher, nullptr, nullptr, nullptr, seal ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1 &&
            EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data(), seal ? 1 : 0) == 1 &&
            EVP_CipherUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
            EVP_CipherUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(body)) == 1;
  if (ok && !seal) {
    ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<std::uint8_t*>(in.data() + body)) == 1;
  }
  int tail = 0;
  ok = ok && EVP_CipherFinal_ex(ctx, out.data() + len, &tail) == 1;
  if (ok && seal) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + body) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return out;
}

// The nonce of record number `sequence` under `iv` (RFC 8446, 5.3).
inline Bytes record_nonce(View iv, std::uint64_t sequence) {
  Bytes n(iv.begin(), iv.end());
  for (int i = 0; i < 8; ++i) n[4 + i] ^= static_cast<std::uint8_t>(sequence >> (56 - 8 * i));
  return n;
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

inline std::optional<Bytes> x25519(View private_key, View peer) {
  Pkey mine(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
  Pkey theirs(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()));
  if (!mine || !theirs) return std::nullopt;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(mine.get(), nullptr);
  Bytes out(32);
  std::size_t len = out.size();
  const bool ok = ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, theirs.get()) == 1 &&
                  EVP_PKEY_derive(ctx, out.data(), &len) == 1 && len == 32;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return out;
}

inline Bytes x25519_public(View private_key) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
  Bytes pub(32);
  std::size_t len = pub.size();
  EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len);
  return pub;
}

inline Bytes random_bytes(std::size_t n) {
  Bytes out(n);
  RAND_bytes(out.data(), static_cast<int>(n));
  return out;
}

// A TCP listener on 127.0.0.1 (an ephemeral port) with a thread per
// connection: `serve` runs on each accepted socket, which is closed after
// it. The destructor stops accepting, shuts down every socket still open
// (accepted or tracked) and joins the threads. An owner whose `serve` uses
// its other members declares the listener last, so that it goes first.
class LoopbackThreadListener {
 public:
  using Serve = std::function<void(int fd)>;

  explicit LoopbackThreadListener(Serve serve) : serve_(std::move(serve)) {
    ::signal(SIGPIPE, SIG_IGN);
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~LoopbackThreadListener() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : connections_) t.join();
    ::close(listen_fd_);
  }
  LoopbackThreadListener(const LoopbackThreadListener&) = delete;
  LoopbackThreadListener& operator=(const LoopbackThreadListener&) = delete;

  std::uint16_t port() const { return port_; }

  // A socket a connection opened of its own (to a backend): shut down with
  // the rest, at once when the listener is already stopping.
  void track(int fd) {
    std::lock_guard lock(mutex_);
    open_fds_.push_back(fd);
    if (stopping_) ::shutdown(fd, SHUT_RDWR);
  }
  void forget(int fd) {
    std::lock_guard lock(mutex_);
    open_fds_.erase(std::find(open_fds_.begin(), open_fds_.end(), fd));
  }

 private:
  void accept_loop() {
    for (;;) {
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      std::lock_guard lock(mutex_);
      open_fds_.push_back(fd);
      connections_.emplace_back([this, fd] {
        serve_(fd);
        forget(fd);
        ::close(fd);
      });
    }
  }

  Serve serve_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex mutex_;
  bool stopping_ = false;
  std::vector<int> open_fds_;
  std::vector<std::thread> connections_;
};

}  // namespace vexo::engine::test_support::tls13_server
