// vexo_wg_client: the desktop program. Reads its options, becomes the one
// running instance (or hands over to it), loads the UI module beside the
// program and runs the window until it closes.

#include <QApplication>

#include "platform/linux/data_protection_linux.hpp"
#include "runner/app_window.hpp"
#include "runner/logic/program_path.hpp"
#include "runner/logic/start_options.hpp"
#include "runner/os_services.hpp"
#include "uikit/plugins/connectivity.hpp"
#include "uikit/plugins/secure_storage.hpp"
#include "uikit/plugins/url_launcher.hpp"

int main(int argc, char** argv) {
  using namespace vexo::runner;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  logic::StartOptions options = logic::ParseStartOptions(args);

  auto program = MakeLinuxProgramLocator();
  const std::filesystem::path programPath = program->ProgramPath();
  // Before any display connection: a second start only hands over and ends.
  auto guard = MakeLinuxInstanceGuard(programPath);
  if (guard->EnsureSingleInstance(!options.hidden, options.waitForPrevious, options.deepLink)) return 0;

  QApplication app(argc, argv);
  // Hiding to the tray is no reason to end; the window ends the program.
  app.setQuitOnLastWindowClosed(false);

  auto launcher = MakeLinuxProcessLauncher();
  auto devices = MakeLinuxDeviceEvents();
  auto timers = MakeQtTimerService();
  // The secure store's key is the user's own (a 0600 key file).
  vexo::platform::LinuxDataProtection protection(vexo::platform::default_user_key_path());
  AppWindowServices services{*program, *launcher, *devices, *timers, {}};
  services.connectivity = std::make_shared<vexo::uikit::LinuxConnectivity>();
  services.secure_storage = std::make_shared<vexo::uikit::LinuxSecureStorage>(
      vexo::uikit::default_secure_storage_path(), protection);
  services.url_launcher = std::make_shared<vexo::uikit::LinuxUrlLauncher>();
  // Relative engine paths are found beside the program, never in the cwd.
  logic::EngineProject project = logic::MakeEngineProject(programPath, std::move(options.arguments));
  auto window = std::make_unique<AppWindow>(std::move(project), options.hidden, options.deepLink,
                                            options.gpuRelaunchCount, std::move(services));
  if (!window->Create(QStringLiteral("Vexo Zavira"), QPoint(10, 10), QSize(1280, 720))) return 1;
  guard->Listen(HandOverSink{[w = window.get()](const logic::ForwardedLink& link) { w->OnHandOverLink(link); },
                             [w = window.get()] { w->BringToFront(); }});
  // The UI module switches the connections off before the loop ends, which
  // takes a while: a start meanwhile must not hand over to this ending
  // instance (it would show a window that goes away and end itself) but
  // wait for the lock and run.
  window->SetQuittingHook([g = guard.get()] { g->StopListening(); });
  // A SIGTERM (the session's end, a service manager, kill) quits as the
  // tray's quit item does.
  auto termination = MakeLinuxTerminationRequests();
  termination->Watch([w = window.get()] { w->RequestQuit(); });
  int rc = app.exec();
  // However the loop ended: the kernel would still take a later start's
  // connection on the listening socket while the window is torn down.
  guard->StopListening();
  termination.reset();
  window.reset();
  return rc;
}
