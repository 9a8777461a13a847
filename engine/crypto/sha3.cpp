/*
 * Hashes through OpenSSL's EVP interface. A one-shot call takes an algorithm object kept for the
 * whole process, lets absorb feed the parts in order into a fresh context, and finishes in digest
 * for the fixed lengths or in squeeze for SHAKE. ShakeReader uses squeeze too, once in its
 * constructor and again when a read passes the end of what it holds. It stores the spans of its
 * input, not their bytes.
 */
#include "engine/crypto/sha3.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>

namespace vexo::engine::crypto::sha3 {

namespace {

[[noreturn]] void crypto_failure(const char* what) { throw std::runtime_error(std::string("crypto: ") + what); }

// Fetched once: an implicit fetch on every init costs more than a short hash.
const EVP_MD* fetched(const char* name) {
  const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) crypto_failure(name);
  return md;
}

// The function-local static makes the first fetch thread-safe and keeps the pointer for the life
// of the process, so nobody frees it. If the fetch throws, the static stays unset and the next
// call tries again.
const EVP_MD* md_sha3_256() {
  static const EVP_MD* md = fetched("SHA3-256");
  return md;
}
const EVP_MD* md_sha3_512() {
  static const EVP_MD* md = fetched("SHA3-512");
  return md;
}
const EVP_MD* md_shake(Shake kind) {
  static const EVP_MD* md128 = fetched("SHAKE128");
  static const EVP_MD* md256 = fetched("SHAKE256");
  return kind == Shake::k128 ? md128 : md256;
}

struct CtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Ctx = std::unique_ptr<EVP_MD_CTX, CtxFree>;

Ctx absorb(const EVP_MD* md, std::span<const Bytes> parts) {
  Ctx ctx(EVP_MD_CTX_new());
  // After the first failure `ok` short-circuits the remaining calls, so a null context is never
  // initialised or updated.
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), md, nullptr) == 1;
  for (const Bytes part : parts) ok = ok && EVP_DigestUpdate(ctx.get(), part.data(), part.size()) == 1;
  if (!ok) crypto_failure("digest");
  return ctx;
}

void digest(const EVP_MD* md, std::initializer_list<Bytes> parts, std::span<std::uint8_t> out) {
  const Ctx ctx = absorb(md, std::span(parts.begin(), parts.size()));
  unsigned len = 0;
  // The length is compared only after the digest is written, so `out` must already have the room;
  // the fixed-size spans of sha3_256 and sha3_512 see to that.
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != out.size()) crypto_failure("digest");
}

void squeeze(Shake kind, std::span<const Bytes> parts, std::span<std::uint8_t> out) {
  const Ctx ctx = absorb(md_shake(kind), parts);
  if (EVP_DigestFinalXOF(ctx.get(), out.data(), out.size()) != 1) crypto_failure("shake");
}

}  // namespace

void sha3_256(std::initializer_list<Bytes> parts, std::span<std::uint8_t, 32> out) {
  digest(md_sha3_256(), parts, out);
}

void sha3_512(std::initializer_list<Bytes> parts, std::span<std::uint8_t, 64> out) {
  digest(md_sha3_512(), parts, out);
}

void shake(Shake kind, std::initializer_list<Bytes> parts, std::span<std::uint8_t> out) {
  squeeze(kind, std::span(parts.begin(), parts.size()), out);
}

ShakeReader::ShakeReader(Shake kind, std::initializer_list<Bytes> parts, std::size_t first) : kind_(kind) {
  // This must come before the copy and the squeeze, which would otherwise write past parts_ or
  // buffer_.
  if (parts.size() > kMaxParts || first == 0 || first > kBuffer) crypto_failure("shake reader set-up");
  std::copy(parts.begin(), parts.end(), parts_.begin());
  part_count_ = parts.size();
  squeezed_ = first;
  squeeze(kind_, std::span(parts_.data(), part_count_), std::span(buffer_.data(), squeezed_));
}

void ShakeReader::read(std::span<std::uint8_t> out) {
  if (position_ + out.size() > squeezed_) {
    // With 168 bytes squeezed, 160 read and 20 wanted, 180 exceeds 168 and the new length is
    // max(336, 180) = 336. The output is made again from its first byte, so position_ stays valid
    // at 160.
    squeezed_ = std::max(2 * squeezed_, position_ + out.size());
    longer_.resize(squeezed_);
    squeeze(kind_, std::span(parts_.data(), part_count_), longer_);
  }
  const std::uint8_t* from = (longer_.empty() ? buffer_.data() : longer_.data()) + position_;
  std::copy(from, from + out.size(), out.begin());
  position_ += out.size();
}

}  // namespace vexo::engine::crypto::sha3
