// libFuzzer target: an established session's datagram opening under fixed
// keys. The first byte picks the cipher and whether the rest is taken raw
// or first sealed by the gateway's side (so the opening paths past the tag
// and MAC are reached). Besides crashes it checks that frames point into
// the datagram, that the replay window only moves up, and that a record
// the gateway sealed opens to what it sealed.

#include <cstddef>
#include <cstdint>
#include <numeric>
#include <vector>

#include "engine/proxy/openconnect/dtls/record.hpp"
#include "engine/testing/fuzz_support.hpp"

namespace {
using namespace vexo::engine::proxy::openconnect;
using namespace vexo::engine::proxy::openconnect::dtls;
using vexo::engine::fuzz_support::check;

struct OpenDatagramFuzzPair {
  DtlsSession client;
  DtlsSession gateway;
};

OpenDatagramFuzzPair open_datagram_fuzz_pair(const DtlsCipherSuite& suite) {
  std::vector<std::uint8_t> block(key_block_size(suite));
  std::iota(block.begin(), block.end(), std::uint8_t{0x30});
  const KeyBlockPieces pieces = cut_key_block(suite, block);
  auto client = client_ciphers(suite, pieces);
  auto gateway = client_ciphers(suite, pieces);
  OpenDatagramFuzzPair pair{
      DtlsSession{&suite, suite.record_version(), std::move(client.write), 0, std::move(client.read)},
      DtlsSession{&suite, suite.record_version(), std::move(gateway.read), 0, std::move(gateway.write)}};
  pair.client.server_last_message = HandshakeMessageCopy{2, 1, 6, {1, 2, 3, 4, 5, 6}};
  return pair;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto suites = dtls_cipher_suites();
  // GCM-128, GCM-256 (PSK entries), CBC-128, CBC-256.
  const std::size_t picks[] = {0, 1, 6, 7};
  auto pair = open_datagram_fuzz_pair(suites[picks[data[0] & 3]]);
  const bool wrap = (data[0] & 4) != 0;
  std::vector<std::uint8_t> rest(data + 1, data + size);
  std::vector<std::uint8_t> datagram;
  if (wrap && !rest.empty()) {
    auto sealed = seal_app_data(pair.gateway, rest[0], std::span(rest).subspan(1), datagram);
    check(sealed.has_value() || sealed.error() == SealRefusal::TooLarge);
    datagram.insert(datagram.end(), rest.begin(), rest.end());
  } else {
    datagram = rest;
  }
  const std::uint8_t* low = datagram.data();
  const std::uint8_t* high = datagram.data() + datagram.size();
  const bool sealed_first = wrap && !rest.empty() && !datagram.empty() && datagram.size() > rest.size();
  const auto opened = open_datagram(pair.client, datagram);
  for (const auto& frame : opened.frames) {
    check(frame.payload.empty() ||
          (frame.payload.data() >= low && frame.payload.data() + frame.payload.size() <= high));
  }
  if (sealed_first) {
    check(!opened.frames.empty());
    check(opened.frames[0].frame_type == rest[0]);
    check(std::equal(opened.frames[0].payload.begin(), opened.frames[0].payload.end(), rest.begin() + 1, rest.end()));
  }
  const auto highest = pair.client.replay.highest();
  std::vector<std::uint8_t> again(rest);
  open_datagram(pair.client, again);
  if (highest) check(pair.client.replay.highest().has_value() && *pair.client.replay.highest() >= *highest);
  return 0;
}
