#pragma once
// Test support for the start-up and logging tests: the UI's end of the
// bridge's posting callback, keeping every message by port. Header-only;
// only test executables include it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/bridge/bridge_contract.hpp"
#include "core/bridge/exports.hpp"
#include "core/bridge/wire.hpp"

namespace vexo::core::api::testing {

class PostInbox {
 public:
  PostInbox() { vexo_bridge_register_post(&PostInbox::post, this); }
  ~PostInbox() { vexo_bridge_register_post(nullptr, nullptr); }
  PostInbox(const PostInbox&) = delete;
  PostInbox& operator=(const PostInbox&) = delete;

  // Refuses every later message, as a port the UI closed does.
  void refuse() {
    std::lock_guard lock(mutex_);
    accept_ = false;
  }

  // The messages of `port` once there are `n` of them (or after 10 s).
  std::vector<bridge::Bytes> wait(std::int64_t port, std::size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return by_port_[port].size() >= n; });
    return by_port_[port];
  }
  std::vector<bridge::Bytes> now(std::int64_t port) {
    std::lock_guard lock(mutex_);
    return by_port_[port];
  }

  // The texts of the stream items (tag 0) posted to `port`, in order.
  std::vector<std::string> stream_texts(std::int64_t port) {
    std::vector<std::string> out;
    for (const auto& m : now(port)) {
      if (m.empty() || m[0] != 0) continue;
      bridge::WireReader r(std::span<const std::uint8_t>(m).subspan(1));
      out.push_back(r.read_text());
    }
    return out;
  }

 private:
  static bool post(void* ctx, std::int64_t port, std::uint8_t* ptr, std::int32_t len) {
    auto* self = static_cast<PostInbox*>(ctx);
    std::lock_guard lock(self->mutex_);
    if (!self->accept_) return false;
    self->by_port_[port].emplace_back(ptr, ptr + len);
    vexo_bridge_free(ptr, len);
    self->changed_.notify_all();
    return true;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::int64_t, std::vector<bridge::Bytes>> by_port_;
  bool accept_ = true;
};

}  // namespace vexo::core::api::testing
