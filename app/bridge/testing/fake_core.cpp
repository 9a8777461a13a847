// A stand-in for libvexo_wg_core.so with the same exports, whose answers a
// test scripts through the fake_* functions. Calls are answered from a
// thread of their own (joined before the dispatcher returns), through the
// posting callback the UI registered, as the real core answers them.
//
// Built three times: VEXO_FAKE_CORE_GOOD (this API definition's hash),
// VEXO_FAKE_CORE_WRONG_HASH (another hash), VEXO_FAKE_CORE_NO_HASH (no
// get_content_hash at all).

#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/bridge/bridge_api_table.generated.hpp"
#include "core/bridge/exports.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A call of a held function, waiting for the test to release its answer.
struct HeldCall {
  std::int64_t port = 0;
  std::int64_t sink = -1;
  std::vector<Bytes> items;
};

struct Fake {
  std::mutex mutex;
  VexoPostFn post = nullptr;
  void* ctx = nullptr;
  std::map<std::int32_t, Bytes> replies;                       // by function id; default: 00
  std::map<std::int32_t, std::vector<Bytes>> stream_messages;  // posted to the sink port
  std::map<std::int32_t, Bytes> last_args;
  std::map<std::int32_t, int> dispatches;
  std::map<std::uint64_t, int> handle_counts;
  bool reply_first = false;
  std::map<std::int32_t, bool> holding;               // by function id
  std::map<std::int32_t, std::deque<HeldCall>> held;  // oldest first
  long live_buffers = 0;
  long refused_posts = 0;
};

Fake& fake() {
  static Fake* f = new Fake;
  return *f;
}

std::uint32_t le32(const Bytes& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= std::uint32_t{b[at + i]} << (8 * i);
  return v;
}

// Reads a text at `at`; the position after it, or npos.
std::size_t skip_text(const Bytes& b, std::size_t at, std::string* out = nullptr) {
  if (at + 4 > b.size()) return std::string::npos;
  const std::uint32_t n = le32(b, at);
  if (at + 4 + n > b.size()) return std::string::npos;
  if (out) out->assign(b.begin() + static_cast<long>(at) + 4, b.begin() + static_cast<long>(at + 4 + n));
  return at + 4 + n;
}

// The stream sink's port in the arguments of a stream function; -1 if none.
std::int64_t sink_port(std::int32_t id, const Bytes& args) {
  std::size_t at = 0;
  switch (id) {
    case 7:  // handle, sink
      at = 8;
      break;
    case 40:  // sink
    case 63:  // sink, level
    case 64:
      at = 0;
      break;
    case 125: {  // entries, sink
      if (args.size() < 4) return -1;
      const std::uint32_t n = le32(args, 0);
      at = 4;
      for (std::uint32_t i = 0; i < n && at != std::string::npos; ++i) at = skip_text(args, skip_text(args, at));
      if (at == std::string::npos) return -1;
      break;
    }
    default:
      return -1;
  }
  std::string text;
  if (skip_text(args, at, &text) == std::string::npos) return -1;
  return std::strtoll(text.c_str(), nullptr, 10);
}

void post(std::int64_t port, const Bytes& message) {
  Fake& f = fake();
  VexoPostFn fn;
  void* ctx;
  {
    std::lock_guard lock(f.mutex);
    fn = f.post;
    ctx = f.ctx;
  }
  std::uint8_t* buf = vexo_bridge_alloc(static_cast<std::int32_t>(message.size()));
  if (!message.empty()) std::memcpy(buf, message.data(), message.size());
  if (fn == nullptr || !fn(ctx, port, buf, static_cast<std::int32_t>(message.size()))) {
    vexo_bridge_free(buf, static_cast<std::int32_t>(message.size()));
    std::lock_guard lock(f.mutex);
    ++f.refused_posts;
  }
}

Bytes take_args(std::int32_t id, std::uint8_t* ptr, std::int32_t cap, std::int32_t len) {
  Bytes args(ptr, ptr + len);
  vexo_bridge_free(ptr, cap);
  Fake& f = fake();
  std::lock_guard lock(f.mutex);
  f.last_args[id] = args;
  ++f.dispatches[id];
  return args;
}

Bytes reply_of(std::int32_t id) {
  Fake& f = fake();
  std::lock_guard lock(f.mutex);
  auto it = f.replies.find(id);
  return it == f.replies.end() ? Bytes{0} : it->second;
}

}  // namespace

extern "C" {

void dispatcher_primary(int32_t func_id, int64_t port, uint8_t* ptr, int32_t cap, int32_t len) {
  const Bytes args = take_args(func_id, ptr, cap, len);
  Fake& f = fake();
  std::vector<Bytes> items;
  bool reply_first;
  {
    std::lock_guard lock(f.mutex);
    items = f.stream_messages[func_id];
    reply_first = f.reply_first;
  }
  const std::int64_t sink = sink_port(func_id, args);
  {
    std::lock_guard lock(f.mutex);
    if (f.holding[func_id]) {
      f.held[func_id].push_back(HeldCall{port, sink, items});
      return;
    }
  }
  const Bytes reply = reply_of(func_id);
  std::thread([&] {
    if (reply_first) post(port, reply);
    if (sink >= 0)
      for (const auto& m : items) post(sink, m);
    if (!reply_first) post(port, reply);
  }).join();
}

VexoSyncReply dispatcher_sync(int32_t func_id, uint8_t* ptr, int32_t cap, int32_t len) {
  take_args(func_id, ptr, cap, len);
  const Bytes reply = reply_of(func_id);
  std::uint8_t* out = vexo_bridge_alloc(static_cast<std::int32_t>(reply.size()));
  if (!reply.empty()) std::memcpy(out, reply.data(), reply.size());
  return {out, static_cast<int32_t>(reply.size())};
}

#if defined(VEXO_FAKE_CORE_GOOD)
int32_t get_content_hash(void) { return vexo::app::bridge::kApiContentHash; }
#elif defined(VEXO_FAKE_CORE_WRONG_HASH)
int32_t get_content_hash(void) { return vexo::app::bridge::kApiContentHash ^ 0x5a5a; }
#endif

void deliver_output(int32_t, uint8_t* ptr, int32_t cap, int32_t) { vexo_bridge_free(ptr, cap); }

void increment_strong_count_ZaviraHandle(uintptr_t id) {
  std::lock_guard lock(fake().mutex);
  ++fake().handle_counts[id];
}

void decrement_strong_count_ZaviraHandle(uintptr_t id) {
  std::lock_guard lock(fake().mutex);
  --fake().handle_counts[id];
}

uint8_t* vexo_bridge_alloc(int32_t size) {
  if (size < 0) return nullptr;
  auto* p = static_cast<uint8_t*>(std::malloc(size == 0 ? 1 : static_cast<std::size_t>(size)));
  std::lock_guard lock(fake().mutex);
  ++fake().live_buffers;
  return p;
}

uint8_t* vexo_bridge_realloc(uint8_t* ptr, int32_t, int32_t new_cap) {
  return static_cast<uint8_t*>(std::realloc(ptr, new_cap == 0 ? 1 : static_cast<std::size_t>(new_cap)));
}

void vexo_bridge_free(uint8_t* ptr, int32_t) {
  if (ptr == nullptr) return;
  std::free(ptr);
  std::lock_guard lock(fake().mutex);
  --fake().live_buffers;
}

void vexo_bridge_register_post(VexoPostFn post_fn, void* ctx) {
  std::lock_guard lock(fake().mutex);
  fake().post = post_fn;
  fake().ctx = ctx;
}

void vexo_bridge_free_result(uint8_t* ptr, int32_t len) { vexo_bridge_free(ptr, len); }

// ---- Scripting, for the tests ----

VEXO_BRIDGE_EXPORT void fake_reset(void) {
  Fake& f = fake();
  std::lock_guard lock(f.mutex);
  f.replies.clear();
  f.stream_messages.clear();
  f.last_args.clear();
  f.dispatches.clear();
  f.handle_counts.clear();
  f.reply_first = false;
  f.holding.clear();
  f.held.clear();
  f.refused_posts = 0;
}

// Later calls of `id` wait for fake_release instead of being answered.
VEXO_BRIDGE_EXPORT void fake_hold(int32_t id, bool hold) {
  std::lock_guard lock(fake().mutex);
  fake().holding[id] = hold;
}

VEXO_BRIDGE_EXPORT int32_t fake_held_calls(int32_t id) {
  std::lock_guard lock(fake().mutex);
  return static_cast<int32_t>(fake().held[id].size());
}

// Answers the oldest waiting call of `id` with `p` (n bytes), or with the
// reply scripted now when `p` is null; then its stream items. False when no
// call of `id` waits.
VEXO_BRIDGE_EXPORT bool fake_release(int32_t id, const uint8_t* p, int32_t n) {
  HeldCall call;
  {
    std::lock_guard lock(fake().mutex);
    auto& queue = fake().held[id];
    if (queue.empty()) return false;
    call = std::move(queue.front());
    queue.pop_front();
  }
  const Bytes reply = p != nullptr ? Bytes(p, p + n) : reply_of(id);
  std::thread([&] {
    post(call.port, reply);
    if (call.sink >= 0)
      for (const auto& m : call.items) post(call.sink, m);
  }).join();
  return true;
}

VEXO_BRIDGE_EXPORT void fake_set_reply(int32_t id, const uint8_t* p, int32_t n) {
  std::lock_guard lock(fake().mutex);
  fake().replies[id] = Bytes(p, p + n);
}

VEXO_BRIDGE_EXPORT void fake_add_stream_message(int32_t id, const uint8_t* p, int32_t n) {
  std::lock_guard lock(fake().mutex);
  fake().stream_messages[id].emplace_back(p, p + n);
}

VEXO_BRIDGE_EXPORT void fake_set_reply_first(bool first) {
  std::lock_guard lock(fake().mutex);
  fake().reply_first = first;
}

// The last argument message of `id` into `out`; its length, or -1 when the
// function was never called.
VEXO_BRIDGE_EXPORT int32_t fake_last_args(int32_t id, uint8_t* out, int32_t cap) {
  std::lock_guard lock(fake().mutex);
  auto it = fake().last_args.find(id);
  if (it == fake().last_args.end()) return -1;
  const auto n = static_cast<int32_t>(it->second.size());
  if (n <= cap && n > 0) std::memcpy(out, it->second.data(), it->second.size());
  return n;
}

VEXO_BRIDGE_EXPORT int32_t fake_dispatches(int32_t id) {
  std::lock_guard lock(fake().mutex);
  return fake().dispatches[id];
}

VEXO_BRIDGE_EXPORT void fake_set_handle_count(uint64_t id, int32_t count) {
  std::lock_guard lock(fake().mutex);
  fake().handle_counts[id] = count;
}

VEXO_BRIDGE_EXPORT int32_t fake_handle_count(uint64_t id) {
  std::lock_guard lock(fake().mutex);
  return fake().handle_counts[id];
}

VEXO_BRIDGE_EXPORT long fake_live_buffers(void) {
  std::lock_guard lock(fake().mutex);
  return fake().live_buffers;
}

VEXO_BRIDGE_EXPORT long fake_refused_posts(void) {
  std::lock_guard lock(fake().mutex);
  return fake().refused_posts;
}

VEXO_BRIDGE_EXPORT bool fake_posting_registered(void) {
  std::lock_guard lock(fake().mutex);
  return fake().post != nullptr;
}

}  // extern "C"
