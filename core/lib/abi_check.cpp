// Holds the library's exports to the declarations the UI side compiles
// against: a changed signature fails here, not at run time.

#include <type_traits>

#include "core/bridge/exports.hpp"

// Compile-time checks with no run-time code: each compares an export's exact function pointer
// type, so a parameter changed from int32_t to int64_t, or an added noexcept, stops the build. A
// deliberate signature change has to be made in the matching line here as well.
static_assert(std::is_same_v<decltype(&dispatcher_primary), void (*)(int32_t, int64_t, uint8_t*, int32_t, int32_t)>);
static_assert(std::is_same_v<decltype(&dispatcher_sync), VexoSyncReply (*)(int32_t, uint8_t*, int32_t, int32_t)>);
static_assert(std::is_same_v<decltype(&get_content_hash), int32_t (*)()>);
static_assert(std::is_same_v<decltype(&deliver_output), void (*)(int32_t, uint8_t*, int32_t, int32_t)>);
static_assert(std::is_same_v<decltype(&increment_strong_count_ZaviraHandle), void (*)(uintptr_t)>);
static_assert(std::is_same_v<decltype(&decrement_strong_count_ZaviraHandle), void (*)(uintptr_t)>);
static_assert(std::is_same_v<decltype(&vexo_bridge_alloc), uint8_t* (*)(int32_t)>);
static_assert(std::is_same_v<decltype(&vexo_bridge_realloc), uint8_t* (*)(uint8_t*, int32_t, int32_t)>);
static_assert(std::is_same_v<decltype(&vexo_bridge_free), void (*)(uint8_t*, int32_t)>);
static_assert(std::is_same_v<decltype(&vexo_bridge_register_post), void (*)(VexoPostFn, void*)>);
static_assert(std::is_same_v<decltype(&vexo_bridge_free_result), void (*)(uint8_t*, int32_t)>);
// dispatcher_sync returns this struct by value, so its size and layout belong to the calling
// convention just as the parameter types do.
static_assert(sizeof(VexoSyncReply) == 16 && std::is_standard_layout_v<VexoSyncReply>);
