// libFuzzer target: the Hysteria2 TCP response decoder over hostile bytes,
// fed whole and in the pieces the input chooses (two cut bytes first). Both
// ways agree: the same response or the same refusal, and the same bytes
// left behind it, which are exactly the input's tail.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "engine/proxy/hysteria2/hysteria2_wire.hpp"
#include "engine/testing/fuzz_support.hpp"

namespace {

using namespace vexo::engine::proxy::hysteria2;
using namespace vexo::engine::fuzz_support;

struct Outcome {
  std::optional<TcpResponse> response;
  std::optional<std::string> error;
  Bytes left;
};

Outcome decode_whole(const Bytes& bytes) {
  Bytes buffer = bytes;
  auto got = decode_tcp_response(buffer);
  if (!got) return {std::nullopt, got.error().message(), buffer};
  return {*got, std::nullopt, buffer};
}

Outcome decode_in_pieces(const Bytes& bytes, const Bytes& cuts) {
  Bytes buffer;
  std::size_t at = 0;
  std::size_t piece = 0;
  while (at < bytes.size()) {
    const std::size_t step = 1 + (cuts.empty() ? bytes.size() : cuts[piece++ % cuts.size()]);
    const std::size_t end = std::min(bytes.size(), at + step);
    buffer.insert(buffer.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                  bytes.begin() + static_cast<std::ptrdiff_t>(end));
    at = end;
    auto got = decode_tcp_response(buffer);
    if (!got) return {std::nullopt, got.error().message(), {}};
    if (*got) {
      buffer.insert(buffer.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end());
      return {*got, std::nullopt, buffer};
    }
  }
  return {std::nullopt, std::nullopt, buffer};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const Bytes cuts = input.take(2);
  const Bytes bytes = input.rest();
  const Outcome whole = decode_whole(bytes);
  const Outcome pieces = decode_in_pieces(bytes, cuts);
  check(whole.error == pieces.error);
  check(whole.response == pieces.response);
  if (whole.response) {
    check(whole.left == pieces.left);
    check(whole.left.size() <= bytes.size());
    check(
        std::equal(whole.left.begin(), whole.left.end(), bytes.end() - static_cast<std::ptrdiff_t>(whole.left.size())));
    check(whole.response->message.size() <= kMaxResponseMessage);
  } else if (!whole.error) {
    check(whole.left == bytes);
  }
  return 0;
}
