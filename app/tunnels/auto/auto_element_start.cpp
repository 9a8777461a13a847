/*
 * Gives the elements that show one automatic entry a shared state in the AutoGroupModel, in maps
 * keyed by entry id. An element's start finds the model through its widget, starts the memory load
 * and creates the entry's record. The first measurement is requested separately through
 * ensureMeasured, which keeps its future for later callers.
 */
#include "app/tunnels/auto/auto_element_start.hpp"

#include <exception>
#include <string>

#include "app/shell/model_support.hpp"
#include "app/shell/provider_scope.hpp"
#include "app/tunnels/auto/auto_group_model.hpp"

namespace vexo::app::tunnels {

// The subscription id is read from the entry on the first call for its id; later calls return the
// stored record unchanged.
const AutoEntryMemberState& AutoGroupModel::memberStateFor(const ZaviraEntry& entry) {
  const std::string& id = entryId(entry);
  const auto it = memberStates_.find(id);
  if (it != memberStates_.end()) return it->second;
  return memberStates_.emplace(id, AutoEntryMemberState{id, entrySubscriptionId(entry)}).first->second;
}

namespace auto_element_start_detail {

// Entry, function and log are taken by value: the coroutine can outlive the caller's references. A
// failed measurement ends in a log line, so awaiting callers see normal completion.
bridge::Future<void> measureLogged(AutoGroupModel::FirstMeasurement measure, ZaviraEntry entry, shell::LogSink log) {
  std::exception_ptr failure;
  try {
    auto measuring = measure(entry);
    co_await measuring;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && log)
    log("auto group: the first measurement of " + entryId(entry) + " failed: " + shell::errorText(failure));
}

}  // namespace auto_element_start_detail

bridge::Future<void> AutoGroupModel::ensureMeasured(const ZaviraEntry& entry) {
  const std::string& id = entryId(entry);
  // A finished run is found here too, so a failed measurement is not repeated by asking again.
  if (const auto it = measurements_.find(id); it != measurements_.end()) return it->second;
  // Nothing is stored here, so a later call looks at firstMeasurement_ afresh.
  if (!firstMeasurement_) return shell::settledFuture();
  bridge::Future<void> run = auto_element_start_detail::measureLogged(firstMeasurement_, entry, log_);
  measurements_.emplace(id, run);
  return run;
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
