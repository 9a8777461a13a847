// The Shadowsocks outbound without a real server: cipher names, the
// converter's refusals and public forms, when the cipher is checked, the
// request of a client that reads first, and the UDP session over a
// scripted channel (packet ids, the overflow, leftovers, skipped
// datagrams, resolve failures).

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include <deque>
#include <limits>
#include <string>
#include <vector>

#include "base/log/log.hpp"
#include "engine/app/outbound/outbound_loader.hpp"
#include "engine/dns/resolver_test_base.hpp"
#include "engine/proxy/registry/protocol_registry.hpp"
#include "engine/proxy/shadowsocks/ss_datagram.hpp"
#include "engine/proxy/shadowsocks/ss_outbound.hpp"
#include "engine/proxy/shadowsocks/ss_libev_test_support.hpp"
#include "engine/stream/memory_stream.hpp"
#include "engine/testing/async_test.hpp"
#include "engine/testing/yaml_test.hpp"

namespace vexo::engine::proxy::shadowsocks {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;
using session::SocksAddr;
using stream::ProxyDatagram;
using stream::UdpPacket;

using ss_test::bytes;
using ss_test::kLoopback;

// Parses one inline YAML mapping. A failed read is reported with EXPECT_TRUE, which does not stop
// the test, so a default record is returned in place of dereferencing an empty result.
OutboundShadowsocks record_from(std::string_view yaml_text) {
  auto record = read_outbound_shadowsocks(test_support::yaml(yaml_text));
  EXPECT_TRUE(record) << yaml_text;
  return record ? std::move(*record) : OutboundShadowsocks{};
}

// Builds the handler straight from options. The converter's password check does not run and the
// plugin stays null, so what a test sees comes from the handler alone.
std::shared_ptr<Shadowsocks> handler_for(std::string cipher, std::string password, std::uint16_t port,
                                         std::string server = "127.0.0.1") {
  ShadowsocksOptions options;
  options.name = "ss";
  options.server = std::move(server);
  options.port = port;
  options.cipher = std::move(cipher);
  options.password = std::move(password);
  return std::make_shared<Shadowsocks>(std::move(options));
}

// ---------------------------------------------------------------- texts

TEST(ShadowsocksCipher, NamesAreMatchedExactly) {
  for (const char* name :
       {"aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305", "2022-blake3-aes-128-gcm",
        "2022-blake3-aes-256-gcm", "2022-blake3-chacha20-ietf-poly1305", "rc4-md5"}) {
    EXPECT_TRUE(map_cipher(name)) << name;
  }
  // Near misses: wrong case, other families, an empty name, a leading space and a missing suffix.
  // None may be trimmed or folded into a known name.
  for (const char* name : {"AES-128-GCM", "aes-256-cfb", "chacha20", "", " aes-128-gcm", "rc4"}) {
    auto refused = map_cipher(name);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().message(), "unsupported cipher") << name;
  }
}

TEST(ShadowsocksConverter, PluginConfigurationErrorsRefuseTheProxy) {
  // `plugin` is a YAML fragment spliced into the record's mapping, so it can hold the plugin-opts
  // key as well.
  struct Case {
    const char* plugin;
    const char* error;
  };
  // The cases go from an unknown plugin through missing options to unusable ones. "TLS" is refused
  // because modes are matched by case, and v2ray-plugin reports a bad mode with the same "invalid
  // obfs mode" wording as obfs.
  const std::vector<Case> cases{
      {"plugin: other", "invalid config: unsupported plugin: other"},
      {"plugin: obfs", "invalid config: plugin_opts is required for plugin obfs"},
      {"plugin: obfs, plugin-opts: {host: a.test}", "invalid config: obfs mode is required"},
      {"plugin: obfs, plugin-opts: {mode: TLS}", "invalid config: invalid obfs mode: TLS"},
      {"plugin: v2ray-plugin, plugin-opts: {mode: quic}", "invalid config: invalid obfs mode: quic"},
      {"plugin: v2ray-plugin, plugin-opts: {mode: websocket, mux: true}",
       "invalid config: v2ray plugin does not support mux"},
  };
  for (const auto& c : cases) {
    // Cipher and password are usable here, which leaves the plugin as the only reason for a
    // refusal.
    auto record = record_from(std::string("{name: s, type: ss, server: h.test, port: 8388, cipher: aes-128-gcm, "
                                          "password: p, ") +
                              c.plugin + "}");
    auto handler = convert_shadowsocks_outbound(std::move(record));
    ASSERT_FALSE(handler) << c.plugin;
    EXPECT_EQ(handler.error().display(), c.error) << c.plugin;
  }
}

// An empty password of an AEAD or stream cipher would derive a key anyone
// can compute: the proxy is refused when it is loaded. "none" and unknown
// names are still left to the connect.
TEST(ShadowsocksConverter, AnEmptyPasswordIsRefusedForEveryKeyedCipher) {
  for (const char* cipher :
       {"aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305", "rc4-md5"}) {
    auto handler = convert_shadowsocks_outbound(record_from(
        std::string("{name: s, type: ss, server: h.test, port: 8388, password: '', cipher: ") + cipher + "}"));
    ASSERT_FALSE(handler) << cipher;
    // The part after "invalid config: " is the codec's own text, passed on unchanged by the
    // converter; it names the cipher and not the proxy.
    EXPECT_EQ(handler.error().display(), std::string("invalid config: ") + cipher + " needs a password");
  }
  // "aes-256-cfb" is not a name the codec knows, so the converter skips its password check and the
  // record loads even with an empty password.
  for (const char* cipher : {"none", "aes-256-cfb"}) {
    EXPECT_TRUE(convert_shadowsocks_outbound(record_from(
        std::string("{name: s, type: ss, server: h.test, port: 8388, password: '', cipher: ") + cipher + "}")))
        << cipher;
  }
}

TEST(ShadowsocksConverter, PublicFormsNameNoSecret) {
  struct Case {
    const char* rest;
    const char* fields;
  };
  // The JSON is compared as text, so the order of the fields counts too. An unset password or
  // plugin leaves its field out and does not show as false, and "AES-128-GCM" appears as
  // configured although map_cipher() would refuse it.
  const std::vector<Case> cases{
      {"cipher: none, password: ''", R"({"server":"h.test","port":8388,"cipher":"none"})"},
      {"cipher: AES-128-GCM, password: s3cret-word",
       R"({"server":"h.test","port":8388,"cipher":"AES-128-GCM","password":true})"},
      {"cipher: chacha20-ietf-poly1305, password: s3cret-word, plugin: obfs, plugin-opts: {mode: tls}",
       R"({"server":"h.test","port":8388,"cipher":"chacha20-ietf-poly1305","password":true,"plugin":true})"},
  };
  for (const auto& c : cases) {
    auto handler = convert_shadowsocks_outbound(
        record_from(std::string("{name: s, type: ss, server: h.test, port: 8388, udp: false, ") + c.rest + "}"));
    ASSERT_TRUE(handler) << c.rest << ": " << handler.error().display();
    const Shadowsocks& ss = **handler;
    EXPECT_EQ(ss.extra_api_fields().dump(), c.fields) << c.rest;
    EXPECT_EQ(ss.debug_text(), "Shadowsocks { name: \"s\" }");
    EXPECT_EQ(ss.handler_name(), "s");
    EXPECT_EQ(ss.server_host(), "h.test");
    EXPECT_EQ(ss.outbound_type(), stream::OutboundType::Shadowsocks);
    // The record says udp: false, and this shows that set_common() carried the flag into the
    // handler.
    EXPECT_FALSE(test_support::run(ss.support_udp()));
  }
}

TEST(ShadowsocksConverter, RegistersUnderSsAndLoadsAnyCipherName) {
  // The factories are registered globally: clearing them first leaves ss as the only protocol
  // here, and clearing them again at the end keeps it out of later tests.
  registry::clear_outbound_factories();
  register_protocol();
  log::CaptureSink logs;
  std::vector<schema::OutboundDefinition> records;
  // Entry a has an unknown cipher and still has to load; entry b has a good cipher but an unknown
  // plugin and must not.
  for (const char* entry : {"{name: a, type: ss, server: h.test, port: 1, cipher: aes-256-cfb, password: p}",
                            "{name: b, type: ss, server: h.test, port: 1, cipher: aes-128-gcm, password: p, "
                            "plugin: other}"}) {
    auto read = schema::read_outbound_definition(test_support::yaml(entry));
    ASSERT_TRUE(read) << entry;
    records.push_back(std::move(*read));
  }
  const auto handlers = outbound::load_outbound_proxies(records);
  // One refused record does not fail the whole list: it is logged and left out, and the rest load.
  ASSERT_EQ(handlers.size(), 1u);
  EXPECT_EQ(handlers[0]->handler_name(), "a");
  EXPECT_TRUE(logs.contains("failed to load shadowsocks outbound b: invalid config: unsupported plugin: other"));
  registry::clear_outbound_factories();
}

// ------------------------------------------------------- the cipher check

// Counts what it is asked to dial; streams go nowhere.
class CountingConnector final : public stream::Connector {
 public:
  std::string debug_text() const override { return "CountingConnector"; }
  asio::awaitable<IoResult<stream::ProxyStreamPtr>> connect_stream(const ResolverPtr&, const std::string&,
                                                                   std::uint16_t,
                                                                   const stream::InterfacePtr&) const override {
    ++streams;
    // The handler gets one end of an in-memory pair. The other end is kept, so that a test can
    // play the server on it; a further dial replaces it.
    auto pair = stream::make_memory_stream_pair(co_await asio::this_coro::executor);
    kept = std::move(pair.second);
    co_return std::move(pair.first);
  }
  asio::awaitable<IoResult<stream::ProxyDatagramPtr>> connect_datagram(const ResolverPtr&,
                                                                       const std::optional<SocketAddr>&,
                                                                       const SocksAddr&,
                                                                       const stream::InterfacePtr&) const override {
    ++datagrams;
    // Should a datagram connect dial too early, this text would show up in place of the cipher's
    // refusal.
    co_return std::unexpected(session::IoError::other("not scripted"));
  }
  // Mutable because the connector interface's connect methods are const.
  mutable int streams = 0;
  mutable int datagrams = 0;
  mutable stream::ProxyStreamPtr kept;
};

TEST(ShadowsocksHandler, UnknownCipherFailsTheStreamAfterTheDialAndTheDatagramBefore) {
  // The upper-case name is one map_cipher() refuses, so both connects below must fail, each at its
  // own point.
  auto handler = handler_for("AES-128-GCM", "p", 8388);
  auto connector = std::make_shared<CountingConnector>();
  log::set_max_level(log::Level::Debug);
  log::CaptureSink logs;
  test_support::run(handler->register_connector(connector));
  Session session;
  session.destination = SocksAddr(kLoopback, 80);
  auto stream = test_support::run(handler->connect_stream(session, nullptr));
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().message(), "unsupported cipher");
  // One dial together with the cipher's error proves the order: start_stream() is given a
  // connected server stream and only then derives the keys.
  EXPECT_EQ(connector->streams, 1);
  EXPECT_TRUE(logs.contains("Shadowsocks { name: \"ss\" } is connecting via CountingConnector"));
  session.network = session::Network::Udp;
  auto datagram = test_support::run(handler->connect_datagram(session, nullptr));
  ASSERT_FALSE(datagram);
  EXPECT_EQ(datagram.error().message(), "unsupported cipher");
  // The datagram path checks the cipher before it turns to the connector, so nothing was asked of
  // it.
  EXPECT_EQ(connector->datagrams, 0);
  // The level outlives this test, so it goes back to Info for those that follow.
  log::set_max_level(log::Level::Info);
}

// -------------------------------------------------- a client that reads first

// The request goes out with the first write; a client that reads first
// sends it alone after the delay, and the stream's chain names the handler.
TEST(ShadowsocksHandler, RequestGoesWithTheFirstWriteOrAloneBeforeAFirstRead) {
  for (const bool reads_first : {false, true}) {
    SCOPED_TRACE(reads_first ? "reads first" : "writes first");
    // The body reports by string because gtest's fatal assertions use a plain return, which a
    // coroutine does not allow. "ok" is the only good outcome; other texts name the step that
    // failed.
    const auto outcome = test_support::run([&]() -> asio::awaitable<std::string> {
      auto options_handler = handler_for("chacha20-ietf-poly1305", "pw", 8388);
      ShadowsocksOptions options = options_handler->options();
      // A short delay keeps the read-first round quick. The options are copied out of a first
      // handler, changed, and given to a second one.
      options.server_first_delay = std::chrono::milliseconds(20);
      auto handler = std::make_shared<Shadowsocks>(std::move(options));
      auto connector = std::make_shared<CountingConnector>();
      co_await handler->register_connector(connector);
      Session session;
      // The destination is a domain that nobody resolves here: the server must find the same name
      // and port in the request.
      session.destination = *SocksAddr::domain("dest.test", 443);
      auto client = co_await handler->connect_stream(session, nullptr);
      if (!client) co_return "connect failed: " + client.error().message();
      if ((*client)->chain()->names() != std::vector<std::string>{"ss"}) co_return "wrong chain";
      auto config = handler->server_config();
      // The server side uses the handler's own config, so the keys agree, but a separate context,
      // so that the replay state of the two ends stays apart as it would between two programs.
      codec::ServerStream server(*config, std::make_shared<codec::Context>(), nullptr);
      Bytes plain;
      std::array<std::uint8_t, 4096> buf{};
      if (reads_first) {
        // The client waits for the server: its read sends the request alone.
        auto reader = [&]() -> asio::awaitable<std::string> {
          // Nothing has been written yet, so this read waits out the 20 ms, sends the request
          // alone and then waits for the server's bytes.
          auto n = co_await (*client)->read_some(buf);
          if (!n) co_return "read failed: " + n.error().message();
          co_return std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
        };
        auto serve = [&]() -> asio::awaitable<std::string> {
          std::array<std::uint8_t, 2048> in{};
          auto got = co_await connector->kept->read_some(in);
          if (!got) co_return "no request";
          if (!server.open(std::span(in.data(), *got), plain)) co_return "request does not open";
          // `plain` has to stay empty: the request carried the destination and no data from the
          // client.
          if (server.destination() != session.destination || !plain.empty()) co_return "wrong request";
          Bytes answer;
          if (!server.seal(bytes("220 ready"), answer)) co_return "cannot seal";
          if (!co_await connector->kept->write(answer)) co_return "cannot answer";
          co_return "served";
        };
        using namespace asio::experimental::awaitable_operators;
        // The two have to run side by side. The reader ends only when serve() answers, and serve()
        // gets its request only from the reader's delay; awaited one after the other, neither
        // order would finish.
        auto [banner, served] = co_await (reader() && serve());
        // The server's verdict comes first, since a wrong banner may only be the result of a
        // failure there.
        if (served != "served") co_return served;
        if (banner != "220 ready") co_return "the banner did not arrive: " + banner;
        co_return "ok";
      }
      const Bytes hello = bytes("GET / HTTP/1.1\r\n\r\n");
      if (!co_await (*client)->write(hello)) co_return "write failed";
      // The write has completed before this read starts, so the pair has buffered the bytes. A
      // single read must yield both the destination and the 18 bytes of `hello`; a request sent on
      // its own would leave `plain` short.
      auto got = co_await connector->kept->read_some(buf);
      if (!got) co_return "nothing sent";
      if (!server.open(std::span(buf.data(), *got), plain)) co_return "request does not open";
      if (server.destination() != session.destination) co_return "wrong destination";
      if (plain != hello) co_return "the data did not come with the request";
      co_return "ok";
    }());
    EXPECT_EQ(outcome, "ok");
  }
}

// ---------------------------------------------------------------- UDP

// A datagram channel that hands out scripted packets and keeps what is sent.
class ScriptedChannel final : public ProxyDatagram {
 public:
  // Shared with the test because the channel itself is moved into the session: through this state
  // the test can still queue packets and look at what was sent.
  struct State {
    std::deque<UdpPacket> incoming;
    std::vector<UdpPacket> sent;
    int receives = 0;
    bool ended = false;
  };
  explicit ScriptedChannel(std::shared_ptr<State> state) : state_(std::move(state)) {}
  asio::awaitable<std::optional<UdpPacket>> recv_from() override {
    ++state_->receives;
    // An empty queue means the channel has ended, not that the caller should wait, so a test that
    // reads too far gets nullopt and does not hang. The call is counted all the same.
    if (state_->incoming.empty()) co_return std::nullopt;
    UdpPacket next = std::move(state_->incoming.front());
    state_->incoming.pop_front();
    co_return next;
  }
  asio::awaitable<IoResult<void>> send_to(UdpPacket packet) override {
    state_->sent.push_back(std::move(packet));
    co_return IoResult<void>{};
  }
  asio::awaitable<IoResult<void>> close() override {
    state_->ended = true;
    co_return IoResult<void>{};
  }

 private:
  std::shared_ptr<State> state_;
};

// A packet with data only; both addresses stay at their defaults.
UdpPacket datagram(Bytes data) {
  UdpPacket packet;
  packet.data = std::move(data);
  return packet;
}

TEST(ShadowsocksUdp, LeftoverOfALargeDatagramComesWithTheNextReceive) {
  auto state = std::make_shared<ScriptedChannel::State>();
  // 1500 bytes read through a 1000-byte buffer come as 1000 and then 500. The second part is
  // served by the socket from what it kept, without asking the channel again.
  state->incoming.push_back(datagram(Bytes(1500, 0x5a)));
  ProxyDatagramSocket socket(std::make_unique<ScriptedChannel>(state));
  Bytes buf(1000);
  EXPECT_EQ(test_support::run(socket.receive(buf)), std::optional<std::size_t>(1000));
  EXPECT_EQ(test_support::run(socket.receive(buf)), std::optional<std::size_t>(500));
  // Checked before the third receive, which finds nothing left over, goes back to the channel and
  // meets its end.
  EXPECT_EQ(state->receives, 1);
  EXPECT_EQ(test_support::run(socket.receive(buf)), std::nullopt);
}

// Both ends of a UDP flow in one object: the session under test over a scripted channel, and the
// server's side of the codec with the same config but its own context.
struct UdpSession {
  std::shared_ptr<ScriptedChannel::State> state = std::make_shared<ScriptedChannel::State>();
  codec::ServerConfig config;
  codec::ContextPtr server_context = std::make_shared<codec::Context>();
  std::unique_ptr<OutboundShadowsocksDatagram> session;
  const SocketAddr server{kLoopback, 8388};

  UdpSession(const char* cipher, const char* password) {
    // Cipher and password must be ones the codec accepts, as both results are dereferenced without
    // a check.
    config = *codec::make_server_config(*map_cipher(cipher), password);
    session = std::make_unique<OutboundShadowsocksDatagram>(
        ProxyDatagramSocket(std::make_unique<ScriptedChannel>(state)), config, std::make_shared<codec::Context>(),
        server, random_session_id());
  }
  // What the server reads from the n-th datagram sent.
  codec::CodecResult<codec::UdpPacket> sent(std::size_t n) {
    // at() throws when fewer than n + 1 datagrams were sent. Decoding goes through the one server
    // context, so the datagrams are seen as one server would see them.
    return codec::decode_client_packet(config, *server_context, nullptr, state->sent.at(n).data);
  }
  // A server answer to this session (2022: in a server session of its own).
  Bytes answer(std::string_view text, std::uint64_t packet_id = 0) {
    codec::UdpControl control;
    // The answer repeats the client session id that the session picked at random, which ties it to
    // this flow.
    control.client_session_id = session->control().client_session_id;
    // The server session is the same fixed one in each answer, so answers within a test are told
    // apart by their packet id.
    control.server_session_id = 0x5e55;
    control.packet_id = packet_id;
    return *codec::encode_server_packet(config, *server_context, control, SocksAddr(kLoopback, 53), bytes(text));
  }
};

UdpPacket to_dns(std::string_view text) {
  UdpPacket packet = datagram(bytes(text));
  packet.dst_addr = SocksAddr(kLoopback, 53);
  return packet;
}

TEST(ShadowsocksUdp, PacketIdsCountFromZeroInOneClientSession) {
  // Both sessions use the same key, so the client session id is what keeps them apart.
  UdpSession a("2022-blake3-aes-128-gcm", ss_test::kKey16);
  UdpSession b("2022-blake3-aes-128-gcm", ss_test::kKey16);
  EXPECT_TRUE(test_support::run(a.session->flush()));  // nothing waits: done at once
  ASSERT_TRUE(test_support::run(a.session->send_to(to_dns("one"))));
  ASSERT_TRUE(test_support::run(a.session->send_to(to_dns("two"))));
  ASSERT_TRUE(test_support::run(b.session->send_to(to_dns("other"))));
  ASSERT_EQ(a.state->sent.size(), 2u);
  // On the channel the datagrams are addressed to the server on port 8388; the target on port 53
  // shows only after decoding, as checked at the end.
  for (const auto& sent : a.state->sent) EXPECT_EQ(sent.dst_addr, SocksAddr(a.server));
  auto first = a.sent(0), second = a.sent(1), other = b.sent(0);
  ASSERT_TRUE(first && second && other);
  // The control block is tested before it is read, since it is an optional part of a decoded
  // packet.
  ASSERT_TRUE(first->control && second->control && other->control);
  EXPECT_EQ(first->control->packet_id, 0u);
  EXPECT_EQ(second->control->packet_id, 1u);
  EXPECT_EQ(first->control->client_session_id, second->control->client_session_id);
  EXPECT_NE(first->control->client_session_id, other->control->client_session_id);
  EXPECT_EQ(first->payload, bytes("one"));
  EXPECT_EQ(first->address, SocksAddr(kLoopback, 53));
}

TEST(ShadowsocksUdp, ExhaustedPacketIdsKeepThePacketPending) {
  UdpSession s("2022-blake3-aes-256-gcm", ss_test::kKey32);
  log::CaptureSink logs;
  // At the largest 64-bit value the next id would wrap round to 0, which a session has already
  // used. The send is refused and nothing reaches the channel.
  s.session->set_packet_id(std::numeric_limits<std::uint64_t>::max());
  auto refused = test_support::run(s.session->send_to(to_dns("late")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "packet_id overflow");
  EXPECT_TRUE(logs.contains("packet_id overflow, closing socket"));
  EXPECT_TRUE(s.state->sent.empty());
  // Still pending: the next flush sends it.
  s.session->set_packet_id(7);
  ASSERT_TRUE(test_support::run(s.session->flush()));
  ASSERT_EQ(s.state->sent.size(), 1u);
  auto sent = s.sent(0);
  ASSERT_TRUE(sent && sent->control);
  // The id that was set is the one the packet carries, 7 and not 8, just as a fresh session begins
  // with 0.
  EXPECT_EQ(sent->control->packet_id, 7u);
  EXPECT_EQ(sent->payload, bytes("late"));
}

TEST(ShadowsocksUdp, ADatagramThatDoesNotOpenIsSkipped) {
  // One cipher of each family: AEAD, stream and 2022. The last takes a base64 key of 32 bytes
  // where the others take any password.
  for (const auto& [cipher, password] : {std::pair{"aes-256-gcm", "pw"}, std::pair{"rc4-md5", "pw"},
                                         std::pair{"2022-blake3-chacha20-ietf-poly1305", ss_test::kKey32}}) {
    SCOPED_TRACE(cipher);
    UdpSession s(cipher, password);
    // Three bytes are fewer than the salt, IV or nonce at the front of a packet, so this one
    // cannot be opened under any of the three ciphers, rc4-md5 included.
    s.state->incoming.push_back(datagram(Bytes(3, 0)));
    if (!codec::is_stream_cipher(s.config.cipher)) {
      // rc4-md5 carries no tag: only the AEAD ciphers tell a damaged one.
      Bytes damaged = s.answer("first");
      // One flipped bit in the last byte lands in the authentication tag, so the packet has its
      // full length but fails to verify.
      damaged.back() ^= 1;
      s.state->incoming.push_back(datagram(std::move(damaged)));
    }
    // Packet id 1, because the damaged answer above was made with id 0 in the same server session.
    s.state->incoming.push_back(datagram(s.answer("answer", 1)));
    // A single call has to pass over the bad datagrams, two for the AEAD ciphers and one for
    // rc4-md5, and return the good one.
    auto got = test_support::run(s.session->recv_from());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, bytes("answer"));
    // The source is the address found inside the packet, the remote peer's, and not that of the
    // Shadowsocks server; the destination is left at its default.
    EXPECT_EQ(got->src_addr, SocksAddr(kLoopback, 53));
    EXPECT_EQ(got->dst_addr, SocksAddr());
    // The channel's end ends the session.
    EXPECT_EQ(test_support::run(s.session->recv_from()), std::nullopt);
  }
}

class ScriptedResolver final : public dns::ResolverTestBase {
 public:
  explicit ScriptedResolver(dns::ResolveResult answer) : answer_(std::move(answer)) {}
  // The same answer for any name and from either lookup, so the result does not depend on which of
  // them the handler calls.
  asio::awaitable<dns::ResolveResult> resolve(std::string, bool) override { co_return answer_; }
  asio::awaitable<dns::ResolveResult> resolve_v4(std::string, bool) override { co_return answer_; }

 private:
  dns::ResolveResult answer_;
};

// Opens scripted channels.
class ChannelConnector final : public stream::Connector {
 public:
  std::string debug_text() const override { return "ChannelConnector"; }
  asio::awaitable<IoResult<stream::ProxyStreamPtr>> connect_stream(const ResolverPtr&, const std::string&,
                                                                   std::uint16_t,
                                                                   const stream::InterfacePtr&) const override {
    co_return std::unexpected(session::IoError::other("not scripted"));
  }
  asio::awaitable<IoResult<stream::ProxyDatagramPtr>> connect_datagram(const ResolverPtr&,
                                                                       const std::optional<SocketAddr>&,
                                                                       const SocksAddr& destination,
                                                                       const stream::InterfacePtr&) const override {
    // Noted before the channel is handed out, so a test can see the target even when the connect
    // fails later.
    asked = destination;
    co_return std::make_unique<ScriptedChannel>(std::make_shared<ScriptedChannel::State>());
  }
  mutable SocksAddr asked;
};

TEST(ShadowsocksUdp, ServerNameThatDoesNotResolveFailsTheConnect) {
  struct Case {
    dns::ResolveResult answer;
    std::string error;
  };
  // The three outcomes of a lookup: an error whose text is appended, success without an address,
  // which has no text to append, and an address. An empty `error` marks the case that must
  // connect.
  const std::vector<Case> cases{
      {std::unexpected(std::string("dns error: no such name")), "failed to resolve ss.test: dns error: no such name"},
      {std::optional<session::IpAddr>{}, "failed to resolve ss.test"},
      {std::optional<session::IpAddr>{kLoopback}, ""},
  };
  for (const auto& c : cases) {
    auto handler = handler_for("aes-128-gcm", "pw", 8388, "ss.test");
    auto connector = std::make_shared<ChannelConnector>();
    Session session;
    session.network = session::Network::Udp;
    const ResolverPtr resolver = std::make_shared<ScriptedResolver>(c.answer);
    auto channel = test_support::run(handler->connect_datagram_with_connector(session, resolver, connector));
    EXPECT_EQ(connector->asked, *SocksAddr::domain("ss.test", 8388));
    if (c.error.empty()) {
      ASSERT_TRUE(channel) << channel.error().message();
      // The finished channel is chained under the handler's name, as the TCP stream is.
      EXPECT_EQ((*channel)->chain()->names(), std::vector<std::string>{"ss"});
    } else {
      ASSERT_FALSE(channel);
      EXPECT_EQ(channel.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace vexo::engine::proxy::shadowsocks
