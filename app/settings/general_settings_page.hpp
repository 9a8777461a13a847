#pragma once
// The body of "settings/general": the general settings' sections under
// their titles in a fixed order, and the two geo-cache actions (refresh
// every geo file, clean the files no preset uses) with their result line.
//
// The sections built elsewhere (connection, system proxy, LAN proxy, detail
// switches, network check, GeoIP database, diagnostics) go into the named
// slots; an empty slot shows only its title. The page binds to the provider
// scope when it is first shown (or bind()), so it can be made before it
// has a parent.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include "app/bridge/future.hpp"
#include "app/shell/model_support.hpp"

namespace vexo::app::bridge {
class CoreApi;
}

namespace vexo::app::settings {

class KillSwitchSettings;

// The two core calls of the cache card; each answers the number of files.
// Start-up provides them in the scope; without them the rows do nothing.
struct GeoCacheActions {
  std::function<bridge::Future<std::uint64_t>()> refreshAll;
  std::function<bridge::Future<std::uint64_t>()> cleanUnused;
  // Over `api`, which must outlive the actions.
  static GeoCacheActions fromCore(const bridge::CoreApi& api);
};

// The floating notice of a cache result lasts 5 s.
inline constexpr std::chrono::milliseconds kGeoCacheNoticeDuration{5000};

// Keys: "general-section-<n>" (n = 1..10, in order) for each section,
// "general-slot-<name>" for the slots, "geo-cache-refresh", "geo-cache-clean",
// "geo-cache-refresh-busy", "geo-cache-clean-busy", "geo-cache-message".
class GeneralSettingsPage : public QWidget {
 public:
  enum class Slot { connection, systemProxy, lanProxy, zaviraDetail, networkCheck, geoIpDatabase, diagnostics };

  explicit GeneralSettingsPage(QWidget* parent = nullptr, shell::LogSink log = shell::defaultLogSink());

  // Builds the page in the scope above it; later calls do nothing.
  void bind();
  // The empty box of a section another part fills (after bind()).
  QWidget* slot(Slot which) const;
  // The section titles in order, before the captions upper-case them (after bind()).
  QStringList sectionTitles() const;
  KillSwitchSettings* killSwitchSection() const { return killSwitch_; }

  void refreshGeoFiles();
  void cleanGeoFiles();
  bool refreshRunning() const { return refreshRunning_; }
  bool cleanRunning() const { return cleanRunning_; }
  QString cacheMessage() const { return cacheMessage_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  friend struct GeneralSettingsPageAccess;
  void buildBody();
  QWidget* buildCacheCard();
  void updateCacheCard();
  void finishCacheAction(bool refresh, QString message);

  shell::LogSink log_;
  bool bound_ = false;
  std::shared_ptr<GeoCacheActions> actions_;
  QWidget* slots_[7] = {};
  QStringList titles_;
  KillSwitchSettings* killSwitch_ = nullptr;
  QWidget* cacheCard_ = nullptr;
  bool refreshRunning_ = false;
  bool cleanRunning_ = false;
  QString cacheMessage_;
};

}  // namespace vexo::app::settings
