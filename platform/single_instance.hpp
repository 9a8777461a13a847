#pragma once
// The system's part of "one running instance per user and program": a lock
// that the running instance holds for its life, and a user-only endpoint
// through which a later start reaches it. On Windows a named mutex and a
// registered window message; on Linux a lock file held with flock() and a
// local socket, both in a folder that only the user can enter. The names
// are the caller's; listening on the endpoint is the UI toolkit's job.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>

#include "platform/os_error.hpp"

namespace vexo::platform {

enum class LockAttempt : std::uint8_t {
  Taken = 0,   // this process holds the lock now
  Busy = 1,    // another instance holds it; trying again may succeed
  Failed = 2,  // the system refused the lock itself
};

// One opened lock, taken by a successful try_take() and held until the
// object is destroyed.
class InstanceLock {
 public:
  virtual ~InstanceLock() = default;
  virtual LockAttempt try_take() = 0;
};

enum class HandOverResult : std::uint8_t {
  Delivered = 0,   // connected; the message was sent and the sending side closed
  NoListener = 1,  // nobody listens yet; trying again may succeed
  Failed = 2,      // the system refused the connection attempt or the sending
};

class SingleInstance {
 public:
  virtual ~SingleInstance() = default;
  // Whether `folder` may hold the lock and the endpoint: a folder (not a
  // link) of this user. With `create` the folder is made with mode 0700 when
  // missing and must then have exactly that mode (it lies in a shared place).
  virtual bool prepare_folder(const std::filesystem::path& folder, bool create) = 0;
  // Opens the lock named `lock_file` (created for the user only, a link in
  // its place refused) without taking it.
  virtual std::expected<std::unique_ptr<InstanceLock>, OsError> open_lock(const std::filesystem::path& lock_file) = 0;
  // Connects to the running instance's endpoint, sends `message` (possibly
  // empty), giving up on a send that blocks longer than `send_timeout`, and
  // closes: the running instance sees the message and then the end.
  virtual HandOverResult hand_over(const std::filesystem::path& endpoint, std::span<const std::uint8_t> message,
                                   std::chrono::milliseconds send_timeout) = 0;
};

// The process's service: the platform's own unless a test replaced it.
std::shared_ptr<SingleInstance> single_instance();
// Replaces the service (tests); nullptr restores the platform's own.
void set_single_instance(std::shared_ptr<SingleInstance> service);

// The platform's own implementation.
std::shared_ptr<SingleInstance> make_platform_single_instance();

}  // namespace vexo::platform
