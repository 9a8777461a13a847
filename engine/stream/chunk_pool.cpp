#include "engine/stream/chunk_pool.hpp"

#include <utility>

namespace vexo::engine::stream {

Chunk ChunkPool::filled(std::span<const std::uint8_t> data) {
  Chunk chunk;
  {
    std::lock_guard lock(mutex_);
    if (!spares_.empty()) {
      chunk = std::move(spares_.back());
      spares_.pop_back();
    }
    if (chunk.capacity() >= data.size() && chunk.capacity() > 0) ++stats_.reuses;
    else if (!data.empty()) ++stats_.allocations;
  }
  chunk.assign(data.begin(), data.end());
  return chunk;
}

void ChunkPool::release(Chunk chunk) {
  if (chunk.capacity() == 0 || chunk.capacity() > max_kept_) return;
  chunk.clear();
  std::lock_guard lock(mutex_);
  if (spares_.size() < max_spares_) spares_.push_back(std::move(chunk));
}

ChunkPool::Stats ChunkPool::stats() const {
  std::lock_guard lock(mutex_);
  Stats out = stats_;
  out.spares = spares_.size();
  return out;
}

}  // namespace vexo::engine::stream
