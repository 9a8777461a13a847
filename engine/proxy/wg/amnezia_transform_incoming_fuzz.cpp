// libFuzzer target: the AmneziaWG receive transform over settings the input
// chooses. In the raw mode the rest of the input is one datagram: a datagram
// that is not recognised stays as it came, and a recognised one is a
// standard message of its kind (right size, clean header, a MAC1 that the
// core will accept). In the round-trip mode the input is a standard message
// that the peer's send transform puts on the wire: with equal paddings and
// either all H ranges set or none, the kinds cannot be mistaken for each
// other, so it must come back exactly. In the third mode the send transform
// takes any message: the datagram is its padding, the message's length and
// a trailer only behind a control message and only below 500 bytes.

#include <cstddef>
#include <cstdint>

#include "base/encoding/base64.hpp"
#include "engine/proxy/wg/amnezia_test_support.hpp"
#include "engine/proxy/wg/amnezia_transform.hpp"
#include "engine/testing/fuzz_support.hpp"

namespace {

using namespace vexo::engine::proxy::wg;
using namespace vexo::engine::fuzz_support;
namespace ts = vexo::engine::proxy::wg::testing_support;

struct Setup {
  AmneziaWgOption option;
  bool all_ranges = false;
  bool no_ranges = false;
};

Setup read_setup(FuzzInput& input, bool equal_paddings) {
  Setup s;
  auto& o = s.option;
  const std::uint8_t flags = input.byte();
  const bool protect = flags & 1;
  const std::uint8_t ranges = (flags >> 1) & 0x0F;
  std::uint32_t* paddings[] = {&o.s1, &o.s2, &o.s3, &o.s4};
  for (auto* p : paddings) *p = input.byte() % 64 + (protect ? 12 : 0);
  if (equal_paddings) o.s2 = o.s3 = o.s4 = o.s1;
  HeaderRange* hs[] = {&o.h1, &o.h2, &o.h3, &o.h4};
  for (std::uint32_t t = 0; t < 4; ++t) {
    const std::uint32_t low = input.u16();
    const std::uint32_t width = input.byte() + 1u;
    // A distinct top byte per type keeps the ranges apart.
    if (ranges & (1u << t)) *hs[t] = {(t + 1) << 24 | low, ((t + 1) << 24 | low) + width};
  }
  s.all_ranges = ranges == 0x0F;
  s.no_ranges = ranges == 0;
  o.random_trailers = (flags & 0x20) && !s.no_ranges;
  if (protect) o.header_protection_key = vexo::encoding::base64_encode(Bytes(32, input.byte()));
  return s;
}

bool mac1_ok(const Bytes& m, std::size_t offset, const vexo::engine::proxy::wg::noise::Key& key) {
  std::array<std::uint8_t, kMacSize> mac{};
  noise::blake2s_keyed(key, {std::span(m).first(offset)}, mac);
  return noise::equal_ct(mac, std::span(m).subspan(offset, kMacSize));
}

void raw(const AmneziaSettings& receiver, FuzzInput& input) {
  const bool data_only = input.byte() & 1;
  const Bytes original = input.rest();
  Bytes datagram = original;
  if (!amnezia_transform_incoming(receiver, datagram, data_only)) {
    check(datagram == original);
    return;
  }
  check(!datagram.empty() && datagram.size() <= original.size());
  const std::uint8_t type = datagram[0];
  check(type >= 1 && type <= 4 && datagram[1] == 0 && datagram[2] == 0 && datagram[3] == 0);
  check(!data_only || type == 4);
  if (type == 1) check(datagram.size() == 148 && mac1_ok(datagram, kMac1OffsetInitiation, receiver.mac1_key_own));
  if (type == 2) check(datagram.size() == 92 && mac1_ok(datagram, kMac1OffsetResponse, receiver.mac1_key_own));
  if (type == 3) check(datagram.size() == 64);
  if (type == 4) check(datagram.size() + receiver.option.s4 == original.size());
}

void round_trip(AmneziaSettings& sender, const AmneziaSettings& receiver, const Setup& setup, FuzzInput& input) {
  const std::uint8_t type = input.byte() % 4 + 1;
  const std::size_t sizes[] = {148, 92, 64, 32 + input.u16() % 1500u};
  Bytes message = input.take(sizes[type - 1]);
  message.resize(sizes[type - 1]);
  message[0] = type;
  message[1] = message[2] = message[3] = 0;
  if (type == 1) recompute_mac1(message, mac1_key(ts::server_public()), kMac1OffsetInitiation);
  if (type == 2) recompute_mac1(message, mac1_key(ts::server_public()), kMac1OffsetResponse);
  Bytes datagram = amnezia_transform_outgoing(sender, message);
  const bool recognised = amnezia_transform_incoming(receiver, datagram, false);
  if (setup.all_ranges || setup.no_ranges) check(recognised && datagram == message);
}

void any_message(AmneziaSettings& sender, FuzzInput& input) {
  const Bytes message = input.rest();
  const Bytes datagram = amnezia_transform_outgoing(sender, message);
  const std::uint8_t type = message.empty() ? 0 : message[0];
  const std::size_t padding = type >= 1 && type <= 4 ? sender.s(type) : 0;
  const std::size_t bare = padding + message.size();
  if (sender.option.random_trailers && type >= 1 && type <= 3 && bare < kTrailerLimit) {
    check(datagram.size() >= bare && datagram.size() < kTrailerLimit);
  } else {
    check(datagram.size() == bare);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const std::uint8_t mode = input.byte() % 3;
  const bool trip = mode == 1;
  const Setup setup = read_setup(input, trip);
  auto sender = amnezia_settings(setup.option, ts::server_public(), ts::client_public());
  auto receiver = amnezia_settings(setup.option, ts::client_public(), ts::server_public());
  check(sender.has_value() && receiver.has_value());
  if (mode == 0) raw(*receiver, input);
  if (mode == 1) round_trip(*sender, *receiver, setup, input);
  if (mode == 2) any_message(*sender, input);
  return 0;
}
