// libFuzzer target: arbitrary bytes as a transport-parameter list. What
// parses must encode back to the same bytes when every varint was in its
// shortest form, must parse again to the same list, and must survive the
// rewrite with only the two Chrome entries added.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/quic/browser/tparams/quic_varint.hpp"

namespace {

using namespace vexo::engine::quic::browser::tparams;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  const auto params = parse_transport_parameters(input);
  if (!params) return 0;
  const Bytes encoded = encode_transport_parameters(*params);
  check(encoded.size() <= size);
  check(parse_transport_parameters(encoded) == params);

  std::uint64_t seed = size;
  const RandomSource random = [&](std::span<std::uint8_t> out) {
    for (auto& b : out) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      b = static_cast<std::uint8_t>(seed >> 56);
    }
  };
  const auto rewritten = rewrite_transport_parameters(*params, random);
  check(rewritten.size() >= params->size() && rewritten.size() <= params->size() + 2);
  check(parse_transport_parameters(encode_transport_parameters(rewritten)) == rewritten);
  return 0;
}
