/*
 * Loads the scriptable core library and runs a real CoreBridge over the same loaded copy, so a
 * reply scripted here is what the bridge receives when that function id is called. The constructor
 * clears the library's state, starts the bridge by running the Qt loop, then clears it again.
 * Replies and stream items travel as an action byte followed by the encoded value. Teardown stops
 * the bridge while the library is still loaded.
 */
#include "app/testing/fake_core_api.hpp"

#include <dlfcn.h>

#include <filesystem>
#include <stdexcept>

#include "app/testing/qt_test_app.hpp"

namespace vexo::app::testing {

namespace {

const std::filesystem::path& fakeCoreFile() {
  static const std::filesystem::path file = std::filesystem::path(VEXO_FAKE_CORE_GOOD_DIR) /
                                            bridge::kCoreLibraryFileName;
  return file;
}

}  // namespace

// The scripting exports of the stand-in (dlopen hands out the same loaded
// copy that the bridge opens by the same file).
struct FakeCoreApi::Library {
  Library() {
    handle = dlopen(fakeCoreFile().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) throw std::runtime_error(std::string("the core stand-in did not open: ") + dlerror());
    find("fake_reset", reset);
    find("fake_set_reply", setReply);
    find("fake_add_stream_message", addStream);
    find("fake_last_args", lastArgs);
    find("fake_dispatches", dispatches);
    find("fake_hold", hold);
    find("fake_held_calls", heldCalls);
    find("fake_release", release);
  }
  ~Library() { dlclose(handle); }
  template <class F>
  void find(const char* name, F& out) {
    // F is deduced from the member passed in and dlsym knows nothing of types, so each member's
    // signature must match its export exactly; a mismatch compiles and links without complaint.
    out = reinterpret_cast<F>(dlsym(handle, name));
    if (out == nullptr) throw std::runtime_error(std::string("the core stand-in lacks ") + name);
  }
  void* handle = nullptr;
  void (*reset)() = nullptr;
  void (*setReply)(std::int32_t, const std::uint8_t*, std::int32_t) = nullptr;
  void (*addStream)(std::int32_t, const std::uint8_t*, std::int32_t) = nullptr;
  std::int32_t (*lastArgs)(std::int32_t, std::uint8_t*, std::int32_t) = nullptr;
  std::int32_t (*dispatches)(std::int32_t) = nullptr;
  void (*hold)(std::int32_t, bool) = nullptr;
  std::int32_t (*heldCalls)(std::int32_t) = nullptr;
  bool (*release)(std::int32_t, const std::uint8_t*, std::int32_t) = nullptr;
};

FakeCoreApi::FakeCoreApi() : lib_(std::make_unique<Library>()) {
  // The Qt application must exist before the bridge starts, because runUntil below turns its loop
  // until init is ready.
  ensureQtApp();
  lib_->reset();
  bridge_ = std::make_unique<bridge::CoreBridge>(bridge::CoreBridgeOptions{{fakeCoreFile()}});
  auto init = bridge_->init();
  if (!runUntil([&] { return init.ready(); })) throw std::runtime_error("the core stand-in did not start");
  init.get();
  lib_->reset();  // init_app's call is not the test's
}

FakeCoreApi::~FakeCoreApi() {
  bridge_->shutdown();
  // Answers still queued belong to objects of a test that is over: they
  // must not resume them in the next one.
  if (const auto& session = bridge_->session()) session->hub().close_all();
  // The bridge goes before lib_, whose destructor closes the handle.
  bridge_.reset();
}

void FakeCoreApi::setReply(std::int32_t id, const Bytes& message) {
  lib_->setReply(id, message.data(), static_cast<std::int32_t>(message.size()));
}

void FakeCoreApi::addStreamMessage(std::int32_t id, const Bytes& message) {
  lib_->addStream(id, message.data(), static_cast<std::int32_t>(message.size()));
}

// Action byte 1 marks an error and 3 a panic, where 0 is success; the payload here is the encoded
// WgError.
void FakeCoreApi::fail(std::int32_t id, const bridge::WgError& error) { setReply(id, message(1, error)); }

void FakeCoreApi::panic(std::int32_t id, const std::string& text) { setReply(id, message(3, text)); }

void FakeCoreApi::streamError(std::int32_t id, const std::string& text) { addStreamMessage(id, message(1, text)); }

FakeCoreApi::Hold FakeCoreApi::hold(std::int32_t id) {
  lib_->hold(id, true);
  // The handle keeps a plain pointer to this object, so it must not be used after the FakeCoreApi
  // is destroyed.
  return Hold(this, id);
}

bool FakeCoreApi::releaseHeld(std::int32_t id, const Bytes& message) {
  return lib_->release(id, message.data(), static_cast<std::int32_t>(message.size()));
}

int FakeCoreApi::Hold::waiting() const { return core_->lib_->heldCalls(id_); }

// Null with length 0 asks for the scripted reply. It cannot be confused with a message built by
// message(), which holds at least the action byte.
bool FakeCoreApi::Hold::release() const { return core_->lib_->release(id_, nullptr, 0); }

void FakeCoreApi::Hold::stop() const { core_->lib_->hold(id_, false); }

int FakeCoreApi::calls(std::int32_t id) const { return lib_->dispatches(id); }

FakeCoreApi::Bytes FakeCoreApi::lastArgBytes(std::int32_t id) const {
  // The export returns the argument's full length even when the buffer is too small, and a
  // negative number when there is none. For 70000 bytes the first call returns 70000, more than
  // the 65536 offered, so the buffer grows and a second call fetches everything.
  Bytes out(1 << 16);
  std::int32_t n = lib_->lastArgs(id, out.data(), static_cast<std::int32_t>(out.size()));
  if (n < 0) return {};
  if (static_cast<std::size_t>(n) > out.size()) {
    // A long argument: ask again with room for all of it.
    out.resize(static_cast<std::size_t>(n));
    n = lib_->lastArgs(id, out.data(), static_cast<std::int32_t>(out.size()));
  }
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace vexo::app::testing
