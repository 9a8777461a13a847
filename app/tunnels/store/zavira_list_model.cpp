#include "app/tunnels/store/zavira_list_model.hpp"

#include "app/tunnels/store/zavira_store.hpp"

namespace vexo::app::tunnels {

ZaviraListModel::ZaviraListModel(ZaviraStore& store, std::shared_ptr<common::Clock> clock)
    : store_(store), clock_(std::move(clock)) {}

bridge::Future<void> ZaviraListModel::reload() {
  auto reading = store_.readSortedEntries();
  std::vector<tunnels::ZaviraEntry> entries = co_await reading;
  entries_ = std::move(entries);
  loaded_ = true;
  emit changed();
}

void ZaviraListModel::markFailed(const std::string& id, std::exception_ptr error) {
  failures_[id] = Failure{clock_->now(), std::move(error)};
  emit changed();
}

void ZaviraListModel::clearFailure(const std::string& id) {
  if (failures_.erase(id) > 0) emit changed();
}

}  // namespace vexo::app::tunnels
