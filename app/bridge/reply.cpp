#include "app/bridge/reply.hpp"

#include <string>

#include "app/bridge/types_settings.hpp"

namespace vexo::app::bridge {

void throw_decode_failure(const vexo::bridge::WireError& e) {
  using Kind = vexo::bridge::WireError::Kind;
  switch (e.kind()) {
    case Kind::BadTag:
      throw UnknownVariantError();
    case Kind::BadText:
      throw FormatError(e.what());
    case Kind::NegativeCount:
      throw FormatError(e.what());
    case Kind::LongCount:  // a count beyond the end is a read past it
    case Kind::ShortRead:
    case Kind::BadIndex:
    case Kind::Malformed:
      break;
  }
  throw RangeError(e.what());
}

void throw_reply(std::uint8_t action, Decoder& d, ErrorKind errors, std::span<const std::uint8_t> message) {
  switch (action) {
    case 1:
      switch (errors) {
        case ErrorKind::wgError:
          throw WgErrorException(read_value<WgError>(d));
        case ErrorKind::text:
          throw TextError(d.r.read_text());
        case ErrorKind::none:
          break;
      }
      // Only the length: the reply may carry an address or a name, and this
      // text ends up in logs.
      throw NoErrorDecoderError("an error reply arrived for a call without an error decoder; reply data: " +
                                std::to_string(message.size()) + " bytes");
    case 2:
      throw EndOfStream();
    case 3:
      throw PanicError(d.r.read_text());
    default:
      throw UnsupportedMessageError(action);
  }
}

}  // namespace vexo::app::bridge
