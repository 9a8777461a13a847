#pragma once
// RuleListPreviewModel: the download and preview state of every list rule
// (an https URL) shown on the preset page, by URL. The preview is the stored
// list's rule and skipped counts, read from the core; with a geo-fetch
// scheduler the list is downloaded first. After `dispose()` nothing changes
// and nothing notifies.

#include <QObject>

#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "app/bridge/core_api.hpp"
#include "app/bridge/future.hpp"
#include "app/common/values.hpp"

namespace vexo::app::routing {

class GeoFetchScheduler;

struct ListPreviewState {
  enum class Status { loading, ready, failed, missing };
  Status status = Status::loading;
  std::optional<common::RuleListCounts> preview;  // with ready
  std::exception_ptr error;                       // with failed, when the core failed
  bool fresh = false;                             // ready right after a download that worked
  bool operator==(const ListPreviewState&) const = default;
};

class RuleListPreviewModel : public QObject {
  Q_OBJECT

 public:
  // The counts of the stored list behind a URL, none when the core has none.
  using PreviewSource = std::function<bridge::Future<std::optional<common::RuleListCounts>>(const std::string& url)>;

  // The core's counts (`rule_set_info`).
  static PreviewSource coreSource(const bridge::CoreApi& api);

  // Either may be absent: without a source `loadPreview` does nothing,
  // without a scheduler it reads what is stored.
  explicit RuleListPreviewModel(PreviewSource source, GeoFetchScheduler* scheduler = nullptr,
                                QObject* parent = nullptr);

  // A copy of the map.
  std::map<std::string, ListPreviewState> states() const { return states_; }
  std::optional<ListPreviewState> stateOf(const std::string& url) const;

  void putState(const std::string& url, ListPreviewState state);
  bridge::Future<void> loadPreview(std::string url);

  void dispose();
  bool disposed() const { return disposed_; }

 signals:
  void changed();

 private:
  PreviewSource source_;
  GeoFetchScheduler* scheduler_ = nullptr;  // lives as long as the process
  std::map<std::string, ListPreviewState> states_;
  bool disposed_ = false;
};

}  // namespace vexo::app::routing
