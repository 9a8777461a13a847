/*
 * Computes BLAKE3 hashes and derived keys of any output length from input fed in pieces. update
 * fills a 64-byte block, blocks chain into 1024-byte chunks, and finished chunks go through
 * push_chunk onto a stack of subtree values. The last block and the last chunk are held back until
 * more input proves they are not the end, because the end is compressed with other flags. finalize
 * folds the stack into a copy of that pending state, so the hasher itself does not change.
 */
#include "engine/crypto/blake3.hpp"

#include <algorithm>

namespace vexo::engine::crypto::blake3 {

namespace {

using Words8 = std::array<std::uint32_t, 8>;
using Words16 = std::array<std::uint32_t, 16>;

constexpr Words8 kIv = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A, 0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
// Entry i names the old word that moves to place i: after one step word 0 is the former word 2 and
// word 1 the former word 6.
constexpr std::array<std::uint8_t, 16> kPermutation = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};

constexpr std::size_t kChunkLen = 1024;
// The flags are separate bits that are OR-ed together and fed into the state, so equal bytes in
// different roles compress differently. A message of one block ends with start, end and root: 1 +
// 2 + 8 = 11.
constexpr std::uint32_t kChunkStart = 1;
constexpr std::uint32_t kChunkEnd = 2;
constexpr std::uint32_t kParent = 4;
constexpr std::uint32_t kRoot = 8;
constexpr std::uint32_t kDeriveKeyContext = 32;
constexpr std::uint32_t kDeriveKeyMaterial = 64;

// n must lie in 1 to 31, since 0 would shift by the full 32 bits, which is undefined.
constexpr std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void g(Words16& s, int a, int b, int c, int d, std::uint32_t mx, std::uint32_t my) {
  s[a] = s[a] + s[b] + mx;
  s[d] = rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + my;
  s[d] = rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 7);
}

// The first four calls mix the columns of the 4x4 state and the last four its diagonals. The
// diagonals read what the columns wrote, so the two groups cannot trade places.
void round(Words16& s, const Words16& m) {
  g(s, 0, 4, 8, 12, m[0], m[1]);
  g(s, 1, 5, 9, 13, m[2], m[3]);
  g(s, 2, 6, 10, 14, m[4], m[5]);
  g(s, 3, 7, 11, 15, m[6], m[7]);
  g(s, 0, 5, 10, 15, m[8], m[9]);
  g(s, 1, 6, 11, 12, m[10], m[11]);
  g(s, 2, 7, 8, 13, m[12], m[13]);
  g(s, 3, 4, 9, 14, m[14], m[15]);
}

Words16 compress(const Words8& cv, const Words16& block, std::uint64_t counter, std::uint32_t block_len,
                 std::uint32_t flags) {
  Words16 s = {cv[0],
               cv[1],
               cv[2],
               cv[3],
               cv[4],
               cv[5],
               cv[6],
               cv[7],
               kIv[0],
               kIv[1],
               kIv[2],
               kIv[3],
               static_cast<std::uint32_t>(counter),
               static_cast<std::uint32_t>(counter >> 32),
               block_len,
               flags};
  Words16 m = block;
  for (int r = 0; r < 7; ++r) {
    round(s, m);
    // No round follows the seventh, so its permutation would go unused.
    if (r == 6) break;
    Words16 permuted{};
    for (std::size_t i = 0; i < 16; ++i) permuted[i] = m[kPermutation[i]];
    m = permuted;
  }
  // The low word must take in the high one before the high one is overwritten. Chaining values
  // keep just the low eight words; the high eight serve root_bytes.
  for (std::size_t i = 0; i < 8; ++i) {
    s[i] ^= s[i + 8];
    s[i + 8] ^= cv[i];
  }
  return s;
}

Words16 block_words(std::span<const std::uint8_t, 64> block) {
  Words16 w{};
  for (std::size_t i = 0; i < 16; ++i) {
    // Little-endian on any host. Widening before the shift keeps the top byte out of a signed
    // int's sign bit.
    w[i] = static_cast<std::uint32_t>(block[4 * i]) | static_cast<std::uint32_t>(block[4 * i + 1]) << 8 |
           static_cast<std::uint32_t>(block[4 * i + 2]) << 16 | static_cast<std::uint32_t>(block[4 * i + 3]) << 24;
  }
  return w;
}

Words8 first8(const Words16& w) {
  Words8 out{};
  std::copy_n(w.begin(), 8, out.begin());
  return out;
}

// What a node compresses to: its chaining value, or at the root any number
// of output blocks.
struct Output {
  Words8 cv;
  Words16 block;
  std::uint64_t counter;
  std::uint32_t block_len;
  std::uint32_t flags;

  Words8 chaining_value() const { return first8(compress(cv, block, counter, block_len, flags)); }

  void root_bytes(std::span<std::uint8_t> out) const {
    std::uint64_t output_block = 0;
    std::size_t at = 0;
    while (at < out.size()) {
      // The stored counter gives way to the output block number, and nothing else varies between
      // blocks. 131 bytes take three compressions, 64 + 64 + 3, and a shorter output is a prefix
      // of a longer one.
      const Words16 words = compress(cv, block, output_block++, block_len, flags | kRoot);
      for (std::size_t i = 0; i < 64 && at < out.size(); ++i, ++at) {
        out[at] = static_cast<std::uint8_t>(words[i / 4] >> (8 * (i % 4)));
      }
    }
  }
};

// A parent starts from the key, not from a child's value, and always has counter 0 and a full
// block. Left and right must keep input order.
Output parent_output(const Words8& left, const Words8& right, const Words8& key, std::uint32_t flags) {
  Words16 block{};
  std::copy(left.begin(), left.end(), block.begin());
  std::copy(right.begin(), right.end(), block.begin() + 8);
  return Output{key, block, 0, 64, flags | kParent};
}

}  // namespace

Hasher::Hasher() : Hasher(kIv, 0) {}

// The key is stored as well as loaded, because later chunks and all parents start from it again.
Hasher::Hasher(const std::array<std::uint32_t, 8>& key, std::uint32_t flags) : key_(key), flags_(flags) {
  chunk_.cv = key;
  chunk_.flags = flags;
}

Hasher Hasher::derive_key(std::string_view context) {
  Hasher context_hasher(kIv, kDeriveKeyContext);
  context_hasher.update(std::span(reinterpret_cast<const std::uint8_t*>(context.data()), context.size()));
  std::array<std::uint8_t, 32> context_key{};
  context_hasher.finalize(context_key);
  Words8 key{};
  for (std::size_t i = 0; i < 8; ++i) {
    key[i] = static_cast<std::uint32_t>(context_key[4 * i]) | static_cast<std::uint32_t>(context_key[4 * i + 1]) << 8 |
             static_cast<std::uint32_t>(context_key[4 * i + 2]) << 16 |
             static_cast<std::uint32_t>(context_key[4 * i + 3]) << 24;
  }
  return Hasher(key, kDeriveKeyMaterial);
}

// A completed chunk merges with every finished subtree of its size: as
// many as the trailing zero bits of the chunk count.
void Hasher::push_chunk(const std::array<std::uint32_t, 8>& chunk_cv, std::uint64_t total_chunks) {
  // total_chunks counts this chunk and must not be 0, or the loop would not end. For chunk 4
  // (binary 100) the stack holds the pair 1-2 and chunk 3: the loop joins 3 with 4, then 1-2 with
  // 3-4, and leaves one entry.
  Words8 cv = chunk_cv;
  while ((total_chunks & 1) == 0) {
    cv = parent_output(stack_[--stack_len_], cv, key_, flags_).chaining_value();
    total_chunks >>= 1;
  }
  stack_[stack_len_++] = cv;
}

void Hasher::update(std::span<const std::uint8_t> input) {
  while (!input.empty()) {
    if (chunk_.len() == kChunkLen) {
      // Only now is the chunk known not to be the last one (the root).
      const Output out{chunk_.cv, block_words(chunk_.block), chunk_.counter, chunk_.block_len,
                       chunk_.flags | kChunkEnd | (chunk_.blocks_compressed == 0 ? kChunkStart : 0)};
      const std::uint64_t total = chunk_.counter + 1;
      push_chunk(out.chaining_value(), total);
      chunk_ = ChunkState{};
      chunk_.cv = key_;
      chunk_.counter = total;
      chunk_.flags = flags_;
    }
    const std::size_t take = std::min(kChunkLen - chunk_.len(), input.size());
    auto part = input.first(take);
    input = input.subspan(take);
    while (!part.empty()) {
      // A full block waits until another byte arrives. After 64 bytes nothing is compressed; the
      // 65th compresses the first block and sits alone in the next. No end flag is needed here,
      // since more of the chunk follows.
      if (chunk_.block_len == 64) {
        const std::uint32_t start = chunk_.blocks_compressed == 0 ? kChunkStart : 0;
        chunk_.cv = first8(compress(chunk_.cv, block_words(chunk_.block), chunk_.counter, 64, chunk_.flags | start));
        ++chunk_.blocks_compressed;
        // A short last block is compressed with zeros behind its bytes, so old bytes must not
        // linger.
        chunk_.block.fill(0);
        chunk_.block_len = 0;
      }
      const std::size_t n = std::min<std::size_t>(64 - chunk_.block_len, part.size());
      std::copy_n(part.begin(), n, chunk_.block.begin() + chunk_.block_len);
      chunk_.block_len = static_cast<std::uint8_t>(chunk_.block_len + n);
      part = part.subspan(n);
    }
  }
}

void Hasher::finalize(std::span<std::uint8_t> out) const {
  Output output{chunk_.cv, block_words(chunk_.block), chunk_.counter, chunk_.block_len,
                chunk_.flags | kChunkEnd | (chunk_.blocks_compressed == 0 ? kChunkStart : 0)};
  // Folds from the top, the smallest and latest subtree, down to the oldest. After 3073 bytes the
  // stack holds chunks 1-2 and chunk 3: the pending byte joins chunk 3, and the result joins 1-2.
  // With an empty stack the chunk itself is the root.
  for (std::size_t i = stack_len_; i > 0; --i) {
    output = parent_output(stack_[i - 1], output.chaining_value(), key_, flags_);
  }
  output.root_bytes(out);
}

void hash(std::span<const std::uint8_t> input, std::span<std::uint8_t> out) {
  Hasher hasher;
  hasher.update(input);
  hasher.finalize(out);
}

void derive_key(std::string_view context, std::span<const std::uint8_t> key_material, std::span<std::uint8_t> out) {
  Hasher hasher = Hasher::derive_key(context);
  hasher.update(key_material);
  hasher.finalize(out);
}

}  // namespace vexo::engine::crypto::blake3
