#pragma once
// Helpers of the value-type tests: a value's bytes as the encoder writes
// them, and bytes decoded as the success reply of a call of result T.

#include "app/bridge/reply.hpp"
#include "app/bridge/value_codec.hpp"

namespace vexo::app::bridge::testing {

template <class T>
Bytes encode(const T& v) {
  Encoder e;
  e.put(v);
  return e.finish();
}

template <class T>
T decode(const Bytes& payload, ErrorKind errors = ErrorKind::wgError) {
  Bytes message{0};
  message.insert(message.end(), payload.begin(), payload.end());
  return decode_reply<T>(message, errors);
}

}  // namespace vexo::app::bridge::testing
