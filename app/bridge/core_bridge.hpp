#pragma once
// The UI module's one entry to the core library.
//
//   Future<void> start = CoreBridge::instance().init();   // awaited once
//   ... CoreBridge::instance().api().getAppState() ...
//
// init() opens the library (core_library.hpp: absolute paths only), refuses
// one built from another API definition (its get_content_hash() differs
// from kApiContentHash), hands the core the posting callback, marks the
// bridge started and last runs the core's init_app and waits for it. A
// failure before the bridge is started leaves it not started (a later
// init() runs every step again); a failure of init_app fails init() but
// leaves the bridge started. A second init() after a start fails with a
// StateError and leaves the first start as it was.
//
// Replies are delivered on the event loop of the thread that called
// init(), which must be the UI's Qt thread.

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include <QMetaObject>

#include "app/bridge/core_api.hpp"
#include "app/bridge/future.hpp"

namespace vexo::app::bridge {

struct CoreBridgeOptions {
  // The library files to try in order; empty: this program's places.
  std::vector<std::filesystem::path> library_candidates;
};

class CoreBridge {
 public:
  explicit CoreBridge(CoreBridgeOptions options = {});
  ~CoreBridge();
  CoreBridge(const CoreBridge&) = delete;
  CoreBridge& operator=(const CoreBridge&) = delete;

  // The UI process's bridge.
  static CoreBridge& instance();

  Future<void> init();
  bool started() const { return session_ != nullptr; }
  const CoreApi& api() const { return api_; }
  // The started library; null before the start.
  const std::shared_ptr<Session>& session() const { return session_; }

  // Stops the core's posting (the UI module's shutdown); pending calls are
  // then never answered.
  void shutdown();

  // What the UI module still asks of the core when the Qt loop ends
  // (switching the tunnel off). At the quit the bridge runs it before the
  // posting stops, in a loop of its own until its future settles, so the
  // core's replies still arrive; the step bounds its own time. The bridge
  // outlives the UI, so it does not own the step: the step lives as long
  // as the returned handle, which the owner of what the step refers to
  // keeps. A later call replaces the step.
  using QuitStep = std::function<Future<void>()>;
  [[nodiscard]] std::shared_ptr<const QuitStep> setQuitStep(QuitStep step);
  bool hasQuitStep() const { return !quit_step_.expired(); }

 private:
  friend class CoreApi;
  // Steps up to the started state; throws what stops them.
  std::shared_ptr<Session> start();

  // The quit: the quit step to its end, then the posting stops.
  void quit();

  CoreBridgeOptions options_;
  std::shared_ptr<Session> session_;
  std::weak_ptr<const QuitStep> quit_step_;
  QMetaObject::Connection quit_connection_;
  CoreApi api_;
};

// The error texts of start-up.
std::string content_hash_mismatch_text(std::int32_t ui_hash, std::int32_t library_hash);

}  // namespace vexo::app::bridge
