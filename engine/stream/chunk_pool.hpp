#pragma once
// ChunkPool: byte buffers that carry a stream's data between two tasks (a
// memory pipe's ends, a tunnel connection and its stack's device loop).
// Whoever is done with a chunk hands it back, and the next copy fills it
// again, so that steady traffic allocates no chunk. Both ends may run on different threads; the
// spares sit behind a mutex held only to take or give back one chunk.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace vexo::engine::stream {

using Chunk = std::vector<std::uint8_t>;

class ChunkPool {
 public:
  // `max_spares`: how many emptied chunks are kept for reuse; `max_kept`:
  // chunks larger than this are freed instead (one odd burst must not pin
  // its memory).
  explicit ChunkPool(std::size_t max_spares = 64, std::size_t max_kept = 256 * 1024)
      : max_spares_(max_spares), max_kept_(max_kept) {}

  // A copy of `data`, in a spare chunk when there is one.
  Chunk filled(std::span<const std::uint8_t> data);
  // Takes `chunk` back for a later copy.
  void release(Chunk chunk);

  struct Stats {
    std::size_t allocations = 0;  // copies that had to allocate (no spare large enough)
    std::size_t reuses = 0;       // copies that went into a spare without allocating
    std::size_t spares = 0;       // chunks waiting for reuse now
  };
  Stats stats() const;

 private:
  const std::size_t max_spares_;
  const std::size_t max_kept_;
  mutable std::mutex mutex_;
  std::vector<Chunk> spares_;
  Stats stats_;
};

using ChunkPoolPtr = std::shared_ptr<ChunkPool>;

}  // namespace vexo::engine::stream
