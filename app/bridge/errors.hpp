#pragma once
// What a call through the bridge can fail with, besides the function's own
// error (WgErrorException in types_settings.hpp, TextError below).

#include <cstdint>
#include <stdexcept>
#include <string>

namespace vexo::app::bridge {

// The bridge used in the wrong state: not started, started twice, a
// library of another API definition, a stream listened to twice.
class StateError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// The core library could not be opened, or an export is missing.
class LibraryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The core panicked while running the call; what() is the core's text.
class PanicError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The error of a function whose error type is a text (geo_load_db), and of
// a stream item.
class TextError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ---- Replies that do not decode ----

// A read past the end of the reply, or an enumeration position out of range.
class RangeError : public std::out_of_range {
 public:
  using std::out_of_range::out_of_range;
};

// A text that is not valid UTF-8, or a negative byte count.
class FormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A union tag this side does not declare; its message is empty.
class UnknownVariantError : public std::runtime_error {
 public:
  UnknownVariantError() : std::runtime_error("") {}
};

// The end-of-stream message where a reply was expected.
class EndOfStream : public std::runtime_error {
 public:
  EndOfStream() : std::runtime_error("end of stream") {}
};

// A reply whose action code is none of 0 to 3.
class UnsupportedMessageError : public std::runtime_error {
 public:
  explicit UnsupportedMessageError(std::uint8_t action)
      : std::runtime_error("Unsupported message (action=" + std::to_string(action) + ")") {}
};

// An error reply for a function that has no error type.
class NoErrorDecoderError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace vexo::app::bridge
