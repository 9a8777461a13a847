#pragma once
// The slot through which an engine run publishes its corporate layer: one
// current layer per process, the engine runtime it belongs to, the layer it
// replaces closed, and a layer installed after shutdown closed at once. The
// core's corporate functions reach the running engine through it.

#include <cstdint>
#include <memory>
#include <mutex>

#include "engine/app/corporate/layer.hpp"

namespace vexo::engine::corporate {

// One per engine run; holds at most one layer.
class CorporateLayerSlot {
 public:
  CorporateLayerSlot();
  std::uint64_t number() const { return number_; }
  // The layer held now (none after close).
  CorporateLayerPtr current() const;
  bool closed() const;

 private:
  friend void publish_corporate_layer(CorporateLayerSlot& slot, CorporateLayerPtr layer);
  friend void close_corporate_layer_slot(CorporateLayerSlot& slot);

  std::uint64_t number_;
  mutable std::mutex mutex_;
  CorporateLayerPtr layer_;
  bool closed_ = false;
};

using CorporateLayerSlotPtr = std::shared_ptr<CorporateLayerSlot>;

// The layer last published by a live slot, with that slot's number.
struct CurrentCorporateLayer {
  CorporateLayerPtr layer;
  std::uint64_t slot_number = 0;
};

// The process-wide record under its lock.
class CurrentCorporateLayerGuard {
 public:
  CurrentCorporateLayerGuard(std::unique_lock<std::mutex> lock, CurrentCorporateLayer& record)
      : lock_(std::move(lock)), record_(&record) {}
  CurrentCorporateLayer& operator*() const { return *record_; }
  CurrentCorporateLayer* operator->() const { return record_; }

 private:
  std::unique_lock<std::mutex> lock_;
  CurrentCorporateLayer* record_;
};

CurrentCorporateLayerGuard lock_current_corporate_layer();
// A new handle to the installed layer, or null.
CorporateLayerPtr current_corporate_layer();

// Stores the layer in the slot and makes it the process-wide current one,
// closing the layer it replaces; a closed slot (engine shutting down) closes
// the layer at once.
void publish_corporate_layer(CorporateLayerSlot& slot, CorporateLayerPtr layer);
inline void install_corporate_layer(CorporateLayerSlot& slot, CorporateLayerPtr layer) {
  publish_corporate_layer(slot, std::move(layer));
}
// Closes the slot, empties it, clears the process-wide record when it holds
// this slot's layer, and closes the layer it held.
void close_corporate_layer_slot(CorporateLayerSlot& slot);
void retire_corporate_layer(const CorporateLayerPtr& layer);

}  // namespace vexo::engine::corporate
