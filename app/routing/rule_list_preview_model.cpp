/*
 * Tracks, for each list URL, how far its preview has got, from loading to ready, missing or
 * failed. loadPreview is a coroutine: it records loading, waits for the download if there is a
 * scheduler, then reads the stored counts and records the outcome. Both records go through
 * putState, the only writer of the map, which drops them once dispose has run and otherwise emits
 * changed.
 */
#include "app/routing/rule_list_preview_model.hpp"

#include <QPointer>

#include <utility>

#include "app/common/shared_steps.hpp"
#include "app/routing/geo_fetch_scheduler.hpp"

namespace vexo::app::routing {

RuleListPreviewModel::PreviewSource RuleListPreviewModel::coreSource(const bridge::CoreApi& api) {
  return [&api](const std::string& url) { return common::ruleListCounts(api, url); };
}

RuleListPreviewModel::RuleListPreviewModel(PreviewSource source, GeoFetchScheduler* scheduler, QObject* parent)
    : QObject(parent), source_(std::move(source)), scheduler_(scheduler) {}

std::optional<ListPreviewState> RuleListPreviewModel::stateOf(const std::string& url) const {
  const auto it = states_.find(url);
  if (it == states_.end()) return std::nullopt;
  return it->second;
}

void RuleListPreviewModel::putState(const std::string& url, ListPreviewState state) {
  if (disposed_) return;
  // A new map: a reader holding the old one keeps a consistent copy.
  auto next = states_;
  next.insert_or_assign(url, std::move(state));
  states_ = std::move(next);
  emit changed();
}

// The URL is taken by value because the coroutine still needs it after its waits, when the
// caller's string may be gone.
bridge::Future<void> RuleListPreviewModel::loadPreview(std::string url) {
  if (!source_) co_return;
  QPointer<RuleListPreviewModel> self(this);
  putState(url, ListPreviewState{ListPreviewState::Status::loading, std::nullopt, nullptr, false});
  bool downloaded = false;
  if (scheduler_ != nullptr) {
    try {
      auto fetching = scheduler_->fetchNow(url, bridge::SourceRole::list);
      downloaded = co_await fetching;
    } catch (...) {
      // The scheduler logged and recorded it; the stored list, if any, shows.
      downloaded = false;
    }
    // self is tested first: disposed_ is a member and cannot be read once the model is deleted.
    if (!self || disposed_) co_return;
  }
  ListPreviewState state;
  try {
    auto reading = source_(url);
    const std::optional<common::RuleListCounts> counts = co_await reading;
    if (counts) {
      // A failed download with an older stored copy still ends as ready, only with fresh false.
      state = {ListPreviewState::Status::ready, counts, nullptr, downloaded};
    } else {
      // Without a download there is nothing to have failed: the list is
      // simply not stored yet.
      const bool failed = scheduler_ != nullptr && !downloaded;
      state.status = failed ? ListPreviewState::Status::failed : ListPreviewState::Status::missing;
    }
  } catch (...) {
    state = {ListPreviewState::Status::failed, std::nullopt, std::current_exception(), false};
  }
  if (!self) co_return;
  putState(url, std::move(state));
}

void RuleListPreviewModel::dispose() { disposed_ = true; }

}  // namespace vexo::app::routing
