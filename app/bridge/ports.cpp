/*
 * Takes messages from threads of the core and hands them to handlers on the loop. accept copies
 * the bytes into the port's queue under the mutex and posts a deliver, which drains that queue and
 * runs handlers with the mutex released, so they may call back into the hub. The hub must be owned
 * by a shared_ptr: the posted task finds it through weak_from_this and does nothing once it is
 * gone.
 */
#include "app/bridge/ports.hpp"

namespace vexo::app::bridge {

PortHub::PortHub(std::shared_ptr<uikit::Executor> loop, FreeFn free_buffer)
    : loop_(std::move(loop)), free_buffer_(free_buffer) {}

std::int64_t PortHub::open_port(Handler handler, bool one_shot) {
  std::lock_guard lock(mutex_);
  // Numbers are not reused, so a late message for a closed port cannot reach a newer one.
  const std::int64_t port = next_port_++;
  Port& p = ports_[port];
  p.handler = std::move(handler);
  p.one_shot = one_shot;
  return port;
}

std::int64_t PortHub::open_one_shot(Handler handler) { return open_port(std::move(handler), true); }
std::int64_t PortHub::open(Handler handler) { return open_port(std::move(handler), false); }

void PortHub::close(std::int64_t port) {
  Port gone;
  {
    std::lock_guard lock(mutex_);
    auto it = ports_.find(port);
    if (it == ports_.end()) return;
    gone = std::move(it->second);
    ports_.erase(it);
  }
  // The handler (and what it holds) goes outside the lock.
}

void PortHub::close_all() {
  // Declared outside the lock's scope, so handlers are destroyed after the unlock; a destructor
  // calling back into the hub would otherwise lock mutex_ twice.
  std::unordered_map<std::int64_t, Port> gone;
  {
    std::lock_guard lock(mutex_);
    gone.swap(ports_);
  }
}

bool PortHub::is_open(std::int64_t port) const {
  std::lock_guard lock(mutex_);
  return ports_.contains(port);
}

std::size_t PortHub::open_ports() const {
  std::lock_guard lock(mutex_);
  return ports_.size();
}

bool PortHub::accept(std::int64_t port, std::uint8_t* ptr, std::int32_t len) {
  // Null with length 0 passes and queues an empty message.
  if (len < 0 || (ptr == nullptr && len > 0)) return false;
  {
    std::lock_guard lock(mutex_);
    auto it = ports_.find(port);
    if (it == ports_.end() || it->second.taken) return false;
    it->second.queue.emplace_back(ptr, ptr + len);
    if (it->second.one_shot) it->second.taken = true;
  }
  free_buffer_(ptr, len);
  loop_->post([weak = weak_from_this(), port] {
    if (auto hub = weak.lock()) hub->deliver(port);
  });
  return true;
}

bool PortHub::post_callback(void* ctx, std::int64_t port, std::uint8_t* ptr, std::int32_t len) {
  return static_cast<PortHub*>(ctx)->accept(port, ptr, len);
}

void PortHub::deliver(std::int64_t port) {
  // One message per round, looked up afresh: the handler may have closed
  // the port, or opened others, in between.
  for (;;) {
    Bytes message;
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      auto it = ports_.find(port);
      // Three messages accepted before the loop runs post three deliveries: the first drains all
      // three, the others return here.
      if (it == ports_.end() || it->second.queue.empty()) return;
      message = std::move(it->second.queue.front());
      it->second.queue.pop_front();
      if (it->second.one_shot) {
        handler = std::move(it->second.handler);
        ports_.erase(it);
      } else {
        // Copied, because the handler may close its own port and so destroy the stored one while
        // running.
        handler = it->second.handler;
      }
    }
    handler(std::move(message));
  }
}

}  // namespace vexo::app::bridge
