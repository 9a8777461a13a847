#include "engine/stream/chunk_pool.hpp"

#include <gtest/gtest.h>

namespace vexo::engine::stream {
namespace {

TEST(ChunkPool, KeepsABoundedNumberOfModestChunks) {
  ChunkPool pool(/*max_spares=*/2, /*max_kept=*/4096);
  const std::vector<std::uint8_t> small(100, 1);
  const std::vector<std::uint8_t> huge(8192, 2);
  pool.release(pool.filled(huge));  // too large to keep
  EXPECT_EQ(pool.stats().spares, 0u);
  for (int i = 0; i < 3; ++i) pool.release(pool.filled(small));
  EXPECT_EQ(pool.stats().allocations, 2u);  // the huge one and the first small one
  EXPECT_EQ(pool.stats().reuses, 2u);
  std::vector<Chunk> held;
  for (int i = 0; i < 3; ++i) held.push_back(pool.filled(small));
  for (auto& c : held) pool.release(std::move(c));
  EXPECT_EQ(pool.stats().spares, 2u);
  EXPECT_EQ(pool.filled(small), small);
}

}  // namespace
}  // namespace vexo::engine::stream
