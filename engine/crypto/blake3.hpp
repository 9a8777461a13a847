#pragma once
// BLAKE3 (the plain hash and the key derivation mode, any output length),
// our own portable code after the BLAKE3 paper's reference design: 1024-byte
// chunks of 64-byte blocks, a chaining-value stack that merges subtrees as
// chunks complete, and the root output read as a stream of blocks. The
// Shadowsocks 2022 editions derive their session and identity subkeys with
// it and name users by the hash of their keys; the inputs are short, so no
// vectorised code.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vexo::engine::crypto::blake3 {

class Hasher {
 public:
  // The plain hash.
  Hasher();
  // derive_key mode: the context string is hashed first, its output keys
  // the hash of the key material fed to update.
  static Hasher derive_key(std::string_view context);

  void update(std::span<const std::uint8_t> input);
  // Any number of bytes of the root output (its first 32 are the hash);
  // the hasher stays usable.
  void finalize(std::span<std::uint8_t> out) const;

 private:
  struct ChunkState {
    std::array<std::uint32_t, 8> cv{};
    std::uint64_t counter = 0;
    std::array<std::uint8_t, 64> block{};
    std::uint8_t block_len = 0;
    std::uint8_t blocks_compressed = 0;
    std::uint32_t flags = 0;
    std::size_t len() const { return std::size_t{64} * blocks_compressed + block_len; }
  };

  Hasher(const std::array<std::uint32_t, 8>& key, std::uint32_t flags);
  void push_chunk(const std::array<std::uint32_t, 8>& cv, std::uint64_t total_chunks);

  std::array<std::uint32_t, 8> key_{};
  std::uint32_t flags_ = 0;
  ChunkState chunk_;
  // One entry per level of the tree: 54 cover 2^64 bytes of input.
  std::array<std::array<std::uint32_t, 8>, 54> stack_{};
  std::size_t stack_len_ = 0;
};

void hash(std::span<const std::uint8_t> input, std::span<std::uint8_t> out);
void derive_key(std::string_view context, std::span<const std::uint8_t> key_material, std::span<std::uint8_t> out);

}  // namespace vexo::engine::crypto::blake3
