#pragma once
// The C entry points of libvexo_wg_core, as the UI side sees them.
//
// Besides the call dispatchers the library carries its own small buffer and
// posting layer, standing in for a foreign runtime's allocator and message
// ports:
//
// - Buffers crossing the bridge come from vexo_bridge_alloc /
//   vexo_bridge_realloc and go back through vexo_bridge_free. An argument
//   buffer handed to a dispatcher belongs to the core from that moment on:
//   the core frees it after decoding, whatever happens (also for ids it
//   refuses).
// - The UI registers one posting callback with vexo_bridge_register_post.
//   The core calls it from any of its threads with a port number and one
//   whole message (reply, stream item or stream close). When the callback
//   returns true the message belongs to the UI, which frees it with
//   vexo_bridge_free(ptr, len); when it returns false the core frees it.
//   Registering again replaces the callback; once the registration returns
//   the old callback is not called any more. A null callback unregisters.
// - The result of dispatcher_sync belongs to the caller, who frees it with
//   vexo_bridge_free_result(ptr, len).

#include <stdbool.h>
#include <stdint.h>

#define VEXO_BRIDGE_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

// A synchronous call's reply: one tag byte and its payload.
typedef struct VexoSyncReply {
  uint8_t* ptr;
  int32_t len;
} VexoSyncReply;

typedef bool (*VexoPostFn)(void* ctx, int64_t port, uint8_t* ptr, int32_t len);

VEXO_BRIDGE_EXPORT void dispatcher_primary(int32_t func_id, int64_t port, uint8_t* ptr, int32_t cap, int32_t len);
VEXO_BRIDGE_EXPORT VexoSyncReply dispatcher_sync(int32_t func_id, uint8_t* ptr, int32_t cap, int32_t len);
VEXO_BRIDGE_EXPORT int32_t get_content_hash(void);
VEXO_BRIDGE_EXPORT void deliver_output(int32_t call_id, uint8_t* ptr, int32_t cap, int32_t len);
VEXO_BRIDGE_EXPORT void increment_strong_count_ZaviraHandle(uintptr_t id);
VEXO_BRIDGE_EXPORT void decrement_strong_count_ZaviraHandle(uintptr_t id);

// Null for a negative size or when memory runs out; a size of 0 still gives
// a buffer that must be freed.
VEXO_BRIDGE_EXPORT uint8_t* vexo_bridge_alloc(int32_t size);
// Grows or shrinks a buffer of `old_cap` bytes to `new_cap`, keeping the
// common prefix; null (and the old buffer untouched) on failure.
VEXO_BRIDGE_EXPORT uint8_t* vexo_bridge_realloc(uint8_t* ptr, int32_t old_cap, int32_t new_cap);
VEXO_BRIDGE_EXPORT void vexo_bridge_free(uint8_t* ptr, int32_t cap);
VEXO_BRIDGE_EXPORT void vexo_bridge_register_post(VexoPostFn post, void* ctx);
VEXO_BRIDGE_EXPORT void vexo_bridge_free_result(uint8_t* ptr, int32_t len);

#ifdef __cplusplus
}
#endif
