// libFuzzer target: the three sniffers over arbitrary bytes. Besides
// crashes and sanitizer reports it checks what must hold for any input:
// a valid beginning of a found ClientHello or request head never answers
// "not this protocol", the CRYPTO assembly stays within its limit, and a
// payload sealed into a real Initial reads back exactly like the bare frame
// walk over it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/common/sniffer/http_sniffer.hpp"
#include "engine/common/sniffer/quic_sniffer.hpp"
#include "engine/common/sniffer/testdata/quic_initial_builder.hpp"
#include "engine/common/sniffer/tls_sniffer.hpp"

namespace {

using namespace vexo::engine::sniffer;

void check(bool ok) {
  if (!ok) std::abort();
}

void check_assembly(const QuicCryptoAssembly& a) {
  check(a.data.size() == a.presence.size());
  check(a.data.size() <= kQuicCryptoStreamLimit);
  for (std::uint8_t p : a.presence) check(p <= 1);
  (void)parse_client_hello_sni(crypto_prefix(a));
}

// A found answer stays reachable from every beginning of the same bytes.
void check_prefix(SniffResult (*sniff)(ByteView), ByteView bytes, const SniffResult& full, std::size_t cut) {
  if (!full.is_found()) return;
  SniffResult part = sniff(bytes.first(cut));
  check(!part.is_not_this_protocol());
  if (part.is_found()) check(part.host == full.host);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteView bytes(data, size);
  const std::size_t cut = size == 0 ? 0 : data[0] * size / 256;

  SniffResult tls = sniff_tls_sni(bytes);
  check_prefix(sniff_tls_sni, bytes, tls, cut);
  SniffResult hello = parse_client_hello_sni(bytes);
  check_prefix(parse_client_hello_sni, bytes, hello, cut);
  SniffResult http = sniff_http_host(bytes);
  // Past the head limit an unended head is refused, so only shorter cuts.
  if (cut <= kMaxHttpHead) check_prefix(sniff_http_host, bytes, http, cut);

  (void)quic_is_initial_like(bytes);
  QuicCryptoAssembly from_datagram;
  add_quic_initial(from_datagram, bytes);
  check_assembly(from_datagram);

  QuicCryptoAssembly from_frames;
  add_quic_crypto_frames(from_frames, bytes);
  check_assembly(from_frames);

  // The same bytes as the plaintext of a sealed client Initial: the whole
  // decryption path, then the frame walk, must agree with the walk alone.
  if (size > 0 && size <= 4000) {
    vexo::engine::sniffer::testdata::InitialSpec spec;
    spec.version = (data[0] & 1) ? kQuicVersion2 : kQuicVersion1;
    spec.pn_length = 1 + (data[0] >> 6);
    spec.packet_number = data[0];
    spec.payload.assign(data, data + size);
    spec.pad_to = 0;
    auto packet = vexo::engine::sniffer::testdata::seal_initial(spec);
    if (!packet.empty()) {
      QuicCryptoAssembly sealed;
      add_quic_initial(sealed, packet);
      check(sealed.data == from_frames.data && sealed.presence == from_frames.presence);
    }
  }
  return 0;
}
