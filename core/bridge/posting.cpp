// The bridge's buffer allocator and message posting: the small runtime layer
// the UI side talks to besides the dispatchers (see exports.hpp).

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <shared_mutex>

#include "core/bridge/call_executor.hpp"
#include "core/bridge/exports.hpp"
#include "core/bridge/wire.hpp"
#include "base/log/log.hpp"

namespace vexo::bridge {
namespace {

constexpr log::Logger kLog("vexo_wg_core::bridge");

std::atomic<std::int64_t> g_live_buffers{0};

struct PostTarget {
  std::shared_mutex mutex;
  VexoPostFn post = nullptr;
  void* ctx = nullptr;
};

PostTarget& post_target() {
  static PostTarget* target = new PostTarget;  // used from any thread until the process ends
  return *target;
}

void warn_not_posted(std::int64_t port, std::string_view why) {
  constexpr std::string_view text = "a bridge message could not be posted";
  if (log::enabled(log::Level::Warn, kLog.target())) {
    kLog.warn(text, {{"port", port}, {"reason", why}});
  } else {
    std::printf("%.*s (port %lld: %.*s)\n", static_cast<int>(text.size()), text.data(), static_cast<long long>(port),
                static_cast<int>(why.size()), why.data());
    std::fflush(stdout);
  }
}

}  // namespace

std::int64_t bridge_buffers_live() { return g_live_buffers.load(); }

std::uint8_t* copy_to_bridge_buffer(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return nullptr;
  std::uint8_t* out = vexo_bridge_alloc(static_cast<std::int32_t>(bytes.size()));
  if (out != nullptr && !bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
  return out;
}

bool post_message(std::int64_t port, Bytes message) {
  std::uint8_t* buffer = copy_to_bridge_buffer(message);
  if (buffer == nullptr) {
    warn_not_posted(port, "out of memory");
    return false;
  }
  const auto len = static_cast<std::int32_t>(message.size());
  bool accepted = false;
  bool registered = false;
  {
    auto& target = post_target();
    std::shared_lock lock(target.mutex);
    if (target.post != nullptr) {
      registered = true;
      accepted = target.post(target.ctx, port, buffer, len);
    }
  }
  if (!accepted) {
    vexo_bridge_free(buffer, len);
    warn_not_posted(port, registered ? "the port refused it" : "no posting callback is registered");
  }
  return accepted;
}

ItemSink::~ItemSink() {
  // The stream's end; post_message already warns when it is refused.
  post_message(port_, Bytes{static_cast<std::uint8_t>(ReplyTag::CloseStream)});
}

bool ItemSink::add(std::span<const std::uint8_t> encoded_item) {
  Bytes message;
  message.reserve(encoded_item.size() + 1);
  message.push_back(static_cast<std::uint8_t>(ReplyTag::Success));
  message.insert(message.end(), encoded_item.begin(), encoded_item.end());
  return post_message(port_, std::move(message));
}

bool ItemSink::add_error(std::string_view text) {
  WireWriter out;
  out.write_u8(static_cast<std::uint8_t>(ReplyTag::Error));
  out.write_text(text);
  return post_message(port_, out.take());
}

}  // namespace vexo::bridge

using vexo::bridge::g_live_buffers;

extern "C" {

uint8_t* vexo_bridge_alloc(int32_t size) {
  if (size < 0) return nullptr;
  auto* p = static_cast<uint8_t*>(std::malloc(size == 0 ? 1 : static_cast<std::size_t>(size)));
  if (p != nullptr) g_live_buffers.fetch_add(1);
  return p;
}

uint8_t* vexo_bridge_realloc(uint8_t* ptr, int32_t old_cap, int32_t new_cap) {
  (void)old_cap;
  if (new_cap < 0) return nullptr;
  if (ptr == nullptr) return vexo_bridge_alloc(new_cap);
  return static_cast<uint8_t*>(std::realloc(ptr, new_cap == 0 ? 1 : static_cast<std::size_t>(new_cap)));
}

void vexo_bridge_free(uint8_t* ptr, int32_t cap) {
  (void)cap;
  if (ptr == nullptr) return;
  std::free(ptr);
  g_live_buffers.fetch_sub(1);
}

void vexo_bridge_free_result(uint8_t* ptr, int32_t len) { vexo_bridge_free(ptr, len); }

void vexo_bridge_register_post(VexoPostFn post, void* ctx) {
  auto& target = vexo::bridge::post_target();
  std::unique_lock lock(target.mutex);
  target.post = post;
  target.ctx = ctx;
}

}  // extern "C"
