#pragma once
// The desktop program's only window: hosts the UI module's root view, owns
// the tray icon and the three channels ("vexo/status_item", "vexo/links",
// "vexo/display"), hides to the tray on close once the UI has published its
// tray state, and relaunches the program after a graphics-device loss.

#include <cstdint>
#include <functional>
#include <utility>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QMainWindow>

#include "runner/logic/device_loss.hpp"
#include "runner/logic/link_handover.hpp"
#include "runner/logic/program_path.hpp"
#include "runner/os_services.hpp"
#include "uikit/method_channel.hpp"

class QMenu;
class QSystemTrayIcon;

namespace vexo::uikit {
class EngineHost;
class MessengerLink;
class PluginRegistrar;
class Connectivity;
class SecureStorage;
class UrlLauncher;
class QtExecutor;
class ViewController;
}  // namespace vexo::uikit

namespace vexo::runner {

inline constexpr int kMinWindowWidth = 360;
inline constexpr int kMinWindowHeight = 600;

// "vexo/links": links wait in a LinkQueue until the UI asks "takePending".
class LinkChannel {
 public:
  explicit LinkChannel(uikit::BinaryMessenger& messenger);
  ~LinkChannel();
  void DeliverLink(const logic::ForwardedLink& link);

 private:
  uikit::MethodChannel channel_;
  logic::LinkQueue queue_;
};

struct CorporateEntry {
  std::string id;
  std::u16string line;
  std::u16string action;
  bool on = false;
};

// "vexo/status_item" and the tray icon with its menu.
class StatusItemController {
 public:
  static constexpr std::size_t kMaxCorporateEntries = 50;

  StatusItemController(uikit::BinaryMessenger& messenger, std::function<void()> show, std::function<void()> quit);
  ~StatusItemController();

  bool trayReady() const { return trayReady_; }
  // Shows the one-time hint when the UI gave one and it was not shown yet.
  void ShowHideHint();
  // The menu items' texts in order; "-" for a separator (for tests).
  std::vector<std::string> MenuTexts() const;
  QString Tooltip() const;
  QMenu* menu() const { return menu_.get(); }

 private:
  void HandleCall(const uikit::MethodCall& call, uikit::MethodResult result);
  void ApplyStatusUpdate(const uikit::ValueMap& map);
  void RebuildMenu();
  void RefreshIcon();

  uikit::MethodChannel channel_;
  std::function<void()> show_;
  std::function<void()> quit_;
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> tray_;
  bool trayReady_ = false;
  bool connected_ = false;
  bool busy_ = false;
  std::u16string state_, detail_, toggle_, open_ = u"Open Vexo Zavira", quitLabel_ = u"Quit Vexo Zavira", hintTitle_,
                                           hintBody_;
  std::vector<CorporateEntry> corporate_;
  std::uint32_t accent_ = 0xff2bf3a3;
};

struct AppWindowServices {
  ProgramLocator& program;
  ProcessLauncher& launcher;
  DeviceEvents& devices;
  TimerService& timers;
  // Monotonic milliseconds; empty: a steady clock.
  logic::DeviceLossMonitor::Clock clock;
  // The plugins the UI module reaches over the messenger; a null one is not
  // offered.
  std::shared_ptr<uikit::Connectivity> connectivity = {};
  std::shared_ptr<uikit::SecureStorage> secure_storage = {};
  std::shared_ptr<uikit::UrlLauncher> url_launcher = {};
};

class AppWindow : public QMainWindow {
 public:
  AppWindow(logic::EngineProject project, bool startHidden, std::string deepLink, std::int32_t relaunchCount,
            AppWindowServices services);
  ~AppWindow() override;

  // Loads and starts the UI module, wires the channels and the tray; the
  // window shows unless started hidden. False: the program ends with code 1.
  bool Create(const QString& title, QPoint origin, QSize size);

  void BringToFront();
  void RequestQuit();
  // Runs once when the window starts to close for good (the tray's quit, a
  // SIGTERM, the session's end, a close without a tray), before the UI
  // module switches the connections off.
  void SetQuittingHook(std::function<void()> hook) { quittingHook_ = std::move(hook); }
  // A link handed over by a later start.
  void OnHandOverLink(const logic::ForwardedLink& link);

  StatusItemController* statusItem() const { return statusItem_.get(); }
  const logic::DeviceLossMonitor& deviceLoss() const { return *monitor_; }
  bool quitting() const { return quitting_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void Run(const logic::DeviceLossActions& actions);
  void PostRelaunchGo();

  logic::EngineProject project_;
  bool startHidden_;
  std::string pendingLink_;
  AppWindowServices services_;
  bool quitting_ = false;
  std::function<void()> quittingHook_;
  std::unique_ptr<logic::DeviceLossMonitor> monitor_;
  // Destroyed in reverse: the module's handlers go first, the link last.
  std::unique_ptr<uikit::QtExecutor> executor_;
  std::unique_ptr<uikit::MessengerLink> link_;
  std::unique_ptr<uikit::ViewController> view_;
  std::unique_ptr<LinkChannel> links_;
  std::unique_ptr<StatusItemController> statusItem_;
  std::unique_ptr<uikit::MethodChannel> display_;
  std::unique_ptr<uikit::PluginRegistrar> plugins_;
  std::unique_ptr<uikit::EngineHost> host_;
};

}  // namespace vexo::runner
