#include "app/bridge/core_bridge.hpp"

#include <QCoreApplication>
#include <QEventLoop>
#include <QObject>

#include <optional>
#include <string>
#include <utility>

#include "app/bridge/bridge_api_table.generated.hpp"

namespace vexo::app::bridge {
namespace {

// A missing start-up export usually means the wrong file was loaded.
[[noreturn]] void throw_start_lookup_failure(const LibraryError& e, const CoreLibrary& library) {
  std::string text = e.what();
  if (text.find("Failed to lookup symbol") != std::string::npos) {
    text += "\nThis is often because the core library is not loaded correctly.";
    text += "\nDebug information of the external library: " + library.description();
  }
  throw LibraryError(text);
}

}  // namespace

std::string content_hash_mismatch_text(std::int32_t ui_hash, std::int32_t library_hash) {
  return "Content hash on the UI side (" + std::to_string(ui_hash) + ") is different from the core library side (" +
         std::to_string(library_hash) +
         "): the two sides are out of sync. A typical cause is a hot restart or reload of the UI code without "
         "rebuilding the core library. This check is only a sanity check.";
}

CoreBridge::CoreBridge(CoreBridgeOptions options) : options_(std::move(options)), api_(*this) {}

CoreBridge::~CoreBridge() {
  QObject::disconnect(quit_connection_);
  shutdown();
}

CoreBridge& CoreBridge::instance() {
  // Never destroyed: handles may outlive every other object of the UI.
  static auto* bridge = new CoreBridge;
  return *bridge;
}

void CoreBridge::shutdown() {
  if (session_) session_->stop_posting();
}

std::shared_ptr<Session> CoreBridge::start() {
  if (session_) throw StateError("CoreBridge.init must not be called twice: the bridge is started already");
  const auto candidates = options_.library_candidates.empty() ? core_library_candidates(this_program_places())
                                                              : options_.library_candidates;
  auto session = std::make_shared<Session>(CoreLibrary::open(candidates));
  std::int32_t library_hash = 0;
  try {
    library_hash = session->content_hash();
  } catch (const LibraryError& e) {
    throw_start_lookup_failure(e, session->library());
  }
  if (library_hash != kApiContentHash) throw StateError(content_hash_mismatch_text(kApiContentHash, library_hash));
  try {
    session->start_posting();
  } catch (const LibraryError& e) {
    throw_start_lookup_failure(e, session->library());
  }
  // The UI module's shutdown ends the core's posting, after the quit step:
  // the replies that step waits for come through the posting.
  if (auto* app = QCoreApplication::instance())
    quit_connection_ = QObject::connect(app, &QCoreApplication::aboutToQuit, app, [this] { quit(); });
  return session;
}

std::shared_ptr<const CoreBridge::QuitStep> CoreBridge::setQuitStep(QuitStep step) {
  auto held = std::make_shared<const QuitStep>(std::move(step));
  quit_step_ = held;
  return held;
}

void CoreBridge::quit() {
  // Held for the run: the step's handle may be let go while it waits.
  if (const auto step = std::exchange(quit_step_, {}).lock(); step && *step) {
    std::optional<Future<void>> running;
    try {
      running = (*step)();
    } catch (...) {
      // the step logs its own failures; the posting stops either way
    }
    if (running && !running->ready()) {
      QEventLoop loop;
      running->then([&loop](const Future<void>&) { loop.quit(); });
      if (!running->ready()) loop.exec();
    }
  }
  shutdown();
}

Future<void> CoreBridge::init() {
  session_ = start();
  auto started = api_.initApp();
  co_await started;
}

}  // namespace vexo::app::bridge
