#pragma once
// Decoding one reply message (a call's answer or a stream's message): an
// action byte, then its payload. Success yields the value; everything else
// is thrown as the caller sees it:
//
//   1 error         WgErrorException, TextError, or NoErrorDecoderError for a
//                   function without an error type
//   2 end of stream EndOfStream
//   3 panic         PanicError with the core's text
//   other           UnsupportedMessageError ("Unsupported message (action=7)")
//
// and a message that does not decode as RangeError (past the end, an
// enumeration position out of range), FormatError (bad UTF-8, a negative
// byte count) or UnknownVariantError (a union tag out of range, empty text).
// Bytes after the payload are ignored.

#include <cstdint>
#include <span>
#include <type_traits>

#include "app/bridge/errors.hpp"
#include "app/bridge/value_codec.hpp"

namespace vexo::app::bridge {

// The error type of a function: none, WgError, or a text.
enum class ErrorKind : std::uint8_t { none, wgError, text };

// The UI's error for a message the shared reader refused.
[[noreturn]] void throw_decode_failure(const vexo::bridge::WireError& e);
// Everything but success: `d` stands after the action byte.
[[noreturn]] void throw_reply(std::uint8_t action, Decoder& d, ErrorKind errors, std::span<const std::uint8_t> message);

template <class R>
R decode_reply(std::span<const std::uint8_t> message, ErrorKind errors, Session* session = nullptr) {
  try {
    Decoder d(message, session);
    const std::uint8_t action = d.r.read_u8();
    if (action != 0) throw_reply(action, d, errors, message);
    if constexpr (!std::is_void_v<R>) return read_value<R>(d);
  } catch (const vexo::bridge::WireError& e) {
    throw_decode_failure(e);
  }
}

}  // namespace vexo::app::bridge
