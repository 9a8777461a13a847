// libFuzzer target: the TUIC command decoders over hostile bytes. The first
// byte picks the part:
//   0. one datagram: a decoded command encodes back to exactly its bytes,
//      and a Packet's payload lies inside the datagram;
//   1. a stream fed in pieces the input chooses: each command taken encodes
//      back to the bytes it came from, in order, and a stream that decoded
//      without error is those commands and what the reader still holds;
//   2. one header at the front of the bytes: complete, it is its own
//      encoding and no longer than the bytes; incomplete, every prefix of
//      the bytes is incomplete too.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/proxy/tuic/codec/tuic_codec.hpp"
#include "engine/testing/fuzz_support.hpp"

namespace {

using namespace vexo::engine::proxy::tuic::codec;
using vexo::engine::fuzz_support::check;
using vexo::engine::fuzz_support::FuzzInput;

Bytes encoded(const Command& command, std::span<const std::uint8_t> payload) {
  Bytes out;
  encode_header(out, command);
  check(out.size() == header_size(command));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

void one_datagram(FuzzInput& input) {
  const Bytes datagram = input.rest();
  auto decoded = decode_datagram(datagram);
  if (!decoded) {
    check(!decoded.error().message.empty());
    return;
  }
  check(decoded->payload.empty() ||
        (decoded->payload.data() >= datagram.data() &&
         decoded->payload.data() + decoded->payload.size() == datagram.data() + datagram.size()));
  check(encoded(decoded->command, decoded->payload) == datagram);
}

void stream_in_pieces(FuzzInput& input) {
  const Bytes cuts = input.field();
  const Bytes stream = input.rest();
  CommandReader reader;
  Bytes taken;
  std::size_t at = 0;
  std::size_t turn = 0;
  bool failed = false;
  while (at < stream.size() && !failed) {
    const std::size_t cut = cuts.empty() ? stream.size() : cuts[turn++ % cuts.size()] + 1;
    const std::size_t n = std::min(cut, stream.size() - at);
    reader.append(std::span(stream).subspan(at, n));
    at += n;
    for (;;) {
      auto frame = reader.next();
      if (!frame) {
        failed = true;
        check(!reader.finish().has_value());
        break;
      }
      if (!*frame) break;
      const Bytes bytes = encoded((*frame)->command, (*frame)->payload);
      taken.insert(taken.end(), bytes.begin(), bytes.end());
    }
  }
  check(taken.size() <= at && std::equal(taken.begin(), taken.end(), stream.begin()));
  if (!failed) {
    check(taken.size() + reader.buffered() == stream.size());
    check(reader.finish().has_value() == (reader.buffered() == 0));
    const Bytes rest = reader.take_rest();
    check(std::equal(rest.begin(), rest.end(), stream.begin() + static_cast<std::ptrdiff_t>(taken.size())));
  }
}

void one_header(FuzzInput& input) {
  const Bytes bytes = input.rest();
  auto header = decode_header(bytes);
  if (!header) return;
  if (*header) {
    const std::size_t length = (*header)->length;
    check(length <= bytes.size());
    Bytes out;
    encode_header(out, (*header)->command);
    check(out.size() == length && std::equal(out.begin(), out.end(), bytes.begin()));
    return;
  }
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    auto prefix = decode_header(std::span(bytes).first(cut));
    check(prefix.has_value() && !prefix->has_value());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  switch (input.byte() % 3) {
    case 0:
      one_datagram(input);
      break;
    case 1:
      stream_in_pieces(input);
      break;
    case 2:
      one_header(input);
      break;
  }
  return 0;
}
