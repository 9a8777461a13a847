/*
 * Moves bytes between two sockets through a kernel pipe, with fill_from putting them in and
 * drain_to or read_out taking them out. held_ follows each step, so the room left and the bytes
 * still owed to the other side are known without asking the kernel. On systems other than Linux
 * the same methods exist, but no pipe can be opened.
 */
#include "engine/app/dispatcher/socket_splice.hpp"

#include <algorithm>
#include <cerrno>
#include <utility>

#if defined(__linux__)
#include <fcntl.h>
#include <unistd.h>
#endif

namespace vexo::engine::dispatcher {

bool SpliceStep::would_block() const { return error == EAGAIN || error == EWOULDBLOCK; }

bool SpliceStep::unsupported() const { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP; }

#if defined(__linux__)

std::optional<SplicePipe> SplicePipe::open(std::size_t capacity) {
  int ends[2];
  if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) return std::nullopt;
  // A pipe starts at 64 KiB; a larger relay buffer asks for a larger one,
  // and what the kernel grants (it may cap it) is what the relay uses.
  int size = ::fcntl(ends[1], F_GETPIPE_SZ);
  // For a capacity of 262144 and a pipe of 65536 this asks for more; if the kernel refuses, grown
  // is -1 and 65536 stays in use.
  if (size > 0 && static_cast<std::size_t>(size) < capacity) {
    const int grown = ::fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(capacity));
    if (grown > 0) size = grown;
  }
  if (size <= 0) {
    ::close(ends[0]);
    ::close(ends[1]);
    return std::nullopt;
  }
  return SplicePipe(ends[0], ends[1], static_cast<std::size_t>(size));
}

void SplicePipe::close_ends() {
  if (read_end_ >= 0) ::close(read_end_);
  if (write_end_ >= 0) ::close(write_end_);
  // Resetting to -1 makes a second call harmless.
  read_end_ = write_end_ = -1;
}

namespace {
// Repeats when a signal interrupts the call, so callers never see EINTR.
SpliceStep splice_step(int from, int to, std::size_t size) {
  for (;;) {
    const ssize_t n = ::splice(from, nullptr, to, nullptr, size, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n >= 0) return SpliceStep{static_cast<std::size_t>(n), 0};
    if (errno != EINTR) return SpliceStep{0, errno};
  }
}
}  // namespace

// Call with room left: a full pipe asks for 0 bytes, and the resulting 0 moved without an error
// looks like the socket's end.
SpliceStep SplicePipe::fill_from(int fd) {
  auto step = splice_step(fd, write_end_, capacity_ - held_);
  held_ += step.moved;
  return step;
}

SpliceStep SplicePipe::drain_to(int fd) {
  auto step = splice_step(read_end_, fd, held_);
  held_ -= step.moved;
  return step;
}

SpliceStep SplicePipe::read_out(void* out, std::size_t size) {
  for (;;) {
    // With 10000 bytes held and a size of 4096, this reads at most 4096 and leaves the rest for
    // the next call.
    const ssize_t n = ::read(read_end_, out, std::min(size, held_));
    if (n >= 0) {
      held_ -= static_cast<std::size_t>(n);
      return SpliceStep{static_cast<std::size_t>(n), 0};
    }
    if (errno != EINTR) return SpliceStep{0, errno};
  }
}

#else

std::optional<SplicePipe> SplicePipe::open(std::size_t) { return std::nullopt; }
void SplicePipe::close_ends() {}
// ENOSYS makes unsupported() true, which tells the relay to copy.
SpliceStep SplicePipe::fill_from(int) { return SpliceStep{0, ENOSYS}; }
SpliceStep SplicePipe::drain_to(int) { return SpliceStep{0, ENOSYS}; }
SpliceStep SplicePipe::read_out(void*, std::size_t) { return SpliceStep{0, ENOSYS}; }

#endif

SplicePipe::SplicePipe(SplicePipe&& other) noexcept
    : read_end_(std::exchange(other.read_end_, -1)),
      write_end_(std::exchange(other.write_end_, -1)),
      capacity_(other.capacity_),
      held_(std::exchange(other.held_, 0)) {}

SplicePipe& SplicePipe::operator=(SplicePipe&& other) noexcept {
  if (this != &other) {
    // The pipe owned so far is closed first, and bytes still held in it are lost.
    close_ends();
    read_end_ = std::exchange(other.read_end_, -1);
    write_end_ = std::exchange(other.write_end_, -1);
    capacity_ = other.capacity_;
    held_ = std::exchange(other.held_, 0);
  }
  return *this;
}

SplicePipe::~SplicePipe() { close_ends(); }

}  // namespace vexo::engine::dispatcher
