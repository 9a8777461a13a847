/*
 * Finds the engine that runs now: a source function set by a test comes first, and the engine's
 * own layer slot is asked when none is set.
 */
#include "core/corporate/engine_seam.hpp"

#include <mutex>

namespace vexo::core::corporate {
namespace {

struct EngineSourceSlot {
  std::mutex mutex;
  std::function<CorporateEnginePtr()> source;
};

EngineSourceSlot& engine_source_slot() {
  static EngineSourceSlot instance;
  return instance;
}

}  // namespace

// The engine's own source, over its corporate layer slot.
CorporateEnginePtr engine_corporate_layer();

CorporateEnginePtr current_corporate_engine() {
  std::function<CorporateEnginePtr()> source;
  {
    auto& slot = engine_source_slot();
    std::lock_guard lock(slot.mutex);
    // Copied so that the source runs outside the lock and may itself call
    // set_corporate_engine_source().
    source = slot.source;
  }
  return source ? source() : engine_corporate_layer();
}

void set_corporate_engine_source(std::function<CorporateEnginePtr()> source) {
  auto& slot = engine_source_slot();
  std::lock_guard lock(slot.mutex);
  slot.source = std::move(source);
}

}  // namespace vexo::core::corporate
