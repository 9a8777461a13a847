// libFuzzer target: SOCKS5 over hostile bytes. The first byte picks the
// part: the server handshake against a client's bytes, the client
// handshake against a server's replies, the address and UDP header codecs
// on a buffer, or a UDP ASSOCIATE as a DNS query through a SOCKS5 server
// uses it (handshake, relay address, then the relay's answers decoded).
// Besides crashes it checks that the stream and buffer readers of an
// address agree, that a decoded UDP header encodes back to the same bytes
// (but for the reserved ones),
// and that the server never accepts a request without the credentials it
// asks for.

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "engine/proxy/inbound/authenticator.hpp"
#include "engine/proxy/socks/socks5.hpp"
#include "engine/proxy/socks/socks5_server.hpp"
#include "engine/stream/socket_helpers.hpp"
#include "engine/testing/fuzz_support.hpp"

namespace {

namespace asio = boost::asio;
using namespace vexo::engine::proxy::socks;
using namespace vexo::engine::fuzz_support;
namespace session = vexo::engine::session;

constexpr std::string_view kUser = "user";
constexpr std::string_view kPassword = "secret";

std::shared_ptr<const vexo::engine::proxy::inbound::Authenticator> authenticator(bool with_users) {
  static const auto open = std::make_shared<vexo::engine::proxy::inbound::PlainAuthenticator>(
      std::span<const session::Credential>{}, std::span<const session::IpNetwork>{});
  static const auto guarded = [] {
    const session::Credential users[] = {{std::string(kUser), std::string(kPassword)}};
    const session::IpNetwork exempt[] = {*session::parse_ip_network("10.0.0.0/8")};
    return std::make_shared<vexo::engine::proxy::inbound::PlainAuthenticator>(users, exempt);
  }();
  if (with_users) return guarded;
  return open;
}

asio::awaitable<void> server(asio::io_context& io, std::uint8_t flags, Bytes cuts, Bytes script) {
  auto client = scripted_stream(io, std::move(script), std::move(cuts));
  const bool with_users = flags & 1;
  const auto source = (flags & 2) ? asio::ip::make_address("10.1.2.3") : asio::ip::make_address("192.0.2.7");
  auto auth = authenticator(with_users);
  auto request = co_await socks5_server_handshake(*client, source, *auth);
  if (!request) co_return;
  check(request->command == kCmdConnect || request->command == kCmdUdpAssociate);
  // A guarded server lets a request through only after the check, or from
  // an exempt source that offered no authentication.
  if (with_users && request->user) check(*request->user == kUser);
  if (with_users && !request->user) check(auth->should_skip_auth(source));
}

std::optional<std::string> credential(std::uint8_t flags, int bit, std::string_view value) {
  if (!(flags & bit)) return std::nullopt;
  return std::string(value);
}

asio::awaitable<void> client(asio::io_context& io, std::uint8_t flags, Bytes cuts, Bytes script) {
  auto server_end = scripted_stream(io, std::move(script), std::move(cuts));
  const SocksAddr target = (flags & 4) ? *SocksAddr::domain("example.com", 443)
                                       : SocksAddr(asio::ip::make_address("192.0.2.1"), 80);
  const std::uint8_t command = (flags & 8) ? kCmdUdpAssociate : kCmdConnect;
  auto bound = co_await socks5_client_handshake(*server_end, target, command, credential(flags, 1, kUser),
                                                credential(flags, 2, kPassword));
  if (bound) (void)session::socks_addr_display(*bound);
}

// The stream reader of an address gives what the buffer reader gives.
asio::awaitable<void> address_readers_agree(asio::io_context& io, Bytes cuts, Bytes bytes) {
  std::span<const std::uint8_t> view(bytes);
  auto from_buffer = session::read_socks_addr(view);
  auto stream = scripted_stream(io, bytes, std::move(cuts));
  auto from_stream = co_await read_socks_addr_stream(*stream);
  if (from_buffer) {
    check(from_stream.has_value() && *from_stream == *from_buffer);
    Bytes again;
    session::write_socks_addr(*from_buffer, again);
    check(again.size() == session::socks_addr_wire_size(*from_buffer));
    check(again.size() == bytes.size() - view.size());
  } else {
    check(!from_stream);
  }
}

void udp_header(const Bytes& datagram) {
  auto decoded = Socks5UdpCodec::decode(datagram);
  if (!decoded || !*decoded) return;
  Bytes again;
  Socks5UdpCodec::encode((*decoded)->payload, (*decoded)->addr, again);
  // The reserved bytes are not checked on the way in; they go out as zero.
  check(again.size() == datagram.size() && std::equal(again.begin() + 2, again.end(), datagram.begin() + 2));
}

// As the SOCKS5 outbound carries a DNS query: UDP ASSOCIATE for the DNS
// server, the relay address from the reply, the query sent through the
// header, then each answer datagram decoded from the relay.
asio::awaitable<void> dns_through_udp_associate(asio::io_context& io, std::uint8_t flags, FuzzInput& input) {
  Bytes cuts = input.take(2);
  Bytes replies = input.field();
  const SocksAddr dns_server = (flags & 4) ? SocksAddr(asio::ip::make_address("2001:db8::53"), 53)
                                           : SocksAddr(asio::ip::make_address("192.0.2.53"), 53);
  auto server_end = scripted_stream(io, std::move(replies), std::move(cuts));
  auto bound = co_await socks5_client_handshake(*server_end, dns_server, kCmdUdpAssociate, credential(flags, 1, kUser),
                                                credential(flags, 2, kPassword));
  if (bound) {
    if (const auto ip = session::socks_addr_ip(*bound)) {
      (void)vexo::engine::stream::canonical_socket_addr(session::SocketAddr{*ip, bound->port()});
    }
  }
  const Bytes query = input.field();
  Bytes sent;
  Socks5UdpCodec::encode(query, dns_server, sent);
  auto back = Socks5UdpCodec::decode(sent);
  check(back.has_value() && back->has_value() && (*back)->addr == dns_server &&
        std::ranges::equal((*back)->payload, query));
  while (!input.empty()) {
    const Bytes answer = input.take(input.u16() % 1024);
    udp_header(answer);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const std::uint8_t mode = input.byte() % 5;
  const std::uint8_t flags = input.byte();
  asio::io_context io;
  switch (mode) {
    case 0: {
      Bytes cuts = input.take(2);
      run(io, server(io, flags, std::move(cuts), input.rest()));
      break;
    }
    case 1: {
      Bytes cuts = input.take(2);
      run(io, client(io, flags, std::move(cuts), input.rest()));
      break;
    }
    case 2: {
      Bytes cuts = input.take(2);
      run(io, address_readers_agree(io, std::move(cuts), input.rest()));
      break;
    }
    case 3:
      udp_header(input.rest());
      break;
    case 4:
      run(io, dns_through_udp_associate(io, flags, input));
      break;
  }
  return 0;
}
