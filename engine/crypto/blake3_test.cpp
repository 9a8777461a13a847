#include "engine/crypto/blake3.hpp"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/encoding/hex.hpp"
#include "engine/testing/peer_process.hpp"

namespace vexo::engine::crypto::blake3 {
namespace {

using engine::test_support::require_program;
using engine::test_support::run_program;
using engine::test_support::ScratchDir;

// The input pattern of BLAKE3's own test vectors.
std::vector<std::uint8_t> input_of(std::size_t size) {
  std::vector<std::uint8_t> in(size);
  for (std::size_t i = 0; i < size; ++i) in[i] = static_cast<std::uint8_t>(i % 251);
  return in;
}

// Sizes around the block (64) and chunk (1024) edges, a tree of several
// chunks that is no power of two, and one whose stack merges twice.
constexpr std::size_t kSizes[] = {0,    1,    63,   64,   65,   127,  128,   1023, 1024,
                                  1025, 2048, 2049, 3072, 3073, 5127, 31744, 65537};
constexpr std::size_t kOutputs[] = {16, 32, 64, 131};

constexpr std::string_view kContext = "shadowsocks 2022 session subkey";

// b3sum's hex answers by file name, for one output length and mode.
std::map<std::string, std::string> b3sum(const std::string& program, const ScratchDir& dir, std::size_t length,
                                         bool derive) {
  std::vector<std::string> argv{program, "--no-names", "--length", std::to_string(length)};
  if (derive) argv.insert(argv.end(), {"--derive-key", std::string(kContext)});
  std::vector<std::string> names;
  for (const std::size_t size : kSizes) {
    names.push_back((dir / ("in" + std::to_string(size))).string());
    argv.push_back(names.back());
  }
  const auto run = run_program(argv, dir.path());
  EXPECT_EQ(run.exit_code, 0) << run.err;
  std::map<std::string, std::string> out;
  std::istringstream lines(run.out);
  for (const auto& name : names) {
    std::string line;
    std::getline(lines, line);
    out[name] = line;
  }
  return out;
}

TEST(Blake3, MatchesB3sumAroundBlockAndChunkEdges) {
  auto program = require_program("b3sum", "b3sum");
  if (!program) GTEST_SKIP() << program.error();
  ScratchDir dir("blake3");
  for (const std::size_t size : kSizes) {
    const auto in = input_of(size);
    dir.write("in" + std::to_string(size), std::string(in.begin(), in.end()));
  }
  for (const bool derive : {false, true}) {
    for (const std::size_t length : kOutputs) {
      const auto expected = b3sum(*program, dir, length, derive);
      for (const std::size_t size : kSizes) {
        SCOPED_TRACE(testing::Message() << (derive ? "derive_key" : "hash") << " of " << size << " bytes, " << length
                                        << " out");
        const auto in = input_of(size);
        std::vector<std::uint8_t> ours(length);
        if (derive) {
          derive_key(kContext, in, ours);
        } else {
          hash(in, ours);
        }
        EXPECT_EQ(encoding::hex_encode(ours), expected.at((dir / ("in" + std::to_string(size))).string()));
      }
    }
  }
}

// Feeding in pieces that straddle blocks and chunks gives the one-shot
// answer, and finalize leaves the hasher usable.
TEST(Blake3, PiecewiseUpdatesMatchOneShot) {
  const auto in = input_of(9000);
  std::array<std::uint8_t, 32> whole{};
  hash(in, whole);
  for (const std::size_t piece : {1, 7, 63, 64, 65, 1000, 1024, 1025}) {
    Hasher hasher;
    for (std::size_t at = 0; at < in.size(); at += piece) {
      hasher.update(std::span(in).subspan(at, std::min(piece, in.size() - at)));
    }
    std::array<std::uint8_t, 32> out{};
    hasher.finalize(out);
    EXPECT_EQ(out, whole) << piece;
    hasher.finalize(out);
    EXPECT_EQ(out, whole) << piece;
  }
  // A longer output begins with the shorter one.
  std::array<std::uint8_t, 200> longer{};
  hash(in, longer);
  EXPECT_TRUE(std::equal(whole.begin(), whole.end(), longer.begin()));
}

}  // namespace
}  // namespace vexo::engine::crypto::blake3
