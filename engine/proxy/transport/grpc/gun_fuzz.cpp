// The gun decoder. First byte even: arbitrary server bytes in pieces and
// read sizes the input picks; every step must stay inside its input and
// use at least one byte. Odd: payloads the input gives are encoded, cut up
// and decoded again, and must come back unchanged.

#include <cstddef>
#include <cstdint>

#include "engine/proxy/transport/grpc/gun.hpp"
#include "engine/testing/fuzz_support.hpp"

namespace grpc = vexo::engine::proxy::transport::grpc;
using vexo::engine::fuzz_support::Bytes;
using vexo::engine::fuzz_support::check;
using vexo::engine::fuzz_support::FuzzInput;

namespace {

// Decodes `wire` cut at the sizes of `cuts` (cycled), reading at most
// `room` payload bytes a step; false on a decoding error.
bool decode(const Bytes& wire, const Bytes& cuts, std::size_t room, Bytes& payload) {
  grpc::GunDecoder decoder;
  std::size_t at = 0;
  std::size_t turn = 0;
  while (at < wire.size()) {
    const std::size_t cut = cuts.empty() ? 0 : cuts[turn++ % cuts.size()];
    const std::size_t n = cut == 0 ? wire.size() - at : std::min(cut, wire.size() - at);
    std::span<const std::uint8_t> piece(wire.data() + at, n);
    at += n;
    while (!piece.empty()) {
      auto step = decoder.step(piece, room);
      if (!step) return false;
      check(step->consumed > 0 && step->consumed <= piece.size());
      check(step->payload.size() <= room);
      if (!step->payload.empty()) {
        check(step->payload.data() >= piece.data() &&
              step->payload.data() + step->payload.size() <= piece.data() + step->consumed);
        payload.insert(payload.end(), step->payload.begin(), step->payload.end());
      }
      piece = piece.subspan(step->consumed);
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  const std::uint8_t mode = in.byte();
  const std::size_t room = 1 + in.byte() % 64;
  const Bytes cuts = in.field();
  if ((mode & 1) == 0) {
    Bytes payload;
    (void)decode(in.rest(), cuts, room, payload);
    return 0;
  }
  Bytes wire;
  Bytes want;
  while (!in.empty()) {
    const Bytes part = in.take(in.u16() % 2048);
    const Bytes message = grpc::encode_gun_message(part);
    wire.insert(wire.end(), message.begin(), message.end());
    want.insert(want.end(), part.begin(), part.end());
  }
  Bytes got;
  check(decode(wire, cuts, room, got));
  check(got == want);
  return 0;
}
