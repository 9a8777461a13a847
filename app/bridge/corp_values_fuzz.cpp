// Hostile bytes against the three corporate values the core sends the UI:
// a sign-in step, an event of the corporate stream and a connection's
// counters. The first byte picks the value, the rest is its payload. A
// malformed payload must end in a wire error, never a crash or a large
// allocation; a value that decodes must re-encode to bytes that decode to
// the same value, and for a sign-in step the core must read the UI's bytes
// and write them back unchanged (both sides agree on the canonical form).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <span>
#include <type_traits>

#include "app/bridge/testing/value_bytes_test_support.hpp"
#include "app/bridge/types_corporate.hpp"
#include "core/bridge/wire_types.hpp"

namespace {

using namespace vexo::app::bridge;
namespace cb = vexo::bridge;

template <class T>
bool decode(std::span<const std::uint8_t> payload, T& out) {
  try {
    Decoder d(payload);
    out = read_value<T>(d);
    return true;
  } catch (const cb::WireError&) {
    return false;
  }
}

template <class T>
void round_trip(std::span<const std::uint8_t> payload) {
  T value;
  if (!decode(payload, value)) return;
  const Bytes once = testing::encode(value);
  T again;
  if (!decode(once, again) || !(again == value) || testing::encode(again) != once) std::abort();
  if constexpr (std::is_same_v<T, CorpLoginStep>) {
    cb::WireReader r(once);
    const auto core = cb::wire_read<cb::CorpLoginStep>(r);  // throws (and so fails the run) if the core refuses
    cb::WireWriter w;
    cb::wire_write(w, core);
    if (w.take() != once || r.remaining() != 0) std::abort();
  }
}

using Shape = void (*)(std::span<const std::uint8_t>);
// A seed names its value by its first byte: new values go at the end.
constexpr Shape kShapes[] = {
    round_trip<CorpLoginStep>,
    round_trip<CorpEvent>,
    round_trip<CorpStats>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  kShapes[data[0] % std::size(kShapes)](std::span<const std::uint8_t>(data, size).subspan(1));
  return 0;
}
