#pragma once
// A CoreApi whose core answers from a table the test fills.
//
// Behind it is the bridge's scriptable stand-in of the core library
// (app/bridge/testing/fake_core.cpp), opened and started through the real
// CoreBridge: the models under test call the same CoreApi wrappers, encode
// the same arguments and decode the same replies as with the real core.
//
//   FakeCoreApi core;
//   core.answer(bridge::id::get_app_state, state);
//   core.fail(bridge::id::set_default_dns, bridge::WgError{...});
//   AppStateModel model(core.api(), ...);
//   ... core.calls(bridge::id::set_default_dns) ...
//   auto [direct, remote, mode] = core.lastArgs<std::vector<std::string>,
//                                              std::vector<std::string>,
//                                              bridge::DirectMode>(id);
//
// A function without an answer replies success with no value. The stand-in
// is one per process: keep one FakeCoreApi alive at a time.
//
// Answers can wait, so overlapping calls can be ordered by the test:
//
//   auto held = core.hold(bridge::id::ZaviraHandle_connect_with_routing);
//   ... start two connects; held.waiting() == 2 ...
//   held.releaseWithError(error);   // the oldest call fails
//   held.releaseWith(handle);       // the next one succeeds
//
// A released answer arrives through the Qt loop like any other (run it,
// e.g. with runUntil).

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "app/bridge/core_bridge.hpp"

namespace vexo::app::testing {

class FakeCoreApi {
 public:
  using Bytes = std::vector<std::uint8_t>;

  // Opens the stand-in, forgets what an earlier test scripted and starts a
  // bridge over it (running the Qt loop until it is started).
  FakeCoreApi();
  ~FakeCoreApi();
  FakeCoreApi(const FakeCoreApi&) = delete;
  FakeCoreApi& operator=(const FakeCoreApi&) = delete;

  const bridge::CoreApi& api() const { return bridge_->api(); }
  bridge::CoreBridge& coreBridge() { return *bridge_; }

  // The reply of every later call of `id`: success with `value`.
  template <class T>
  void answer(std::int32_t id, const T& value) {
    setReply(id, message(0, value));
  }
  // Success without a value (what an unscripted function answers too).
  void answerNothing(std::int32_t id) { setReply(id, Bytes{0}); }
  // The core's error value.
  void fail(std::int32_t id, const bridge::WgError& error);
  // A panic of the core with its text.
  void panic(std::int32_t id, const std::string& text);

  // A stream function's items, delivered to its sink when it is called.
  template <class T>
  void streamItem(std::int32_t id, const T& value) {
    addStreamMessage(id, message(0, value));
  }
  // An item error: the stream ends with TextError(text).
  void streamError(std::int32_t id, const std::string& text);

  // The held answers of one function (see hold()). A light handle: copies
  // refer to the same waiting calls; they stay held after it is gone.
  class Hold {
   public:
    // Calls of the function waiting for their answer.
    int waiting() const;
    // Answers the oldest waiting call with what is scripted for the function
    // now (answer/fail/panic, or success without a value). False when no
    // call waits.
    bool release() const;
    template <class T>
    bool releaseWith(const T& value) const {
      return core_->releaseHeld(id_, message(0, value));
    }
    bool releaseWithError(const bridge::WgError& error) const { return core_->releaseHeld(id_, message(1, error)); }
    // Later calls are answered at once again; waiting ones stay held.
    void stop() const;

   private:
    friend class FakeCoreApi;
    Hold(FakeCoreApi* core, std::int32_t id) : core_(core), id_(id) {}
    FakeCoreApi* core_;
    std::int32_t id_;
  };
  // From now on the calls of `id` wait until released through the handle.
  Hold hold(std::int32_t id);
  bool releaseHeld(std::int32_t id, const Bytes& message);

  // How often `id` was called, and its last arguments (empty: never).
  int calls(std::int32_t id) const;
  Bytes lastArgBytes(std::int32_t id) const;
  template <class... T>
  std::tuple<T...> lastArgs(std::int32_t id) const {
    const Bytes args = lastArgBytes(id);
    bridge::Decoder d(args);
    // Braced initialisation reads the values in order.
    return std::tuple<T...>{bridge::read_value<T>(d)...};
  }

  void setReply(std::int32_t id, const Bytes& message);

  // A reply message: the action byte, then the value as the core encodes it.
  template <class T>
  static Bytes message(std::uint8_t action, const T& value) {
    bridge::Encoder e;
    e.put(value);
    const Bytes payload = e.finish();
    // Sized once and written in place: a one-byte vector grown by insert
    // makes GCC 12 at -O3 report a copy past its end.
    Bytes out(1 + payload.size());
    out[0] = action;
    std::copy(payload.begin(), payload.end(), out.begin() + 1);
    return out;
  }
  void addStreamMessage(std::int32_t id, const Bytes& message);

 private:
  struct Library;
  std::unique_ptr<Library> lib_;
  std::unique_ptr<bridge::CoreBridge> bridge_;
};

}  // namespace vexo::app::testing
