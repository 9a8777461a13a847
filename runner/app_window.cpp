/*
 * Runs the main window and the channels between the program and its UI module. Create builds the
 * messenger link, then the tray, link and display channels on its host side, and only then loads
 * and starts the module, so the module's first calls find their handlers. Calls from the module
 * refill the tray's menu, icon and tooltip; menu clicks go back as channel calls or into the
 * window. closeEvent chooses between hiding and quitting by quitting_ and the tray's trayReady_.
 * Graphics-device events feed a monitor whose actions Run carries out, handing outcomes back to
 * it.
 */
#include "runner/app_window.hpp"

#include <chrono>
#include <utility>

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QMetaObject>
#include <QPixmap>
#include <QSettings>
#include <QSystemTrayIcon>
#include <QVBoxLayout>
#include <QWidget>

#include "runner/logic/text.hpp"
#include "runner/logic/tooltip.hpp"
#include "runner/logic/tray_icon.hpp"
#include "uikit/engine_host.hpp"
#include "uikit/messenger.hpp"
#include "uikit/qt_executor.hpp"
#include "uikit/view_controller.hpp"
#include "uikit/plugins/plugin_registrar.hpp"

namespace vexo::runner {
namespace {

using uikit::Value;

// Text that cannot be converted becomes an empty string, which callers treat like a missing one.
std::u16string U16(std::string_view utf8) { return logic::Utf16FromUtf8(utf8).value_or(std::u16string{}); }
QString Q(const std::u16string& s) { return QString::fromStdU16String(s); }

// A string value, or empty when the key is missing or holds another type.
std::u16string Text(const Value& map, std::string_view key) {
  const Value* v = map.find(key);
  const std::string* s = v ? v->get_if<std::string>() : nullptr;
  return s ? U16(*s) : std::u16string{};
}
// False also when the key is missing or holds another type: a number 1 is not true.
bool Flag(const Value& map, std::string_view key) {
  const Value* v = map.find(key);
  const bool* b = v ? v->get_if<bool>() : nullptr;
  return b && *b;
}

}  // namespace

// ---- LinkChannel ----

LinkChannel::LinkChannel(uikit::BinaryMessenger& messenger) : channel_(messenger, "vexo/links") {
  // With no link waiting the answer is an empty list, not an error.
  channel_.set_method_call_handler([this](const uikit::MethodCall& call, uikit::MethodResult result) {
    if (call.method != "takePending") return result.not_implemented();
    uikit::ValueList list;
    for (auto& link : queue_.TakePending()) list.emplace_back(std::move(link));
    result.success(Value(std::move(list)));
  });
}

// The handler uses queue_, which is destroyed before channel_, so it is taken out first.
LinkChannel::~LinkChannel() { channel_.set_method_call_handler({}); }

// A value from Deliver is sent at once; none means the link stays queued for "takePending".
void LinkChannel::DeliverLink(const logic::ForwardedLink& link) {
  // Only ever a "link" call: a handed-over text cannot become anything else.
  if (auto now = queue_.Deliver(link)) channel_.invoke_method("link", Value(std::move(*now)));
}

// ---- StatusItemController ----

StatusItemController::StatusItemController(uikit::BinaryMessenger& messenger, std::function<void()> show,
                                           std::function<void()> quit)
    : channel_(messenger, "vexo/status_item"),
      show_(std::move(show)),
      quit_(std::move(quit)),
      menu_(std::make_unique<QMenu>()),
      tray_(std::make_unique<QSystemTrayIcon>()) {
  channel_.set_method_call_handler(
      [this](const uikit::MethodCall& call, uikit::MethodResult result) { HandleCall(call, std::move(result)); });
  // The tray icon only borrows the menu: menu_ is declared before tray_ and so outlives it.
  tray_->setContextMenu(menu_.get());
  QObject::connect(tray_.get(), &QSystemTrayIcon::activated, [this](QSystemTrayIcon::ActivationReason r) {
    if (r == QSystemTrayIcon::Trigger || r == QSystemTrayIcon::DoubleClick) show_();
  });
  // Both work on the fields' defaults here, so the tray has its open and quit items before the UI
  // module has sent anything.
  RebuildMenu();
  RefreshIcon();
  tray_->show();
}

StatusItemController::~StatusItemController() {
  channel_.set_method_call_handler({});
  tray_->hide();
}

// Each branch returns after its one answer. An "update" without a map is refused before any field
// changes.
void StatusItemController::HandleCall(const uikit::MethodCall& call, uikit::MethodResult result) {
  if (call.method == "update") {
    if (const auto* map = call.arguments.get_if<uikit::ValueMap>()) {
      ApplyStatusUpdate(*map);
      return result.success();
    }
    return result.error("bad_arguments", "update needs a map");
  }
  if (call.method == "show") {
    show_();
    return result.success();
  }
  result.not_implemented();
}

// An update is a full picture, not a patch: a missing state, detail, toggle or hint is cleared and
// a missing flag turns false. Only the open and quit labels and the accent keep their last value.
// The first update also sets trayReady_, which lets a close hide the window.
void StatusItemController::ApplyStatusUpdate(const uikit::ValueMap& entries) {
  Value map(entries);
  trayReady_ = true;
  state_ = Text(map, "state");
  detail_ = Text(map, "detail");
  toggle_ = Text(map, "toggle");
  if (auto open = Text(map, "open"); !open.empty()) open_ = open;
  if (auto quit = Text(map, "quit"); !quit.empty()) quitLabel_ = quit;
  hintTitle_ = Text(map, "hintTitle");
  hintBody_ = Text(map, "hintBody");
  connected_ = Flag(map, "connected");
  busy_ = Flag(map, "busy");
  corporate_.clear();
  if (const Value* corp = map.find("corporate"); corp && corp->is<uikit::ValueList>()) {
    for (const Value& item : *corp->get_if<uikit::ValueList>()) {
      // The limit counts stored entries, so items that are not maps use none of it. Of 60 maps the
      // first 50 stay.
      if (corporate_.size() >= kMaxCorporateEntries) break;
      if (!item.is<uikit::ValueMap>()) continue;
      const Value* id = item.find("id");
      const std::string* idText = id ? id->get_if<std::string>() : nullptr;
      corporate_.push_back(
          {idText ? *idText : std::string{}, Text(item, "line"), Text(item, "action"), Flag(item, "on")});
    }
  }
  // A colour such as 0xff2bf3a3 is above the largest int32, so it can come as an int64 or as a
  // negative int32. The cast keeps the low 32 bits either way: 0x1ff00ff00 becomes 0xff00ff00.
  if (const Value* a = map.find("accent")) {
    if (const auto* i = a->get_if<std::int32_t>()) accent_ = static_cast<std::uint32_t>(*i);
    if (const auto* l = a->get_if<std::int64_t>()) accent_ = static_cast<std::uint32_t>(*l);
  }
  // Both read the fields set above, so they come last.
  RebuildMenu();
  RefreshIcon();
}

QString StatusItemController::Tooltip() const {
  std::vector<std::u16string> lines;
  for (const auto& c : corporate_)
    if (c.on) lines.push_back(c.line);
  return Q(logic::BuildTooltip(state_, detail_, lines));
}

// Draws the icon once per size, so the desktop can pick a fitting one instead of scaling.
void StatusItemController::RefreshIcon() {
  logic::TrayIconStyle style;
  style.connected = connected_;
  style.busy = busy_;
  style.accent = accent_;
  QIcon icon;
  for (int n : {16, 22, 24, 32, 48, 64}) {
    auto pixels = logic::RenderIconPixels(n, style);
    // The loop below reads n * n pixels row by row (at n = 16, x = 3, y = 2 is index 35), so a
    // buffer of another length is skipped.
    if (pixels.size() != static_cast<std::size_t>(n) * n) continue;
    QImage image(n, n, QImage::Format_ARGB32);
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x) image.setPixel(x, y, pixels[static_cast<std::size_t>(y) * n + x]);
    icon.addPixmap(QPixmap::fromImage(image));
  }
  // When no size could be drawn, the previous icon stays.
  if (!icon.isNull()) tray_->setIcon(icon);
  tray_->setToolTip(Tooltip());
}

// clear() deletes the menu's own actions and their connections with them, so repeated updates do
// not pile up handlers. The clicks change no field here: the menu looks different only after the
// next "update".
void StatusItemController::RebuildMenu() {
  menu_->clear();
  menu_->addAction(state_.empty() ? QStringLiteral("Vexo Zavira") : Q(state_))->setEnabled(false);
  for (const auto& c : corporate_) menu_->addAction(Q(c.line))->setEnabled(false);
  if (!toggle_.empty())
    QObject::connect(menu_->addAction(Q(toggle_)), &QAction::triggered, [this] { channel_.invoke_method("toggle"); });
  // An action needs an id to send back. The id is copied into the handler because the next update
  // replaces corporate_.
  for (const auto& c : corporate_) {
    if (c.action.empty() || c.id.empty()) continue;
    QObject::connect(menu_->addAction(Q(c.action)), &QAction::triggered,
                     [this, id = c.id] { channel_.invoke_method("corpToggle", Value(id)); });
  }
  menu_->addSeparator();
  QAction* open = menu_->addAction(Q(open_));
  QObject::connect(open, &QAction::triggered, [this] { show_(); });
  menu_->setDefaultAction(open);
  menu_->addSeparator();
  QObject::connect(menu_->addAction(Q(quitLabel_)), &QAction::triggered, [this] { quit_(); });
}

std::vector<std::string> StatusItemController::MenuTexts() const {
  std::vector<std::string> out;
  for (QAction* a : menu_->actions()) out.push_back(a->isSeparator() ? "-" : a->text().toStdString());
  return out;
}

// The flag is kept in QSettings, so the hint stays away in later runs too.
void StatusItemController::ShowHideHint() {
  if (hintTitle_.empty()) return;
  QSettings settings(QStringLiteral("Vexo Zavira"), QStringLiteral("Vexo Zavira"));
  if (settings.value(QStringLiteral("TrayHintShown"), 0).toInt() != 0) return;
  // Remembered only once a tray could show it, so it comes again otherwise.
  if (!tray_->isVisible() || !QSystemTrayIcon::supportsMessages()) return;
  tray_->showMessage(Q(logic::FitShellField(hintTitle_, logic::kBalloonTitleCapacity)),
                     Q(logic::FitShellField(hintBody_, logic::kBalloonTextCapacity)));
  settings.setValue(QStringLiteral("TrayHintShown"), 1);
}

// ---- AppWindow ----

AppWindow::AppWindow(logic::EngineProject project, bool startHidden, std::string deepLink, std::int32_t relaunchCount,
                     AppWindowServices services)
    : project_(std::move(project)),
      startHidden_(startHidden),
      pendingLink_(std::move(deepLink)),
      services_(std::move(services)) {
  // Filled in before the monitor is made, since the monitor is given this clock. A steady clock
  // does not jump when the system time is changed.
  if (!services_.clock) {
    services_.clock = [] {
      return static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
              .count());
    };
  }
  monitor_ = std::make_unique<logic::DeviceLossMonitor>(relaunchCount, services_.devices.StartedOnHardware(),
                                                        services_.clock);
}

// The timers' callbacks point to this window, so they are stopped before its members go.
AppWindow::~AppWindow() {
  services_.timers.Stop(logic::kDeviceCheckTimerId);
  services_.timers.Stop(logic::kAnswerTimerId);
}

bool AppWindow::Create(const QString& title, QPoint origin, QSize size) {
  setWindowTitle(title);
  // Qt sizes are logical pixels: the platform scales them for the monitor.
  setMinimumSize(kMinWindowWidth, kMinWindowHeight);
  setGeometry(QRect(origin, size));
  // The order matters: the link is built on the executor, and the channels below on the link's
  // host side.
  executor_ = std::make_unique<uikit::QtExecutor>(this);
  link_ = std::make_unique<uikit::MessengerLink>(*executor_);
  view_ = std::make_unique<uikit::ViewController>(size.width(), size.height());

  auto* central = new QWidget(this);
  auto* layout = new QVBoxLayout(central);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(view_->view());
  setCentralWidget(central);

  statusItem_ = std::make_unique<StatusItemController>(
      link_->host(), [this] { BringToFront(); }, [this] { RequestQuit(); });
  links_ = std::make_unique<LinkChannel>(link_->host());
  // The module does not run yet, so a link from the command line waits in the queue until it asks.
  if (!pendingLink_.empty()) {
    if (auto link = logic::LinkFromStartOptions(pendingLink_)) links_->DeliverLink(*link);
  }
  display_ = std::make_unique<uikit::MethodChannel>(link_->host(), "vexo/display");
  plugins_ = std::make_unique<uikit::PluginRegistrar>(link_->host());
  if (services_.connectivity) plugins_->register_connectivity(services_.connectivity);
  if (services_.secure_storage) plugins_->register_secure_storage(services_.secure_storage);
  if (services_.url_launcher) plugins_->register_url_launcher(services_.url_launcher);
  // The session is ending: close for real instead of hiding to the tray.
  if (auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
    connect(gui, &QGuiApplication::commitDataRequest, this, [this] { quitting_ = true; });
  services_.devices.Watch([this] { Run(monitor_->OnDeviceRemoved()); },
                          [this] { Run(monitor_->OnDisplayAdapterChange()); });

  if (project_.app_module.empty()) return false;
  auto host = uikit::EngineHost::load(project_.app_module);
  if (!host) {
    qWarning("UI module %s: %s", project_.app_module.c_str(), host.error().c_str());
    return false;
  }
  // Stored before the start, so the loaded module belongs to the window even when starting it
  // fails.
  host_ = std::move(*host);
  if (auto started = host_->start(project_.entrypoint_arguments, link_->app(), view_->view()); !started) {
    qWarning("UI module did not start: %s", started.error().c_str());
    return false;
  }
  if (!startHidden_) show();
  return true;
}

// show() alone would leave a minimized window minimized.
void AppWindow::BringToFront() {
  if (isMinimized()) showNormal();
  else show();
  raise();
  activateWindow();
}

// quitting_ is set first, or closeEvent would only hide the window. The close is queued so that
// the menu handler or other caller returns before it happens.
void AppWindow::RequestQuit() {
  quitting_ = true;
  if (auto hook = std::exchange(quittingHook_, {})) hook();
  QMetaObject::invokeMethod(
      this, [this] { close(); }, Qt::QueuedConnection);
}

// Before Create there is no channel, and the link is dropped.
void AppWindow::OnHandOverLink(const logic::ForwardedLink& link) {
  if (!links_) return;
  links_->DeliverLink(link);
  BringToFront();
}

// Hiding needs a tray the UI has filled. Without one the close is final, so the user is not left
// with a hidden window and a bare tray menu.
void AppWindow::closeEvent(QCloseEvent* event) {
  if (!quitting_ && statusItem_ && statusItem_->trayReady()) {
    event->ignore();
    hide();
    statusItem_->ShowHideHint();
    return;
  }
  event->accept();
  // After RequestQuit the hook is already taken and empty, so it runs once on either path.
  if (auto hook = std::exchange(quittingHook_, {})) hook();
  QMetaObject::invokeMethod(
      QCoreApplication::instance(), [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
}

// Queued, so the Run that asked for it finishes first. Visibility is read when the call is
// handled, not when it is posted.
void AppWindow::PostRelaunchGo() {
  QMetaObject::invokeMethod(
      this, [this] { Run(monitor_->OnRelaunchGo(isVisible())); }, Qt::QueuedConnection);
}

// Carries out the actions in order. Some report back to the monitor and run its answer in a nested
// Run, which ends before the next action of the outer list starts.
void AppWindow::Run(const logic::DeviceLossActions& actions) {
  using Kind = logic::DeviceLossAction::Kind;
  for (const auto& a : actions) {
    switch (a.kind) {
      case Kind::StartCheckTimer:
        // The monitor gets the adapter query as a function, so it decides itself whether to ask.
        services_.timers.Start(logic::kDeviceCheckTimerId, logic::kDeviceCheckPeriodMs, [this] {
          Run(monitor_->OnCheckTimer([this] { return services_.devices.HasHardwareAdapter(); }));
        });
        break;
      case Kind::StopCheckTimer:
        services_.timers.Stop(logic::kDeviceCheckTimerId);
        break;
      case Kind::StartAnswerTimer:
        services_.timers.Start(logic::kAnswerTimerId, logic::kPrepareAnswerWaitMs,
                               [this] { Run(monitor_->OnAnswerTimer()); });
        break;
      case Kind::StopAnswerTimer:
        services_.timers.Stop(logic::kAnswerTimerId);
        break;
      case Kind::InvokePrepareRelaunch: {
        // A success, an error and a not-implemented reply all count as an answer: the relaunch
        // waits for the UI to be done, not for its consent.
        auto answered = [this] { Run(monitor_->OnPrepareRelaunchAnswered()); };
        uikit::MethodResultCallbacks cb;
        cb.on_success = [answered](Value) { answered(); };
        cb.on_error = [answered](std::string, std::string, Value) { answered(); };
        cb.on_not_implemented = answered;
        // Nobody serving the channel is no answer: the answer timer decides.
        if (display_) display_->invoke_method("prepareRelaunch", {}, std::move(cb));
        break;
      }
      case Kind::PostRelaunchGo:
        PostRelaunchGo();
        break;
      case Kind::Launch: {
        // The result goes straight back: a started program leads to closing this one, a failed
        // start to telling the UI, and the window stays.
        bool started = services_.launcher.Launch(services_.program.ProgramPath(), a.arguments);
        Run(monitor_->OnLaunchResult(started));
        break;
      }
      case Kind::DestroyWindow:
        // Without the flag close() would hide to the tray and leave two programs running.
        quitting_ = true;
        close();
        break;
      case Kind::InvokeRelaunchFailed:
        if (display_) display_->invoke_method("relaunchFailed");
        break;
    }
  }
}

}  // namespace vexo::runner
