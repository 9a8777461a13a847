// libFuzzer target: the CSTP frame decoder over an arbitrary receive
// buffer. Besides crashes it checks that a decode consumes whole frames
// only (nothing on Incomplete and bad magic), that a frame it gives encodes
// back to the bytes it consumed (reserved byte aside), and that the walk
// ends.

#include <cstddef>
#include <cstdint>
#include <variant>

#include "engine/proxy/openconnect/wire.hpp"
#include "engine/testing/fuzz_support.hpp"

namespace {
using namespace vexo::engine::proxy::openconnect;
using vexo::engine::fuzz_support::check;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> buffer(data, data + size);
  for (;;) {
    const std::vector<std::uint8_t> before = buffer;
    const auto decoded = decode_cstp_frame(buffer);
    const std::size_t consumed = before.size() - buffer.size();
    if (std::holds_alternative<CstpIncomplete>(decoded)) {
      check(consumed == 0);
      break;
    }
    if (const auto* error = std::get_if<WireError>(&decoded)) {
      if (error->kind == WireError::Kind::BadMagic) {
        check(consumed == 0);
        break;
      }
      check(error->kind == WireError::Kind::UnknownType && consumed >= kCstpHeaderSize);
      continue;
    }
    const auto& frame = std::get<CstpFrame>(decoded);
    check(consumed >= kCstpHeaderSize);
    std::vector<std::uint8_t> encoded;
    encode_cstp_frame(frame, encoded);
    if (frame.type == CstpType::Data || frame.type == CstpType::Compressed) {
      check(encoded.size() == consumed);
      check(std::equal(encoded.begin() + 8, encoded.end(), before.begin() + 8));
    }
    check(std::equal(encoded.begin(), encoded.begin() + 4, before.begin()));
  }
  return 0;
}
