#pragma once
// Running tunnels as the UI holds them: a number that names a registered
// ZaviraHandle. The registry counts the references the UI holds; a call that
// takes a handle argument takes over the one reference the UI added for it
// and gives it back when the call is done.

#include <boost/asio/awaitable.hpp>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "core/bridge/bridge_contract.hpp"

namespace vexo::bridge {

class WireWriter;

// The state of one running tunnel as the API layer builds it; the bridge
// only keeps and finally releases it.
struct ZaviraHandle {
  std::array<std::shared_ptr<void>, 6> state;
  std::uint8_t backend_kind = 0;
};

// The size hint written next to a handle's id.
inline constexpr std::int32_t kHandleSizeHint = 112;
inline constexpr std::uint64_t kLastHandleId = 2147483600;

// A reader-writer lock whose holds are not tied to a thread, so a coroutine
// may take it on one runtime thread and let go on another.
class HandleLock {
 public:
  class SharedHold {
   public:
    SharedHold() = default;
    explicit SharedHold(HandleLock* lock) : lock_(lock) {}
    SharedHold(SharedHold&& o) noexcept : lock_(o.lock_) { o.lock_ = nullptr; }
    SharedHold& operator=(SharedHold&& o) noexcept;
    ~SharedHold() { release(); }
    void release();
    bool holds() const { return lock_ != nullptr; }

   private:
    HandleLock* lock_ = nullptr;
  };

  // Blocks while a writer holds the lock.
  SharedHold lock_shared();
  // Never blocks a runtime thread: waits on a timer while a writer holds it.
  boost::asio::awaitable<SharedHold> lock_shared_async();
  bool try_lock_shared(SharedHold& out);
  // Exclusive hold (blocking); no API call takes one, the lock offers it for
  // completeness.
  void lock_exclusive();
  void unlock_exclusive();
  int readers() const;

 private:
  void unlock_shared();
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int readers_ = 0;
  bool writer_ = false;
};

// What the registry keeps for one handle.
class HandleObject {
 public:
  explicit HandleObject(ZaviraHandle handle) : handle_(std::move(handle)) {}
  // The handle for a method call; hold the lock (shared) while using it.
  const ZaviraHandle& handle() const { return handle_; }
  HandleLock& lock() { return lock_; }

 private:
  ZaviraHandle handle_;
  HandleLock lock_;
};

class HandleRegistry {
 public:
  explicit HandleRegistry(std::uint64_t first_id = 1) : next_id_(first_id) {}

  // Registers with count 1 (the reference of the UI object that receives it).
  std::uint64_t add(ZaviraHandle handle);
  std::uint64_t add_object(std::shared_ptr<HandleObject> object);
  // False (and a logged error) for an id without an entry.
  bool increment(std::uint64_t id);
  bool decrement(std::uint64_t id);
  // Another reference to the object, the count unchanged; null when unknown.
  std::shared_ptr<HandleObject> find(std::uint64_t id) const;
  // The UI's count for `id`; 0 when there is no entry.
  std::uint32_t count(std::uint64_t id) const;
  // A handle argument: the object, whose release gives the argument's
  // reference back (one decrement). Throws WireError for an unknown id.
  HandleRef take_argument(std::uint64_t id);

 private:
  struct Entry {
    std::shared_ptr<HandleObject> object;
    std::uint32_t count;
  };
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::uint64_t, Entry> entries_;
  std::uint64_t next_id_;
};

// The process-wide registry.
HandleRegistry& handle_registry();

// A new handle object, as a connect function returns it (not registered yet).
HandleRef make_handle(ZaviraHandle handle);

// Registers a new handle in the process-wide registry and writes its wire
// form (u64 id, i32 size hint 112); returns the id. The HandleRef form is for
// a connect function's result.
std::uint64_t register_handle(ZaviraHandle handle, WireWriter& out);
std::uint64_t register_handle(HandleRef object, WireWriter& out);

}  // namespace vexo::bridge
