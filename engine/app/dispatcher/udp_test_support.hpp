#pragma once
// QUIC Initial datagrams for the UDP dispatch tests.

#include <cstddef>
#include <string>
#include <vector>

#include "engine/common/sniffer/testdata/client_hello_builder.hpp"
#include "engine/common/sniffer/testdata/quic_initial_builder.hpp"

namespace vexo::engine::dispatcher::udp_test {

using Bytes = std::vector<std::uint8_t>;

// The Initial datagrams of a ClientHello for `host` of about `hello_size`
// bytes, cut into CRYPTO frames of at most 1000 bytes, one per datagram.
inline std::vector<Bytes> quic_initials(const std::string& host, std::size_t hello_size) {
  namespace td = sniffer::testdata;
  Bytes base = td::client_hello({td::sni_extension(host), {21, {}}});
  std::size_t pad = hello_size > base.size() ? hello_size - base.size() : 0;
  Bytes hello = td::client_hello({td::sni_extension(host), {21, Bytes(pad, 0)}});
  std::vector<Bytes> out;
  for (std::size_t off = 0, pn = 0; off < hello.size(); off += 1000, ++pn) {
    td::InitialSpec spec;
    spec.packet_number = pn;
    std::size_t n = std::min<std::size_t>(1000, hello.size() - off);
    spec.payload = td::crypto_frame(off, sniffer::ByteView(hello).subspan(off, n));
    out.push_back(td::seal_initial(spec));
  }
  return out;
}

}  // namespace vexo::engine::dispatcher::udp_test
