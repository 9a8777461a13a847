/*
 * Turns encoded arguments into calls on the loaded core library and tracks when the core may post
 * back. Exports are looked up by name on first use and kept in their slots, so a missing one fails
 * where it is first needed. start_posting creates the hub that asynchronous and stream calls open
 * ports on, so it has to run before them; a synchronous call uses no port. Handles read from a
 * reply share ownership of the session, which keeps the library's exports reachable until their
 * last reference is returned.
 */
#include "app/bridge/core_api.hpp"

#include <cstring>
#include <limits>

#include "app/bridge/core_bridge.hpp"
#include "uikit/qt_executor.hpp"

namespace vexo::app::bridge {

// The executor takes the QObject's address, so loop_context_ has to be declared before loop_ in
// the class; that order, not this list, decides construction.
Session::Session(CoreLibrary library)
    : library_(std::move(library)),
      loop_context_(std::make_unique<QObject>()),
      loop_(std::make_shared<uikit::QtExecutor>(loop_context_.get())) {}

Session::~Session() { stop_posting(); }

std::int32_t Session::content_hash() { return resolve<decltype(&get_content_hash)>(hash_)(); }

void Session::start_posting() {
  const auto register_post = resolve<decltype(&vexo_bridge_register_post)>(register_post_);
  const auto free_buffer = resolve<decltype(&vexo_bridge_free)>(free_);
  // Both lookups come first: if one throws, no hub exists, nothing is registered and posting_
  // stays false.
  hub_ = std::make_shared<PortHub>(loop_, free_buffer);
  // The core gets a bare pointer, so hub_ must stay alive until stop_posting has returned.
  register_post(&PortHub::post_callback, hub_.get());
  posting_ = true;
}

void Session::stop_posting() {
  // Makes a shutdown followed by the destructor harmless, and spares a session that never started
  // posting the lookup.
  if (!posting_) return;
  posting_ = false;
  // Once this returns the core calls the callback no more.
  resolve<decltype(&vexo_bridge_register_post)>(register_post_)(nullptr, nullptr);
}

Session::Buffer Session::to_core_buffer(Encoder& args) {
  const Bytes message = args.finish();
  // Lengths cross as signed 32-bit values, so 2147483647 bytes is the most that fits.
  if (message.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    throw std::length_error("an argument message larger than 2 GiB cannot cross the bridge");
  }
  const auto len = static_cast<std::int32_t>(message.size());
  std::uint8_t* ptr = resolve<decltype(&vexo_bridge_alloc)>(alloc_)(len);
  if (ptr == nullptr) throw std::bad_alloc();
  // An empty message may have a null data pointer, which memcpy must not be given.
  if (len > 0) std::memcpy(ptr, message.data(), message.size());
  return {ptr, len, len};
}

// Every export a send needs is looked up before the buffer exists, so a
// missing one leaks neither the buffer nor a handle reference.
void Session::send_async(std::int32_t id, std::int64_t port, Encoder& args) {
  const auto dispatch = resolve<decltype(&dispatcher_primary)>(primary_);
  if (!args.handles().empty()) resolve<decltype(&increment_strong_count_ZaviraHandle)>(increment_);
  const Buffer buffer = to_core_buffer(args);
  // References are added only after the allocation, which may throw and would leave them with no
  // call to drop them.
  for (const std::uint64_t address : args.handles()) increment(address);
  dispatch(id, port, buffer.ptr, buffer.cap, buffer.len);
}

VexoSyncReply Session::send_sync(std::int32_t id, Encoder& args) {
  const auto dispatch = resolve<decltype(&dispatcher_sync)>(sync_);
  // So that the reply can always be released.
  resolve<decltype(&vexo_bridge_free_result)>(free_result_);
  if (!args.handles().empty()) resolve<decltype(&increment_strong_count_ZaviraHandle)>(increment_);
  const Buffer buffer = to_core_buffer(args);
  for (const std::uint64_t address : args.handles()) increment(address);
  return dispatch(id, buffer.ptr, buffer.cap, buffer.len);
}

void Session::free_result(VexoSyncReply reply) {
  // A null reply holds no buffer to release.
  if (reply.ptr == nullptr) return;
  resolve<decltype(&vexo_bridge_free_result)>(free_result_)(reply.ptr, reply.len);
}

void Session::increment(std::uint64_t address) {
  resolve<decltype(&increment_strong_count_ZaviraHandle)>(increment_)(static_cast<uintptr_t>(address));
}

void Session::decrement(std::uint64_t address) {
  resolve<decltype(&decrement_strong_count_ZaviraHandle)>(decrement_)(static_cast<uintptr_t>(address));
}

ZaviraHandle::ZaviraHandle(std::shared_ptr<Session> session, std::uint64_t address, std::int32_t size_hint)
    : owned_(std::make_shared<const Owned>(std::move(session), address, size_hint)) {}

std::string text_of(const ZaviraHandle& handle) { return "ZaviraHandle(" + std::to_string(handle.address()) + ")"; }

ZaviraHandle Codec<ZaviraHandle>::read(Decoder& d) {
  // Eight bytes of address, then four of size hint: 09 and seven zero bytes, then 70 00 00 00,
  // give address 9 and hint 112.
  const std::uint64_t address = d.r.read_u64();
  const std::int32_t size_hint = d.r.read_i32();
  std::shared_ptr<Session> session = d.session != nullptr ? d.session->shared_from_this() : nullptr;
  if (!session) {
    // The reference the reply carries cannot be given back without the
    // library; this only happens to a reply decoded outside a call.
    throw StateError("a handle in a reply decoded outside a call of the bridge");
  }
  return ZaviraHandle(std::move(session), address, size_hint);
}

Session& CoreApi::session() const {
  if (!bridge_->session_) {
    throw StateError("the bridge has not been initialized: await CoreBridge.init before calling the core");
  }
  return *bridge_->session_;
}

}  // namespace vexo::app::bridge
