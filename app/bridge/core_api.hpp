#pragma once
// The UI's calls into the core library.
//
// CoreApi has one wrapper per API function the UI calls (generated from the
// API definition, see bridge_calls.generated.hpp); a running tunnel's
// functions are wrappers on its ZaviraHandle. Every wrapper encodes its
// arguments in wire order and hands them to the core:
//
//   asynchronous  returns a Future settled on the event loop with the
//                 decoded result or the error the reply carries
//   synchronous   blocks until the core returns and gives the result
//                 (the core's reply buffer is released whatever happens)
//   stream        returns the Stream at once
//
// A CoreApi wrapper throws StateError ("not initialized") before
// CoreBridge::init has started the bridge, and sends nothing then.
//
// ZaviraHandle: a running tunnel as the core shares it. The handle object
// owns the one reference the core added for the reply that made it and
// gives it back (decrement_strong_count_ZaviraHandle) exactly once, when the
// last copy goes. Passing it as an argument adds one reference for the core
// first, which the core drops when its call is done.

#include <QObject>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

#include "app/bridge/core_library.hpp"
#include "app/bridge/errors.hpp"
#include "app/bridge/future.hpp"
#include "app/bridge/ports.hpp"
#include "app/bridge/reply.hpp"
#include "app/bridge/stream.hpp"
#include "app/bridge/types_autostart.hpp"
#include "app/bridge/types_checks.hpp"
#include "app/bridge/types_route.hpp"
#include "app/bridge/types_corporate.hpp"
#include "app/bridge/types_geo.hpp"
#include "app/bridge/types_presets.hpp"
#include "app/bridge/types_settings.hpp"
#include "app/bridge/types_subscriptions.hpp"
#include "app/bridge/types_tunnel.hpp"
#include "app/bridge/value_codec.hpp"
#include "core/bridge/exports.hpp"

namespace vexo::app::bridge {

class ZaviraHandle;
class CoreApi;
class CoreBridge;

}  // namespace vexo::app::bridge

#include "app/bridge/bridge_calls.generated.hpp"

namespace vexo::app::bridge {

// A started library: its exports, its ports and the event loop its
// messages are delivered on. Shared by the bridge and every handle.
class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(CoreLibrary library);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  CoreLibrary& library() { return library_; }
  // get_content_hash(); a missing export fails with the library's
  // debugging description added.
  std::int32_t content_hash();
  // Hands the core the posting callback; its messages are delivered on the
  // loop of the thread that calls this.
  void start_posting();
  // Takes the callback back; later messages of the core are refused.
  void stop_posting();
  PortHub& hub() { return *hub_; }

  // The call paths; `write` encodes the arguments (a stream's `write` also
  // gets the port number of its sink).
  template <class R, class F>
  Future<R> async_call(std::int32_t id, ErrorKind errors, F&& write);
  template <class R, class F>
  R sync_call(std::int32_t id, F&& write);
  template <class T, class F>
  Stream<T> stream_call(std::int32_t id, F&& write);

  void increment(std::uint64_t address);
  void decrement(std::uint64_t address);

 private:
  struct Slot {
    const char* name;
    void* address = nullptr;
  };
  template <class Fn>
  Fn resolve(Slot& slot) {
    if (slot.address == nullptr) slot.address = library_.symbol(slot.name);
    return reinterpret_cast<Fn>(slot.address);
  }
  // Adds the handle references, copies the message into a buffer of the
  // core's allocator and dispatches it; the core owns the buffer after.
  void send_async(std::int32_t id, std::int64_t port, Encoder& args);
  VexoSyncReply send_sync(std::int32_t id, Encoder& args);
  void free_result(VexoSyncReply reply);
  // The message as a buffer of the core's allocator: (address, capacity, length).
  struct Buffer {
    std::uint8_t* ptr;
    std::int32_t cap;
    std::int32_t len;
  };
  Buffer to_core_buffer(Encoder& args);

  CoreLibrary library_;
  std::unique_ptr<QObject> loop_context_;
  std::shared_ptr<uikit::Executor> loop_;
  std::shared_ptr<PortHub> hub_;
  bool posting_ = false;
  Slot primary_{"dispatcher_primary"};
  Slot sync_{"dispatcher_sync"};
  Slot hash_{"get_content_hash"};
  Slot alloc_{"vexo_bridge_alloc"};
  Slot free_{"vexo_bridge_free"};
  Slot register_post_{"vexo_bridge_register_post"};
  Slot free_result_{"vexo_bridge_free_result"};
  Slot increment_{"increment_strong_count_ZaviraHandle"};
  Slot decrement_{"decrement_strong_count_ZaviraHandle"};
};

class ZaviraHandle : public generated::ZaviraHandleCalls<ZaviraHandle> {
 public:
  ZaviraHandle(std::shared_ptr<Session> session, std::uint64_t address, std::int32_t size_hint);

  std::uint64_t address() const { return owned_->address; }
  // How much native memory the handle keeps alive, as the core says.
  std::int32_t size_hint() const { return owned_->size_hint; }
  bool operator==(const ZaviraHandle& o) const { return address() == o.address(); }

  template <class R, class F>
  Future<R> async_call(std::int32_t id, ErrorKind errors, F&& write) const {
    return owned_->session->async_call<R>(id, errors, std::forward<F>(write));
  }
  template <class R, class F>
  R sync_call(std::int32_t id, F&& write) const {
    return owned_->session->sync_call<R>(id, std::forward<F>(write));
  }
  template <class T, class F>
  Stream<T> stream_call(std::int32_t id, F&& write) const {
    return owned_->session->stream_call<T>(id, std::forward<F>(write));
  }

 private:
  struct Owned {
    Owned(std::shared_ptr<Session> s, std::uint64_t a, std::int32_t h)
        : session(std::move(s)), address(a), size_hint(h) {}
    ~Owned() {
      try {
        session->decrement(address);
      } catch (const LibraryError&) {
        // A library without the export cannot be given the reference back.
      }
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    std::shared_ptr<Session> session;
    std::uint64_t address;
    std::int32_t size_hint;
  };
  std::shared_ptr<const Owned> owned_;
};

std::string text_of(const ZaviraHandle& handle);  // "ZaviraHandle(7)"

template <>
struct Codec<ZaviraHandle> {
  static ZaviraHandle read(Decoder& d);
  static void write(Encoder& e, const ZaviraHandle& h) { e.handle(h.address()); }
};

// The object whose methods are the UI's calls. It exists before the bridge
// is started; its wrappers check the started state on every call.
class CoreApi : public generated::CoreApiCalls<CoreApi> {
 public:
  explicit CoreApi(const CoreBridge& bridge) : bridge_(&bridge) {}

  // The call handler behind the wrappers (by id, as the table numbers them).
  template <class R, class F>
  Future<R> async_call(std::int32_t id, ErrorKind errors, F&& write) const {
    return session().async_call<R>(id, errors, std::forward<F>(write));
  }
  template <class R, class F>
  R sync_call(std::int32_t id, F&& write) const {
    return session().sync_call<R>(id, std::forward<F>(write));
  }
  template <class T, class F>
  Stream<T> stream_call(std::int32_t id, F&& write) const {
    return session().stream_call<T>(id, std::forward<F>(write));
  }

  // The started library; throws StateError before the bridge is started.
  Session& session() const;

 private:
  const CoreBridge* bridge_;
};

// ---- The call paths ----

template <class R, class F>
Future<R> Session::async_call(std::int32_t id, ErrorKind errors, F&& write) {
  Encoder args(this);
  write(args);
  Promise<R> promise;
  const std::int64_t port = hub_->open_one_shot([promise, errors, weak = weak_from_this()](Bytes message) mutable {
    const auto self = weak.lock();
    try {
      if constexpr (std::is_void_v<R>) {
        decode_reply<void>(message, errors, self.get());
        promise.set_value();
      } else {
        promise.set_value(decode_reply<R>(message, errors, self.get()));
      }
    } catch (...) {
      promise.set_error(std::current_exception());
    }
  });
  try {
    send_async(id, port, args);
  } catch (...) {
    hub_->close(port);
    throw;
  }
  return promise.future();
}

template <class R, class F>
R Session::sync_call(std::int32_t id, F&& write) {
  Encoder args(this);
  write(args);
  const VexoSyncReply reply = send_sync(id, args);
  struct Release {
    Session* session;
    VexoSyncReply reply;
    ~Release() { session->free_result(reply); }
  } release{this, reply};
  const std::span<const std::uint8_t> message(reply.ptr, reply.ptr == nullptr || reply.len < 0 ? 0 : reply.len);
  // The synchronous functions have no error type.
  return decode_reply<R>(message, ErrorKind::none, this);
}

template <class T, class F>
Stream<T> Session::stream_call(std::int32_t id, F&& write) {
  auto channel = std::make_shared<StreamChannel<T>>(hub_, loop_);
  const std::int64_t sink = hub_->open([channel](Bytes message) { channel->on_message(std::move(message)); });
  channel->set_port(sink);
  Encoder args(this);
  try {
    write(args, sink);
  } catch (...) {
    hub_->close(sink);
    throw;
  }
  // The subscribing call's own answer goes to the stream: its error ends it.
  const std::int64_t port = hub_->open_one_shot([channel](Bytes message) {
    try {
      decode_reply<void>(message, ErrorKind::wgError);
      channel->on_subscribed(nullptr);
    } catch (...) {
      channel->on_subscribed(std::current_exception());
    }
  });
  try {
    send_async(id, port, args);
  } catch (...) {
    hub_->close(port);
    hub_->close(sink);
    throw;
  }
  return Stream<T>(channel);
}

}  // namespace vexo::app::bridge

template <>
struct std::hash<vexo::app::bridge::ZaviraHandle> {
  std::size_t operator()(const vexo::app::bridge::ZaviraHandle& h) const {
    return std::hash<std::uint64_t>{}(h.address());
  }
};
