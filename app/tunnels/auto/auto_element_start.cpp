#include "app/tunnels/auto/auto_element_start.hpp"

#include "app/shell/provider_scope.hpp"
#include "app/tunnels/auto/auto_group_model.hpp"

namespace vexo::app::tunnels {

const AutoEntryMemberState& AutoGroupModel::memberStateFor(const ZaviraEntry& entry) {
  const std::string& id = entryId(entry);
  const auto it = memberStates_.find(id);
  if (it != memberStates_.end()) return it->second;
  return memberStates_.emplace(id, AutoEntryMemberState{id, entrySubscriptionId(entry)}).first->second;
}

bool startAutoGroupElement(const QWidget* element, const ZaviraEntry& entry) {
  AutoGroupModel* model = shell::findModel<AutoGroupModel>(element);
  if (model == nullptr) return false;
  // Not awaited: the element shows what has arrived and listens for the rest.
  (void)model->loadEntryMemory(entry);
  (void)model->memberStateFor(entry);
  return true;
}

}  // namespace vexo::app::tunnels
