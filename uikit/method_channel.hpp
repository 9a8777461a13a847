#pragma once
// A named channel of method calls over a BinaryMessenger, every call and
// reply carried as bytes of the standard method codec.

#include <functional>
#include <memory>
#include <string>

#include "uikit/messenger.hpp"
#include "uikit/method_codec.hpp"

namespace vexo::uikit {

// What became of an invocation; each member is optional. A reply that does
// not decode reaches on_error with the code "bad_reply".
struct MethodResultCallbacks {
  std::function<void(Value result)> on_success;
  std::function<void(std::string code, std::string message, Value details)> on_error;
  std::function<void()> on_not_implemented;
  // Nobody serves the channel on the other side (distinct from not implemented).
  std::function<void()> on_no_handler;
};

// The handler's one-shot answer. Copies share it; the first answer wins.
// Dropped unanswered, the caller sees not implemented.
class MethodResult {
 public:
  explicit MethodResult(Responder responder) : responder_(std::move(responder)) {}
  void success(Value result = {}) const;
  void error(std::string code, std::string message, Value details = {}) const;
  void not_implemented() const;
  bool answered() const { return responder_.answered(); }

 private:
  Responder responder_;
};

using MethodCallHandler = std::function<void(const MethodCall& call, MethodResult result)>;

class MethodChannel {
 public:
  // The messenger must outlive the channel.
  MethodChannel(BinaryMessenger& messenger, std::string name);

  const std::string& name() const { return name_; }

  // callbacks may be empty: nothing is awaited then.
  void invoke_method(const std::string& method, Value arguments = {}, MethodResultCallbacks callbacks = {}) const;

  // An empty handler removes it. A message that is no method call is answered
  // with the error code "bad_call".
  void set_method_call_handler(MethodCallHandler handler) const;

 private:
  BinaryMessenger& messenger_;
  std::string name_;
};

}  // namespace vexo::uikit
