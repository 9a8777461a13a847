// libFuzzer target: any bytes sent on "vexo/display" to the UI's handler.
// The first byte picks how the steps behave (a step that hangs, a step that
// fails, the tunnel up or off); the rest is the message as the desktop
// program would send it, or a value of the codec wrapped as the argument of
// a call. Whatever arrives, exactly one reply comes back once the step
// limits have passed, and it decodes as a method reply.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "app/root/gpu_relaunch.hpp"
#include "app/testing/manual_clock.hpp"
#include "uikit/messenger.hpp"
#include "uikit/method_codec.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vexo;

void displayFuzzRequire(bool ok) {
  if (!ok) std::abort();
}

fs::path displayFuzzFolder() {
  static const fs::path dir = fs::temp_directory_path() / ("vexo_display_fuzz_" + std::to_string(::getpid()));
  return dir;
}

app::bridge::Future<void> displayFuzzStep(bool hang, bool fail) {
  app::bridge::Promise<void> p;
  if (fail) p.set_error(std::make_exception_ptr(std::runtime_error("step failed")));
  if (!hang && !fail) p.set_value();
  return p.future();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 65536) return 0;
  const std::uint8_t mode = data[0];
  const std::span<const std::uint8_t> rest(data + 1, size - 1);

  uikit::Bytes message(rest.begin(), rest.end());
  if (!uikit::decode_method_call(rest)) {
    // Any codec value as the argument of one of the methods.
    if (auto value = uikit::decode_value(rest)) {
      static const char* const methods[] = {"prepareRelaunch", "relaunchFailed", "other", ""};
      message = uikit::encode_method_call({methods[(mode >> 4) & 3], std::move(*value)});
    }
  }

  const fs::path dir = displayFuzzFolder();
  std::error_code ec;
  fs::create_directories(dir, ec);
  auto clock = std::make_shared<app::testing::ManualClock>();
  app::shell::GpuRelaunchHooks hooks;
  hooks.activeZaviraId = [mode]() -> std::optional<std::string> {
    if (mode & 1) return std::string("wg-fuzz");
    return std::nullopt;
  };
  hooks.corporateOnIds = [mode] {
    return (mode & 2) ? std::vector<std::string>{"c1", ""} : std::vector<std::string>{};
  };
  hooks.disconnectZavira = [mode] { return displayFuzzStep(mode & 4, false); };
  hooks.switchAllCorporateOff = [mode] { return displayFuzzStep(false, mode & 8); };
  hooks.restore = [mode](const app::shell::GpuRelaunchMarker&) { return displayFuzzStep(mode & 4, mode & 8); };
  hooks.markerFile = [dir] { return app::shell::gpuRelaunchMarkerFile(dir); };

  uikit::ManualExecutor loop;
  uikit::MessengerLink link(loop);
  app::shell::GpuRelaunchCoordinator coordinator(hooks, clock, app::tunnels::clockTimers(clock),
                                                 [](const std::string&) {});
  coordinator.install(link.app());

  int replies = 0;
  link.host().send(app::shell::kDisplayChannel, message, [&replies](uikit::ReplyStatus status, uikit::Bytes reply) {
    ++replies;
    displayFuzzRequire(status == uikit::ReplyStatus::replied);
    displayFuzzRequire(reply.empty() || uikit::decode_reply(reply).has_value());
  });
  loop.run_all();
  for (int i = 0; i < 4; ++i) {
    clock->advance(std::chrono::seconds(10));
    loop.run_all();
  }
  displayFuzzRequire(replies == 1);
  fs::remove_all(dir, ec);
  return 0;
}
