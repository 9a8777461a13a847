#include "core/bridge/handle_registry.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <stdexcept>
#include <string>

#include "core/bridge/wire.hpp"
#include "base/log/log.hpp"

namespace vexo::bridge {
namespace {

constexpr log::Logger kLog("vexo_wg_core::bridge");

}  // namespace

HandleLock::SharedHold& HandleLock::SharedHold::operator=(SharedHold&& o) noexcept {
  if (this != &o) {
    release();
    lock_ = o.lock_;
    o.lock_ = nullptr;
  }
  return *this;
}

void HandleLock::SharedHold::release() {
  if (lock_ != nullptr) {
    lock_->unlock_shared();
    lock_ = nullptr;
  }
}

HandleLock::SharedHold HandleLock::lock_shared() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !writer_; });
  ++readers_;
  return SharedHold(this);
}

bool HandleLock::try_lock_shared(SharedHold& out) {
  std::lock_guard lock(mutex_);
  if (writer_) return false;
  ++readers_;
  out = SharedHold(this);
  return true;
}

boost::asio::awaitable<HandleLock::SharedHold> HandleLock::lock_shared_async() {
  SharedHold hold;
  if (try_lock_shared(hold)) co_return hold;
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor);
  while (!try_lock_shared(hold)) {
    timer.expires_after(std::chrono::milliseconds(1));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  co_return hold;
}

void HandleLock::unlock_shared() {
  std::lock_guard lock(mutex_);
  --readers_;
  if (readers_ == 0) changed_.notify_all();
}

void HandleLock::lock_exclusive() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !writer_ && readers_ == 0; });
  writer_ = true;
}

void HandleLock::unlock_exclusive() {
  std::lock_guard lock(mutex_);
  writer_ = false;
  changed_.notify_all();
}

int HandleLock::readers() const {
  std::lock_guard lock(mutex_);
  return readers_;
}

std::uint64_t HandleRegistry::add(ZaviraHandle handle) { return add_object(make_handle(std::move(handle))); }

std::uint64_t HandleRegistry::add_object(std::shared_ptr<HandleObject> object) {
  if (object == nullptr) throw std::logic_error("internal error: a null handle cannot be registered");
  std::unique_lock lock(mutex_);
  // After a full turn an old handle may still hold an id; it is skipped
  // rather than overwritten.
  for (std::uint64_t tries = 0; tries <= kLastHandleId; ++tries) {
    const std::uint64_t id = next_id_;
    next_id_ = id < kLastHandleId ? id + 1 : 1;
    if (entries_.contains(id)) {
      kLog.error("internal error: a handle id is still in use; skipping it", {{"id", id}});
      continue;
    }
    entries_.emplace(id, Entry{std::move(object), 1});
    return id;
  }
  throw std::runtime_error("internal error: every handle id is in use");
}

bool HandleRegistry::increment(std::uint64_t id) {
  std::unique_lock lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) {
    lock.unlock();
    kLog.error("internal error: the count of an unknown handle cannot grow", {{"id", id}});
    return false;
  }
  ++it->second.count;
  return true;
}

bool HandleRegistry::decrement(std::uint64_t id) {
  std::shared_ptr<HandleObject> dropped;  // released after the lock
  std::unique_lock lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) {
    lock.unlock();
    kLog.error("internal error: the count of an unknown handle cannot shrink", {{"id", id}});
    return false;
  }
  if (it->second.count <= 1) {
    dropped = std::move(it->second.object);
    entries_.erase(it);
  } else {
    --it->second.count;
  }
  lock.unlock();
  return true;
}

std::shared_ptr<HandleObject> HandleRegistry::find(std::uint64_t id) const {
  std::shared_lock lock(mutex_);
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : it->second.object;
}

std::uint32_t HandleRegistry::count(std::uint64_t id) const {
  std::shared_lock lock(mutex_);
  auto it = entries_.find(id);
  return it == entries_.end() ? 0 : it->second.count;
}

HandleRef HandleRegistry::take_argument(std::uint64_t id) {
  std::shared_ptr<HandleObject> object = find(id);
  if (object == nullptr) {
    throw WireError("internal error: no ZaviraHandle is registered under id " + std::to_string(id));
  }
  HandleObject* raw = object.get();
  // The argument's reference goes back when the call's last holder lets go;
  // the captured object keeps the handle alive until then.
  return HandleRef(raw, [this, id, keep = std::move(object)](HandleObject*) mutable {
    decrement(id);
    keep.reset();
  });
}

HandleRegistry& handle_registry() {
  static HandleRegistry* registry = new HandleRegistry;  // lives until the process ends
  return *registry;
}

HandleRef take_handle_argument(std::uint64_t id) { return handle_registry().take_argument(id); }

HandleRef make_handle(ZaviraHandle handle) { return std::make_shared<HandleObject>(std::move(handle)); }

std::uint64_t register_handle(ZaviraHandle handle, WireWriter& out) {
  return register_handle(make_handle(std::move(handle)), out);
}

std::uint64_t register_handle(HandleRef object, WireWriter& out) {
  const std::uint64_t id = handle_registry().add_object(std::move(object));
  out.write_u64(id);
  out.write_i32(kHandleSizeHint);
  return id;
}

}  // namespace vexo::bridge
