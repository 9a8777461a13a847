/*
 * Checks the hashes against known digests of the empty input, then checks ShakeReader against the
 * one-shot shake function, which serves as the reference for the same input in two parts.
 */
#include "engine/crypto/sha3.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "base/encoding/hex.hpp"

namespace vexo::engine::crypto::sha3 {
namespace {

std::vector<std::uint8_t> from_hex(std::string_view text) { return encoding::hex_decode(text).value(); }

TEST(Sha3, KnownDigestsOfTheEmptyInput) {
  std::array<std::uint8_t, 32> d256{};
  sha3_256({}, d256);
  EXPECT_EQ(encoding::hex_encode(d256), "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
  std::array<std::uint8_t, 32> s128{};
  shake(Shake::k128, {}, s128);
  EXPECT_EQ(encoding::hex_encode(s128), "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26");
}

// A reader that runs past its first squeeze goes on with the same stream.
TEST(Sha3, ReaderOutputIsOneStreamPastItsFirstSqueeze) {
  const auto input = from_hex("000102030405060708090a0b0c0d0e0f");
  const std::vector<std::uint8_t> tail = {0xaa, 0xbb};
  for (const Shake kind : {Shake::k128, Shake::k256}) {
    std::vector<std::uint8_t> whole(3000);
    shake(kind, {input, tail}, whole);
    // All three sizes run out before 3000 bytes: even kBuffer, 840, grows to 1680 and then 3360.
    // Starting from 1, reads of 1, 4 and 7 bytes grow it to 5 and then 12, where the wanted length
    // beats doubling.
    for (const std::size_t first : {std::size_t{1}, std::size_t{136}, ShakeReader::kBuffer}) {
      ShakeReader reader(kind, {input, tail}, first);
      std::vector<std::uint8_t> read;
      // Sizes run 1, 4, 7 and on, never above 99, so reads fall across the ends of earlier
      // squeezes at uneven offsets. The last piece is cut to end at exactly 3000.
      for (std::size_t piece = 1; read.size() < whole.size(); piece = piece % 97 + 3) {
        std::vector<std::uint8_t> part(std::min(piece, whole.size() - read.size()));
        reader.read(part);
        read.insert(read.end(), part.begin(), part.end());
      }
      EXPECT_EQ(read, whole) << "first squeeze of " << first;
    }
  }
}

}  // namespace
}  // namespace vexo::engine::crypto::sha3
