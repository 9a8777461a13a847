#pragma once
// SplicePipe: the pipe through which the relay moves a burst from one TCP
// socket to another with splice(2), so that the bytes never enter this
// process. Linux only; elsewhere open() answers none and the relay copies.

#include <cstddef>
#include <optional>

namespace vexo::engine::dispatcher {

// What one splice call did: bytes moved, or the errno that stopped it.
struct SpliceStep {
  std::size_t moved = 0;
  int error = 0;  // 0: moved (0 bytes from a socket means its end)
  bool would_block() const;
  // The kernel will not splice these descriptors (not an error of the
  // connection): the relay goes on copying.
  bool unsupported() const;
};

class SplicePipe {
 public:
  // A pipe of at least `capacity` bytes where the kernel allows it; none
  // when no pipe could be had (descriptors exhausted, no splice).
  static std::optional<SplicePipe> open(std::size_t capacity);
  SplicePipe(SplicePipe&& other) noexcept;
  SplicePipe& operator=(SplicePipe&& other) noexcept;
  SplicePipe(const SplicePipe&) = delete;
  SplicePipe& operator=(const SplicePipe&) = delete;
  ~SplicePipe();

  std::size_t capacity() const { return capacity_; }
  // Bytes in the pipe, taken from the socket and not yet given on.
  std::size_t held() const { return held_; }

  // From the non-blocking socket `fd` into the pipe, as much as fits.
  SpliceStep fill_from(int fd);
  // From the pipe into the non-blocking socket `fd`, as much as it takes.
  SpliceStep drain_to(int fd);
  // Reads what the pipe holds into `out` (at most `size` bytes), for a
  // relay that has to go on by copying.
  SpliceStep read_out(void* out, std::size_t size);

 private:
  SplicePipe(int read_end, int write_end, std::size_t capacity)
      : read_end_(read_end), write_end_(write_end), capacity_(capacity) {}
  void close_ends();
  int read_end_ = -1;
  int write_end_ = -1;
  std::size_t capacity_ = 0;
  std::size_t held_ = 0;
};

}  // namespace vexo::engine::dispatcher
