/*
 * Translates between method calls and the raw bytes a BinaryMessenger carries. invoke_method()
 * encodes a call and routes the decoded reply to one of the callbacks, while
 * set_method_call_handler() wraps a typed handler in one that decodes the call and answers through
 * MethodResult.
 */
#include "uikit/method_channel.hpp"

namespace vexo::uikit {

void MethodResult::success(Value result) const { responder_(encode_reply(MethodSuccess{std::move(result)})); }

void MethodResult::error(std::string code, std::string message, Value details) const {
  responder_(encode_reply(MethodError{std::move(code), std::move(message), std::move(details)}));
}

// A dropped Responder sends the same empty bytes, so the caller cannot tell the two apart.
void MethodResult::not_implemented() const { responder_(Bytes{}); }

MethodChannel::MethodChannel(BinaryMessenger& messenger, std::string name)
    : messenger_(messenger), name_(std::move(name)) {}

void MethodChannel::invoke_method(const std::string& method, Value arguments, MethodResultCallbacks callbacks) const {
  Bytes message = encode_method_call(MethodCall{method, std::move(arguments)});
  bool wants_reply = callbacks.on_success || callbacks.on_error || callbacks.on_not_implemented ||
                     callbacks.on_no_handler;
  // With no reply function the responder state posts no reply task, and nothing is decoded.
  if (!wants_reply) {
    messenger_.send(name_, std::move(message));
    return;
  }
  // Captures the callbacks but not this, so the channel object may be gone when the reply comes.
  messenger_.send(name_, std::move(message), [cb = std::move(callbacks)](ReplyStatus status, Bytes bytes) {
    if (status == ReplyStatus::no_handler) {
      if (cb.on_no_handler) cb.on_no_handler();
      return;
    }
    auto reply = decode_reply(bytes);
    if (!reply) {
      if (cb.on_error) cb.on_error("bad_reply", reply.error(), Value());
      return;
    }
    if (auto* s = std::get_if<MethodSuccess>(&*reply)) {
      if (cb.on_success) cb.on_success(std::move(s->result));
    } else if (auto* e = std::get_if<MethodError>(&*reply)) {
      if (cb.on_error) cb.on_error(std::move(e->code), std::move(e->message), std::move(e->details));
    } else if (cb.on_not_implemented) {
      cb.on_not_implemented();
    }
  });
}

void MethodChannel::set_method_call_handler(MethodCallHandler handler) const {
  if (!handler) {
    messenger_.set_handler(name_, {});
    return;
  }
  messenger_.set_handler(name_, [handler = std::move(handler)](Bytes message, Responder respond) {
    // Built before decoding so that a malformed call can be answered too.
    MethodResult result(std::move(respond));
    auto call = decode_method_call(message);
    if (!call) {
      result.error("bad_call", call.error());
      return;
    }
    handler(*call, result);
  });
}

}  // namespace vexo::uikit
