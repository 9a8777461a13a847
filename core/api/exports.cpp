// The library's C entry points (declared in exports.hpp). Only these and the
// buffer/posting functions of posting.cpp leave the shared library.

#include "core/bridge/exports.hpp"

#include <cstdint>

#include "core/bridge/call_executor.hpp"
#include "core/bridge/handle_registry.hpp"
#include "base/log/log.hpp"

namespace {

constexpr vexo::log::Logger kLog("vexo_wg_core::bridge");

}  // namespace

extern "C" {

void dispatcher_primary(int32_t func_id, int64_t port, uint8_t* ptr, int32_t cap, int32_t len) {
  vexo::bridge::dispatch_primary_with_table(vexo::bridge::api_functions(), func_id, port, {ptr, cap, len});
}

VexoSyncReply dispatcher_sync(int32_t func_id, uint8_t* ptr, int32_t cap, int32_t len) {
  auto reply = vexo::bridge::dispatch_sync_with_table(vexo::bridge::api_functions(), func_id, {ptr, cap, len});
  if (!reply) return {nullptr, 0};
  uint8_t* out = vexo::bridge::copy_to_bridge_buffer(*reply);
  if (out == nullptr) return {nullptr, 0};
  return {out, static_cast<int32_t>(reply->size())};
}

int32_t get_content_hash(void) { return vexo::bridge::api_content_hash(); }

void deliver_output(int32_t call_id, uint8_t* ptr, int32_t cap, int32_t len) {
  (void)len;
  vexo::bridge::ArgBuffer buffer{ptr, cap, 0};
  buffer.release();
  try {
    (void)vexo::bridge::call_executor();
  } catch (...) {
    // Its failure is reported to the calls that need it.
  }
  // No core-side call ever waits for the UI, so there is nobody to hand it to.
  kLog.warn("no call waits for this output; it is dropped", {{"call_id", static_cast<int>(call_id)}});
}

void increment_strong_count_ZaviraHandle(uintptr_t id) {
  vexo::bridge::handle_registry().increment(static_cast<std::uint64_t>(id));
}

void decrement_strong_count_ZaviraHandle(uintptr_t id) {
  vexo::bridge::handle_registry().decrement(static_cast<std::uint64_t>(id));
}

}  // extern "C"
