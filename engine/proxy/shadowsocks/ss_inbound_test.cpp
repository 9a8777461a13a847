// The Shadowsocks inbound: its texts, the LAN check for TCP and UDP, the
// UDP socket's session values per client (packet ids, entries that
// expire, the bounded map, answers to AEAD clients), and the 2022 editions
// end to end with our own outbound as the client (no Debian peer speaks
// them): users by identity headers, a replayed request, a user-list
// change on both sides.

#include <gtest/gtest.h>

#include <ifaddrs.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/log/log.hpp"
#include "engine/proxy/inbound/relay_dispatcher_test_support.hpp"
#include "engine/proxy/shadowsocks/ss_inbound.hpp"
#include "engine/proxy/shadowsocks/ss_inbound_udp.hpp"
#include "engine/proxy/shadowsocks/ss_libev_test_support.hpp"
#include "engine/proxy/shadowsocks/ss_outbound.hpp"
#include "engine/stream/task_timeout.hpp"
#include "engine/testing/async_test.hpp"
#include "engine/testing/echo_peers.hpp"

namespace vexo::engine::proxy::shadowsocks {
namespace {

namespace asio = boost::asio;
namespace ts = engine::test_support;
using asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;
using inbound::test_support::IoThread;
using inbound::test_support::RelayDispatcher;
using session::Credential;
using session::SocksAddr;
using ss_test::bytes;
using ss_test::kLoopback;
using ss_test::to_loopback;
using stream::UdpPacket;

constexpr const char* k2022 = "2022-blake3-aes-128-gcm";

// A non-loopback IPv4 address of this host, for a client "from the LAN".
std::optional<session::IpAddr> host_address() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<session::IpAddr> found;
  // The loop ends through its condition instead of returning from inside, so that the list is
  // freed on the one way out.
  for (ifaddrs* it = list; it != nullptr && !found; it = it->ifa_next) {
    // An interface without an address has a null `ifa_addr`, which must be tested before the
    // family is read.
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    asio::ip::address_v4::bytes_type b;
    // Both sides hold the address in network byte order, so the four bytes are copied without
    // swapping.
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr, 4);
    const asio::ip::address_v4 ip(b);
    if (!ip.is_loopback()) found = ip;
  }
  ::freeifaddrs(list);
  return found;
}

// Polls `done` for up to 15 s (a loaded machine), on the test thread.
bool eventually(const std::function<bool()>& done) {
  // 1500 rounds of 10 ms make the 15 s, not counting the time `done` itself takes.
  for (int i = 0; i < 1500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One more look, since the condition may have come true during the last sleep.
  return done();
}

// For messages whose tail varies or is not the test's concern: only the start of the text is
// compared.
bool logged_starting(const log::CaptureSink& logs, std::string_view start) {
  for (const auto& event : logs.events()) {
    if (event.message.starts_with(start)) return true;
  }
  return false;
}

// ---------------------------------------------------------------- texts

TEST(ShadowsocksInboundTexts, UserManagerSkipsInvalidUsers) {
  const SocketAddr addr{kLoopback, 8388};
  log::CaptureSink logs;
  EXPECT_EQ(build_user_manager(codec::Cipher::Blake3Aes128Gcm, {}, addr), nullptr);
  auto manager = build_user_manager(codec::Cipher::Blake3Aes128Gcm,
                                    {{"bad", "not base64!"}, {"alice", ss_test::kUserKey16}}, addr);
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(manager->size(), 1u);
  bool skipped = false;
  for (const auto& event : logs.events()) {
    // The flag takes the result of the level test, so the right text at another level still fails
    // the test.
    if (event.message.starts_with("Skipping invalid SS user 'bad': ")) skipped = event.level == log::Level::Warn;
    // Every captured line is searched for both keys: the refused one must not leak through the
    // error text, nor the accepted one through the summary.
    EXPECT_EQ(event.message.find("not base64!"), std::string::npos) << event.message;
    EXPECT_EQ(event.message.find(ss_test::kUserKey16), std::string::npos) << event.message;
  }
  EXPECT_TRUE(skipped);
  EXPECT_TRUE(logs.contains("shadowsocks inbound 127.0.0.1:8388: loaded 1/2 users"));
  // Not a user of an AEAD listener: an empty manager, never none.
  auto none_built = build_user_manager(codec::Cipher::Aes128Gcm, {{"alice", ss_test::kUserKey16}}, addr);
  // Here the single user is refused by the cipher, so the list was not empty but the manager is.
  // This is the case that must not collapse into null.
  ASSERT_NE(none_built, nullptr);
  EXPECT_TRUE(none_built->empty());
  EXPECT_TRUE(logs.contains("shadowsocks inbound 127.0.0.1:8388: loaded 0/1 users"));
}

TEST(ShadowsocksInboundTexts, ConfigurationRefusals) {
  struct Case {
    const char* cipher;
    const char* password;
    const char* error;  // the start of the text
  };
  // The first two rows fail at the cipher name, which is matched by case: "AES-128-GCM" is refused
  // although the lower-case name is known. The others pass that step and fail when the keys are
  // made, hence the longer prefix.
  const std::vector<Case> cases{
      {"aes-256-cfb", "pw", "unsupported cipher"},
      {"AES-128-GCM", "pw", "unsupported cipher"},
      {k2022, "c2hvcnQ=", "Failed to create Shadowsocks config: "},
      {k2022, "not base64 at all", "Failed to create Shadowsocks config: "},
      {"aes-128-gcm", "", "Failed to create Shadowsocks config: aes-128-gcm needs a password"},
      {"rc4-md5", "", "Failed to create Shadowsocks config: rc4-md5 needs a password"},
  };
  for (const auto& c : cases) {
    ShadowsocksInboundOptions options;
    options.cipher = c.cipher;
    options.password = c.password;
    auto config = inbound_config(options);
    ASSERT_FALSE(config) << c.cipher;
    EXPECT_TRUE(config.error().message().starts_with(c.error)) << config.error().message();
    // An empty password would be found at position 0 of any text, so the leak check makes sense
    // only for the others.
    if (*c.password != '\0') {
      EXPECT_EQ(config.error().message().find(c.password), std::string::npos) << config.error().message();
    }
  }
  ShadowsocksInboundOptions options;
  options.cipher = "aes-256-cfb";
  options.password = "pw";
  options.addr = SocketAddr{kLoopback, ts::free_loopback_port()};
  // Only the receiver of the channel is kept; the sender is a temporary that is gone after this
  // statement. No list change is needed here.
  ShadowsocksInbound handler(options, std::make_shared<RelayDispatcher>(),
                             inbound::make_latest_value_channel(std::vector<Credential>{}).second);
  // Returns at once instead of accepting, because the configuration is checked before a listener
  // is set up.
  auto tcp = ts::run(handler.listen_tcp());
  ASSERT_FALSE(tcp);
  EXPECT_EQ(tcp.error().message(), "unsupported cipher");
  auto udp = ts::run(handler.listen_udp());
  ASSERT_FALSE(udp);
  EXPECT_EQ(udp.error().message(), "unsupported cipher");
}

// ------------------------------------------------------------ LAN check

TEST(ShadowsocksInboundLan, UdpClientsAreAdmittedAsOnTheOtherListeners) {
  struct Case {
    const char* client;
    const char* bound;
    bool admitted;
  };
  const std::vector<Case> cases{
      {"127.0.0.1", "0.0.0.0", true},   {"127.0.0.9", "127.0.0.1", true},  {"::1", "::", true},
      {"::ffff:127.0.0.1", "::", true}, {"192.0.2.7", "0.0.0.0", false},   {"192.0.2.7", "::", false},
      {"192.0.2.7", "192.0.2.7", true}, {"192.0.2.8", "192.0.2.7", false}, {"::ffff:192.0.2.7", "192.0.2.7", true},
  };
  for (const auto& c : cases) {
    // The ports differ in every row, including the admitted ones: the decision rests on the
    // addresses alone.
    const SocketAddr client{asio::ip::make_address(c.client), 5000};
    const SocketAddr bound{asio::ip::make_address(c.bound), 8388};
    EXPECT_EQ(udp_client_admitted(client, bound), c.admitted) << c.client << " -> " << c.bound;
  }
}

TEST(ShadowsocksInboundLan, TcpClientFromAnotherAddressIsClosed) {
  const auto lan = host_address();
  if (!lan) GTEST_SKIP() << "this host has no non-loopback IPv4 address";
  IoThread engine;
  auto dispatcher = std::make_shared<RelayDispatcher>();
  ShadowsocksInboundOptions options;
  options.cipher = "aes-128-gcm";
  options.password = "pw";
  options.udp = false;
  options.addr = SocketAddr{kLoopback, ts::free_loopback_port()};
  auto handler = std::make_shared<ShadowsocksInbound>(
      options, dispatcher, inbound::make_latest_value_channel(std::vector<Credential>{}).second);
  log::CaptureSink logs;
  asio::co_spawn(engine.io(), handler->listen_tcp(), asio::detached);
  ASSERT_TRUE(eventually([&] { return ts::port_accepts(options.addr.port); }));
  // From the host's LAN address to a listener on 127.0.0.1.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so the kernel picks one; only the source address matters.
  sockaddr_in from{};
  from.sin_family = AF_INET;
  const auto b = lan->to_v4().to_bytes();
  std::memcpy(&from.sin_addr, b.data(), 4);
  const sockaddr_in to = ts::loopback_address(options.addr.port);
  // Binding before the connect fixes the source address. Left to itself, the kernel would pick a
  // loopback source for a loopback destination, and the client would count as local.
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from), 0);
  // Succeeds even for a client that is refused: the kernel completes the TCP handshake before the
  // listener sees the connection. The refusal shows only at the read below.
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  char byte = 0;
  // 0 is an orderly close and -1 a reset; either counts as closed, whereas 1 would mean that the
  // listener answered.
  EXPECT_LE(::recv(fd, &byte, 1, 0), 0);  // closed without a word
  ::close(fd);
  // Polled, because the line is written on the engine's thread and may come after the client has
  // seen the close. The client's port is not known here, so the text is matched by its two ends.
  EXPECT_TRUE(eventually([&] {
    for (const auto& event : logs.events()) {
      if (event.message.starts_with(fmt::format("Connection from {}:", lan->to_string())) &&
          event.message.ends_with(" is not allowed")) {
        return true;
      }
    }
    return false;
  }));
  EXPECT_TRUE(dispatcher->streams().empty());
}

// ------------------------------------------------- the UDP socket directly

// One InboundShadowsocksDatagram on 127.0.0.1 (or `bound_ip`) with client
// sockets that seal and open as a client does.
struct UdpLab {
  UdpLab(const asio::any_io_executor& ex, const char* cipher, const char* password, std::size_t max_entries = 16,
         const char* bound_ip = "127.0.0.1")
      : config(*codec::make_server_config(*map_cipher(cipher), password)) {
    // Port 0 lets the kernel choose a free port; the real one is read back into `bound`, which the
    // clients send to.
    auto socket = std::make_shared<udp::socket>(ex, udp::endpoint(asio::ip::make_address(bound_ip), 0));
    bound = stream::from_endpoint(socket->local_endpoint());
    InboundShadowsocksDatagram::Setup setup{socket, config,     std::make_shared<codec::Context>(), nullptr, bound,
                                            false,  max_entries};
    // The fixed server session id lets a test recognise it in the answers. The clock reads `now`
    // through `this`, so a lab has to stay at the address where it was built.
    datagram = std::make_unique<InboundShadowsocksDatagram>(std::move(setup), 0x5e55105e, [this] { return now; });
  }

  // Each client has its own codec context and packet counter, apart from the server's, as a
  // separate host would have.
  struct Client {
    std::unique_ptr<udp::socket> socket;
    codec::UdpControl control;
    codec::ContextPtr context = std::make_shared<codec::Context>();
    SocketAddr addr() const { return stream::from_endpoint(socket->local_endpoint()); }
  };
  // `session_id` matters for the 2022 ciphers only; the tests of the other ciphers pass 0. `ip` is
  // the source address that the datagram socket will see.
  Client client(const asio::any_io_executor& ex, std::uint64_t session_id, const char* ip = "127.0.0.1") {
    Client c;
    c.socket = std::make_unique<udp::socket>(ex, udp::endpoint(asio::ip::make_address(ip), 0));
    c.control.client_session_id = session_id;
    return c;
  }
  asio::awaitable<bool> send(Client& c, std::string_view text) {
    // Nothing has to listen on port 53: the lab only opens the packets and does not forward them.
    auto sealed = codec::encode_client_packet(config, *c.context, c.control, SocksAddr(kLoopback, 53), bytes(text));
    if (!sealed) co_return false;
    // Counted up after sealing, so a client's first packet has id 0 and no two of its packets
    // share an id.
    ++c.control.packet_id;
    auto [ec, n] = co_await c.socket->async_send_to(asio::buffer(*sealed), stream::to_udp_endpoint(bound),
                                                    asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }
  // What the client opens of the next datagram it gets.
  asio::awaitable<codec::CodecResult<codec::UdpPacket>> receive(Client& c) {
    Bytes buf(65536);
    auto [ec, n] = co_await c.socket->async_receive(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    // After a failed receive the decoder gets an empty buffer instead of 65536 zero bytes.
    buf.resize(ec ? 0 : n);
    co_return codec::decode_server_packet(config, *c.context, c.control, buf);
  }
  // The roles are those of a reply: the source is the remote peer being answered for, the
  // destination the client's own socket address, by which the datagram socket looks up the
  // session.
  asio::awaitable<IoResult<void>> answer(const Client& c, std::string_view text) {
    UdpPacket packet;
    packet.data = bytes(text);
    packet.src_addr = SocksAddr(kLoopback, 53);
    packet.dst_addr = c.addr();
    co_return co_await datagram->send_to(std::move(packet));
  }

  codec::ServerConfig config;
  SocketAddr bound;
  // The lab's clock stands still until a test moves it, so expiry is tested without waiting.
  InboundShadowsocksDatagram::Clock::time_point now = InboundShadowsocksDatagram::Clock::time_point{} +
                                                      std::chrono::hours(1);
  // Declared last and therefore destroyed first, while the `now` that its clock reads still
  // exists.
  std::unique_ptr<InboundShadowsocksDatagram> datagram;
};

TEST(ShadowsocksInboundUdp, AnswersCarryTheClientSessionAndCountFromZero) {
  log::CaptureSink logs;
  // The checks return a text instead of using ASSERT macros, whose plain `return` is not allowed
  // in a coroutine. The first failure names itself and "ok" means that the end was reached.
  const std::string outcome = ts::run([]() -> asio::awaitable<std::string> {
    const auto ex = co_await asio::this_coro::executor;
    UdpLab lab(ex, k2022, ss_test::kKey16);
    auto client = lab.client(ex, 0xc11e47);
    if (!co_await lab.send(client, "question")) co_return "send failed";
    auto got = co_await lab.datagram->recv_from();
    // The source is the client's socket address and the destination the one sealed in the packet.
    // `user` stays empty because the lab has no user manager.
    if (!got || got->data != bytes("question") || got->src_addr != SocksAddr(client.addr()) ||
        got->dst_addr != SocksAddr(kLoopback, 53) || got->user) {
      co_return "the packet did not open";
    }
    // Two answers to one question: the ids must be 0 and then 1, so the counter belongs to the
    // client's session and carries on between sends.
    for (std::uint64_t want : {0u, 1u}) {
      if (!co_await lab.answer(client, "answer")) co_return "answer not sent";
      auto opened = co_await lab.receive(client);
      if (!opened || !opened->control) co_return "answer does not open";
      if (opened->control->packet_id != want) co_return fmt::format("packet id {}", opened->control->packet_id);
      if (opened->control->server_session_id != 0x5e55105e) co_return "wrong server session";
      if (opened->payload != bytes("answer")) co_return "wrong payload";
    }
    // A client that never sent anything gets no answer; the flush succeeds.
    auto stranger = lab.client(ex, 1);
    // The stranger has a socket but no entry, since it never sent a packet. The send still reports
    // success: a missing entry concerns one client and must not look like a failure of the shared
    // socket.
    if (!co_await lab.answer(stranger, "unasked")) co_return "the drop failed the flush";
    co_return "ok";
  }());
  EXPECT_EQ(outcome, "ok");
  bool dropped = false;
  // The client's port varies, so the message is matched by its start and its end.
  for (const auto& event : logs.events()) {
    dropped = dropped || (event.message.starts_with("no control entry for client 127.0.0.1:") &&
                          event.message.ends_with(" - dropping response to avoid iPSK fallback"));
  }
  EXPECT_TRUE(dropped);
}

// The other ciphers keep no session values: their answers go out at once.
TEST(ShadowsocksInboundUdp, AeadAndStreamCipherClientsGetTheirAnswers) {
  for (const char* cipher : {"aes-128-gcm", "chacha20-ietf-poly1305", "rc4-md5"}) {
    SCOPED_TRACE(cipher);
    const std::string outcome = ts::run([cipher]() -> asio::awaitable<std::string> {
      const auto ex = co_await asio::this_coro::executor;
      UdpLab lab(ex, cipher, "pw");
      auto client = lab.client(ex, 0);
      if (!co_await lab.send(client, "question")) co_return "send failed";
      if (!co_await lab.datagram->recv_from()) co_return "no packet";
      if (!co_await lab.answer(client, "answer")) co_return "answer not sent";
      auto opened = co_await lab.receive(client);
      if (!opened || opened->payload != bytes("answer")) co_return "answer does not open";
      // Checked after both directions were used, so neither receiving nor answering leaves an
      // entry for these ciphers.
      if (lab.datagram->control_entries() != 0) co_return "an entry was kept";
      co_return "ok";
    }());
    EXPECT_EQ(outcome, "ok");
  }
}

TEST(ShadowsocksInboundUdp, GarbageIsSkippedAndTheNextDatagramDelivered) {
  log::CaptureSink logs;
  const std::string outcome = ts::run([]() -> asio::awaitable<std::string> {
    const auto ex = co_await asio::this_coro::executor;
    UdpLab lab(ex, "aes-256-gcm", "pw");
    auto client = lab.client(ex, 0);
    const Bytes garbage(64, 0x42);
    co_await client.socket->async_send_to(asio::buffer(garbage), stream::to_udp_endpoint(lab.bound),
                                          asio::use_awaitable);
    if (!co_await lab.send(client, "valid")) co_return "send failed";
    // A single call has to pass over the garbage, which was sent first, and return the valid
    // packet. If it gave up at the first datagram that does not open, the result would be none.
    auto got = co_await lab.datagram->recv_from();
    co_return got && got->data == bytes("valid") ? "ok" : "the valid datagram did not come";
  }());
  EXPECT_EQ(outcome, "ok");
  bool logged = false;
  for (const auto& event : logs.events()) {
    // Skipping is not silent: the failure must appear at error level even though the caller sees
    // nothing of it.
    logged = logged ||
             (event.level == log::Level::Error && event.message.starts_with("failed to receive udp packet: "));
  }
  EXPECT_TRUE(logged);
}

TEST(ShadowsocksInboundUdp, IdleEntriesExpireAndTheMapStaysBounded) {
  const std::string outcome = ts::run([]() -> asio::awaitable<std::string> {
    const auto ex = co_await asio::this_coro::executor;
    UdpLab lab(ex, k2022, ss_test::kKey16, /*max_entries=*/2);
    auto a = lab.client(ex, 10), b = lab.client(ex, 11), c = lab.client(ex, 12);
    // With the start of the clock as 0 s, a is last used at 0 s and b at 1 s. The step between
    // them makes it definite which entry is the oldest when c arrives at 2 s with the map full.
    for (auto* client : {&a, &b}) {
      if (!co_await lab.send(*client, "hi") || !co_await lab.datagram->recv_from()) co_return "a packet was lost";
      lab.now += std::chrono::seconds(1);
    }
    // A third client: the least recently used entry (a's) goes.
    if (!co_await lab.send(c, "hi") || !co_await lab.datagram->recv_from()) co_return "c's packet was lost";
    if (lab.datagram->control_entries() != 2) co_return fmt::format("{} entries", lab.datagram->control_entries());
    // a has no entry any more, so this answer is dropped, yet the send succeeds.
    if (!co_await lab.answer(a, "late")) co_return "flush failed";
    // b answered now stays in use; c goes idle.
    if (!co_await lab.answer(b, "kept")) co_return "flush failed";
    if (!(co_await lab.receive(b))) co_return "b got no answer";
    // b was last used at 2 s and the clock now stands at the limit plus 1 s, so b has been idle
    // for one second less than the limit and must still be answered. That answer renews it.
    lab.now += kControlIdle - std::chrono::seconds(1);
    if (!co_await lab.answer(b, "still")) co_return "flush failed";
    if (!(co_await lab.receive(b))) co_return "b got no answer";
    // Now b has been idle for 10 s, while c, last used at 2 s, has been idle for the limit plus 9
    // s. With a's new packet the two entries left are b and a.
    lab.now += std::chrono::seconds(10);
    // a comes back: c's entry, idle past the limit, is swept.
    if (!co_await lab.send(a, "back") || !co_await lab.datagram->recv_from()) co_return "a's packet was lost";
    if (lab.datagram->control_entries() != 2) {
      co_return fmt::format("{} entries after the sweep", lab.datagram->control_entries());
    }
    co_return "ok";
  }());
  EXPECT_EQ(outcome, "ok");
}

TEST(ShadowsocksInboundUdp, DatagramsFromAnotherHostAreDropped) {
  const auto lan = host_address();
  if (!lan) GTEST_SKIP() << "this host has no non-loopback IPv4 address";
  const std::string outcome = ts::run([lan]() -> asio::awaitable<std::string> {
    const auto ex = co_await asio::this_coro::executor;
    // Bound to the wildcard address, so that a datagram with the LAN source address reaches the
    // socket and the admission check has to decide.
    UdpLab lab(ex, "aes-128-gcm", "pw", 16, "0.0.0.0");
    const std::string from = lan->to_string();
    auto stranger = lab.client(ex, 0, from.c_str());
    auto local = lab.client(ex, 0);
    // Both packets are sealed with the right key, so only the source address tells them apart. The
    // stranger sends first: if it were let in, its text would be the one delivered.
    if (!co_await lab.send(stranger, "from the lan") || !co_await lab.send(local, "from here")) co_return "send failed";
    auto got = co_await lab.datagram->recv_from();
    co_return got && got->data == bytes("from here") ? "ok" : "the LAN datagram was let in";
  }());
  EXPECT_EQ(outcome, "ok");
}

// ------------------------------------- 2022 end to end, our outbound as client

// Our inbound on a free loopback port with users, on a thread of its own.
struct Listener {
  Listener(const char* cipher, const char* password, std::vector<Credential> initial)
      : port(ts::free_loopback_port_both()) {
    ShadowsocksInboundOptions options;
    options.cipher = cipher;
    options.password = password;
    options.addr = SocketAddr{kLoopback, port};
    // The sender stays in `users` for the test to publish new lists, and the receiver goes to the
    // handler.
    auto channel = inbound::make_latest_value_channel(std::move(initial));
    users = std::move(channel.first);
    handler = std::make_shared<ShadowsocksInbound>(std::move(options), dispatcher, std::move(channel.second));
    asio::co_spawn(engine.io(), handler->listen_tcp(), asio::detached);
    asio::co_spawn(engine.io(), handler->listen_udp(), asio::detached);
    // The two sides bind independently on the engine's thread, so both are awaited before a test
    // connects.
    EXPECT_TRUE(eventually([&] { return ts::port_accepts(port) && ts::udp_port_bound(port); }));
  }
  std::shared_ptr<Shadowsocks> outbound(const char* cipher, const std::string& password) const {
    ShadowsocksOptions options;
    options.name = "client";
    options.server = "127.0.0.1";
    options.port = port;
    options.cipher = cipher;
    options.password = password;
    return std::make_shared<Shadowsocks>(std::move(options));
  }

  // Declared first, so it is destroyed last: the handler's destructor ends the UDP flow on the
  // flow's strand, which this thread runs.
  IoThread engine;
  std::uint16_t port;
  std::shared_ptr<RelayDispatcher> dispatcher = std::make_shared<RelayDispatcher>();
  inbound::UsersSender users;
  std::shared_ptr<ShadowsocksInbound> handler;
};

// Gives back the echoed text, or a description of the first failure. Tests that expect a refusal
// can therefore just compare with EXPECT_NE, whichever step failed.
asio::awaitable<std::string> tcp_round(const Shadowsocks& handler, std::uint16_t echo, std::string text) {
  auto stream = co_await handler.connect_stream(to_loopback(echo), nullptr);
  if (!stream) co_return "connect failed: " + stream.error().message();
  if (!co_await (*stream)->write(bytes(text))) co_return "write failed";
  std::string back;
  std::array<std::uint8_t, 4096> buf{};
  // A stream may deliver the echo in pieces, so reading goes on until as many bytes are back as
  // were sent.
  while (back.size() < text.size()) {
    auto n = co_await (*stream)->read_some(buf);
    if (!n) co_return "read failed: " + n.error().message();
    // A read of 0 bytes is the end of the stream; without this return the loop would not finish.
    if (*n == 0) co_return "closed";
    back.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  co_return back;
}

asio::awaitable<std::string> udp_round(const Shadowsocks& handler, std::uint16_t echo, std::string text) {
  auto channel = co_await handler.connect_datagram(to_loopback(echo, session::Network::Udp), nullptr);
  if (!channel) co_return "connect failed: " + channel.error().message();
  UdpPacket packet;
  packet.data = bytes(text);
  packet.dst_addr = SocksAddr(kLoopback, echo);
  if (!co_await (*channel)->send_to(std::move(packet))) co_return "send failed";
  // A datagram may be lost (a socket being rebound): the wait is bounded.
  std::shared_ptr<stream::ProxyDatagram> shared = std::move(*channel);
  auto receive = [shared]() { return shared->recv_from(); };  // named (GCC 12)
  auto back = co_await stream::with_timeout<std::optional<UdpPacket>>(receive, std::chrono::seconds(3));
  // Two layers: the outer value is missing when the time ran out, the inner one when the channel
  // ended. Only after a timeout is the channel still open, so it is closed here.
  if (!back) {
    co_await shared->close();
    co_return "no answer in time";
  }
  if (!*back) co_return "no answer";
  co_return std::string((*back)->data.begin(), (*back)->data.end());
}

TEST(Shadowsocks2022, UsersAreKnownByTheirIdentityHeaders) {
  for (const auto& [cipher, server_key, user_key] :
       {std::tuple{"2022-blake3-aes-128-gcm", ss_test::kKey16, ss_test::kUserKey16},
        std::tuple{"2022-blake3-aes-256-gcm", ss_test::kKey32, ss_test::kUserKey32}}) {
    SCOPED_TRACE(cipher);
    Listener listener(cipher, server_key, {{"alice", user_key}});
    asio::io_context io;
    const std::uint16_t tcp = ts::start_tcp_echo(io);
    const std::uint16_t udp = ts::start_udp_echo(io);
    // The password is the server key and the user key joined by a colon; the second one identifies
    // alice.
    auto alice = listener.outbound(cipher, fmt::format("{}:{}", server_key, user_key));
    EXPECT_EQ(ts::run(io, tcp_round(*alice, tcp, "hello alice")), "hello alice");
    EXPECT_EQ(ts::run(io, udp_round(*alice, udp, "a datagram")), "a datagram");
    const auto streams = listener.dispatcher->streams();
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].inbound_user, "alice");
    EXPECT_EQ(streams[0].inbound_type, session::Type::Shadowsocks);
    const auto packets = listener.dispatcher->packets();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].user, "alice");
    // The server key alone is no user of a listener with users.
    log::CaptureSink logs;
    auto keyless = listener.outbound(cipher, server_key);
    // Any result but the echo will do, as the step at which the client notices the refusal is not
    // fixed.
    EXPECT_NE(ts::run(io, tcp_round(*keyless, tcp, "who")), "who");
    EXPECT_TRUE(eventually([&] { return logs.contains("Failed to perform Shadowsocks handshake"); }));
  }
}

// A request sent again (its salt seen before) is refused; the listener
// goes on serving.
TEST(Shadowsocks2022, ReplayedRequestIsRefused) {
  for (const auto& [cipher, password] :
       {std::pair{"2022-blake3-chacha20-ietf-poly1305", ss_test::kKey32}, std::pair{"aes-128-gcm", "pw"}}) {
    SCOPED_TRACE(cipher);
    Listener listener(cipher, password, {});
    asio::io_context io;
    const std::uint16_t echo = ts::start_tcp_echo(io);
    auto config = codec::make_server_config(*map_cipher(cipher), password);
    ASSERT_TRUE(config);
    // The codec is used directly so that the sealed bytes are in the test's hands and can be sent
    // twice unchanged, salt included. An outbound would seal each request anew.
    codec::ClientStream client(*config, std::make_shared<codec::Context>(), SocksAddr(kLoopback, echo));
    Bytes request;
    ASSERT_TRUE(client.seal(bytes("once"), request));
    log::CaptureSink logs;
    // The coroutine reaches its captures through the closure, so the closure is a named object
    // that outlives both runs.
    auto send_raw = [&]() -> asio::awaitable<std::size_t> {
      asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
      co_await socket.async_connect(asio::ip::tcp::endpoint(kLoopback, listener.port), asio::use_awaitable);
      co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
      std::array<std::uint8_t, 1024> buf{};
      std::size_t total = 0;
      // Stops at the first bytes or at the end of the connection; a total of 0 therefore means
      // closed without an answer.
      for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        total += n;
        if (total > 0) break;
      }
      co_return total;
    };
    EXPECT_GT(ts::run(io, send_raw()), 0u);  // the echo's answer
    EXPECT_EQ(ts::run(io, send_raw()), 0u);  // closed without one
    EXPECT_TRUE(eventually([&] { return logs.contains("Failed to perform Shadowsocks handshake"); }));
    // Only the first copy reached the dispatcher: the replay was stopped during the handshake.
    EXPECT_EQ(listener.dispatcher->streams().size(), 1u);
    auto fresh = listener.outbound(cipher, password);
    // A new request from a proper client is served, so the refusal concerned the repeated bytes
    // and not the address or the key.
    EXPECT_EQ(ts::run(io, tcp_round(*fresh, echo, "again")), "again");
  }
}

TEST(Shadowsocks2022, NewUserListRebuildsTcpUsersAndRestartsUdp) {
  Listener listener(k2022, ss_test::kKey16, {{"alice", ss_test::kUserKey16}});
  asio::io_context io;
  const std::uint16_t tcp = ts::start_tcp_echo(io);
  const std::uint16_t udp = ts::start_udp_echo(io);
  auto alice = listener.outbound(k2022, fmt::format("{}:{}", ss_test::kKey16, ss_test::kUserKey16));
  auto bob = listener.outbound(k2022, fmt::format("{}:{}", ss_test::kKey16, ss_test::kOtherKey16));
  // Besides proving that alice is served, this opens the UDP flow whose end is checked at the
  // bottom of the test.
  EXPECT_EQ(ts::run(io, udp_round(*alice, udp, "before")), "before");

  log::CaptureSink logs;
  // The new socket's serving line is a debug one.
  log::set_max_level(log::Level::Debug);
  // A new list replaces the old one as a whole: alice is dropped by not being in it, with no
  // separate removal.
  listener.users.send({{"bob", ss_test::kOtherKey16}});
  const std::string addr = fmt::format("127.0.0.1:{}", listener.port);
  // TCP and UDP follow the list independently, so their lines may come in either order; the test
  // waits until all three are there.
  EXPECT_TRUE(eventually([&] {
    return logs.contains(fmt::format("shadowsocks inbound {}: TCP user list updated (1 users)", addr)) &&
           logs.contains(fmt::format("shadowsocks inbound {}: user list changed, restarting UDP socket", addr)) &&
           logged_starting(logs, fmt::format("shadowsocks inbound {}: UDP serving as ", addr));
  }));
  log::set_max_level(log::Level::Info);
  EXPECT_TRUE(logs.contains(fmt::format("shadowsocks inbound {}: loaded 1/1 users", addr)));
  // The new socket is bound on the same address: bob is served on both.
  std::string answer;
  // The whole round is repeated, not only the receive, since a datagram sent while the socket is
  // being replaced is lost for good.
  ASSERT_TRUE(eventually([&] {
    answer = ts::run(io, udp_round(*bob, udp, "after"));
    return answer == "after";
  })) << answer;
  EXPECT_EQ(ts::run(io, tcp_round(*bob, tcp, "bob here")), "bob here");
  // Her key was valid before the change, so this shows that connections accepted from now on use
  // the rebuilt manager.
  EXPECT_NE(ts::run(io, tcp_round(*alice, tcp, "alice here")), "alice here");

  // The old flow ended with the restart.
  EXPECT_TRUE(eventually([&] { return listener.dispatcher->flows_closed() >= 1; }));
}

}  // namespace
}  // namespace vexo::engine::proxy::shadowsocks
