#include "engine/app/corporate/handle.hpp"

namespace vexo::engine::corporate {
namespace {

std::atomic<std::uint64_t> g_corporate_slot_counter{0};

struct CurrentLayerRecord {
  std::mutex mutex;
  CurrentCorporateLayer record;
};

CurrentLayerRecord& current_layer_record() {
  static CurrentLayerRecord instance;
  return instance;
}

}  // namespace

CorporateLayerSlot::CorporateLayerSlot() : number_(++g_corporate_slot_counter) {}

CorporateLayerPtr CorporateLayerSlot::current() const {
  std::lock_guard guard(mutex_);
  return layer_;
}

bool CorporateLayerSlot::closed() const {
  std::lock_guard guard(mutex_);
  return closed_;
}

CurrentCorporateLayerGuard lock_current_corporate_layer() {
  auto& r = current_layer_record();
  return CurrentCorporateLayerGuard(std::unique_lock(r.mutex), r.record);
}

CorporateLayerPtr current_corporate_layer() { return lock_current_corporate_layer()->layer; }

void retire_corporate_layer(const CorporateLayerPtr& layer) {
  if (layer) layer->close();
}

void publish_corporate_layer(CorporateLayerSlot& slot, CorporateLayerPtr layer) {
  CorporateLayerPtr replaced;
  {
    auto current = lock_current_corporate_layer();
    std::lock_guard guard(slot.mutex_);
    if (slot.closed_) {
      replaced = std::move(layer);
    } else {
      replaced = std::exchange(slot.layer_, layer);
      current->layer = std::move(layer);
      current->slot_number = slot.number_;
    }
  }
  retire_corporate_layer(replaced);
}

void close_corporate_layer_slot(CorporateLayerSlot& slot) {
  CorporateLayerPtr held;
  {
    auto current = lock_current_corporate_layer();
    std::lock_guard guard(slot.mutex_);
    slot.closed_ = true;
    held = std::exchange(slot.layer_, nullptr);
    if (current->slot_number == slot.number_) {
      current->layer = nullptr;
      current->slot_number = 0;
    }
  }
  retire_corporate_layer(held);
}

}  // namespace vexo::engine::corporate
