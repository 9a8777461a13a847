// The run loop over a real NetStack between an in-memory device and a fake
// dispatcher: what reaches the dispatcher, what the DNS hijack answers, and
// how the loop and the stop drain end.

#include "engine/proxy/tun/run_loop.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/log/log.hpp"
#include "engine/dns/dns_message.hpp"
#include "engine/dns/resolver_test_base.hpp"
#include "engine/netstack/builders.hpp"
#include "engine/netstack/headers.hpp"
#include "engine/proxy/tun/tun_inbound.hpp"
#include "engine/proxy/tun/tun_runner.hpp"
#include "engine/proxy/tun/tun_test_fakes.hpp"
#include "engine/session/outbound_interface.hpp"
#include "engine/testing/async_test.hpp"

namespace vexo::engine::proxy::tun {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using session::IoError;
using session::SocketAddr;
using Bytes = std::vector<std::uint8_t>;

// The throwing make_address is used, so a mistyped address in a test fails loudly instead of
// turning into an unspecified one.
SocketAddr at(std::string_view ip, std::uint16_t port) { return SocketAddr{asio::ip::make_address(ip), port}; }

// ------------------------------------------------------------ packets

template <typename Build>
Packet ip_packet(const SocketAddr& src, const SocketAddr& dst, std::size_t payload, Build build) {
  // The buffer is sized for the larger IP header and the larger transport header plus some room,
  // so every mix of IPv4, IPv6, UDP and TCP fits. The builder returns the part it wrote, and the
  // resize below trims to that length, which relies on the packet starting at the front of the
  // buffer.
  Packet out(netstack::kIpv6Header + netstack::kTcpMinHeader + payload + 64);
  std::optional<netstack::MutableBytes> written;
  // The source alone picks the family. Both addresses must be of the same one, since to_v4 and
  // to_v6 throw on an address of the other.
  if (src.ip.is_v4()) {
    netstack::Ipv4Params ip;
    ip.source = src.ip.to_v4().to_bytes();
    ip.destination = dst.ip.to_v4().to_bytes();
    // `build` is called with Ipv4Params here and with Ipv6Params in the other arm, so callers pass
    // a lambda whose `ip` parameter is `const auto&`.
    written = build(out, ip);
  } else {
    netstack::Ipv6Params ip;
    ip.source = src.ip.to_v6().to_bytes();
    ip.destination = dst.ip.to_v6().to_bytes();
    written = build(out, ip);
  }
  // An exception, because gtest's ASSERT macros only work in functions that return void and this
  // one returns the packet.
  if (!written) throw std::runtime_error("packet does not build");
  out.resize(written->size());
  return out;
}

Packet udp_packet(const SocketAddr& src, const SocketAddr& dst, const Bytes& payload) {
  return ip_packet(src, dst, payload.size(), [&](netstack::MutableBytes out, const auto& ip) {
    return netstack::build_udp(out, ip, netstack::UdpParams{src.port, dst.port}, payload);
  });
}

// Builds a segment without payload, enough for the test to play the client's side of a handshake.
// Sequence and acknowledgment are taken as given, so the caller does the counting: a SYN at 1000
// is followed by an ACK at 1001.
Packet tcp_packet(const SocketAddr& src, const SocketAddr& dst, std::uint32_t seq, std::uint32_t ack,
                  std::uint8_t flags) {
  return ip_packet(src, dst, 0, [&](netstack::MutableBytes out, const auto& ip) {
    netstack::TcpParams tcp;
    tcp.source_port = src.port;
    tcp.destination_port = dst.port;
    tcp.sequence = seq;
    tcp.acknowledgment = ack;
    tcp.flags = flags;
    // The largest value the 16-bit window field holds, so the stack under test is not held back by
    // its peer.
    tcp.window = 65535;
    return netstack::build_tcp(out, ip, tcp, {});
  });
}

// Four bytes are taken as IPv4 and any other length as IPv6, so `ip` must be 4 or 16 bytes long,
// as the address fields of a parsed IP header are.
SocketAddr addr_of(netstack::ConstBytes ip, std::uint16_t port) {
  if (ip.size() == 4) {
    asio::ip::address_v4::bytes_type b;
    std::copy(ip.begin(), ip.end(), b.begin());
    return SocketAddr{asio::ip::address_v4(b), port};
  }
  asio::ip::address_v6::bytes_type b;
  std::copy(ip.begin(), ip.end(), b.begin());
  return SocketAddr{asio::ip::address_v6(b), port};
}

// The part of a packet the tests compare. For UDP, `flags` and `seq` stay 0; the payload is a
// copy, so a segment can be kept after its packet is gone.
struct Segment {
  bool udp = false;
  SocketAddr src;
  SocketAddr dst;
  std::uint8_t flags = 0;
  std::uint32_t seq = 0;
  Bytes payload;
};

// Gives none for what is neither UDP nor TCP and for what does not parse. device_output leaves
// such packets out, so its result can be shorter than the number of packets the stack wrote.
std::optional<Segment> parse(const Packet& packet) {
  auto ip = netstack::parse_ip(packet);
  if (!ip) return std::nullopt;
  if (ip->protocol == netstack::kProtocolUdp) {
    auto udp = netstack::parse_udp(ip->payload);
    if (!udp) return std::nullopt;
    return Segment{
        true, addr_of(ip->source, udp->source_port),          addr_of(ip->destination, udp->destination_port), 0,
        0,    Bytes(udp->payload.begin(), udp->payload.end())};
  }
  if (ip->protocol == netstack::kProtocolTcp) {
    auto tcp = netstack::parse_tcp(ip->payload);
    if (!tcp) return std::nullopt;
    return Segment{false,
                   addr_of(ip->source, tcp->source_port),
                   addr_of(ip->destination, tcp->destination_port),
                   tcp->flags,
                   tcp->sequence,
                   Bytes(tcp->payload.begin(), tcp->payload.end())};
  }
  return std::nullopt;
}

// `udp_size`: the EDNS payload size the asker offers, none without EDNS.
Bytes dns_question(std::uint16_t id, const std::string& name, std::uint16_t type = dns::rtype::A,
                   std::optional<std::uint16_t> udp_size = std::nullopt) {
  dns::DnsMessage q;
  q.header.id = id;
  q.header.rd = true;
  // The parsed name is dereferenced unchecked, so callers must pass a valid domain name.
  q.questions.push_back(dns::DnsQuestion{*dns::DnsName::parse(name), type, dns::rclass::IN});
  if (udp_size) q.additionals.push_back(dns::DnsRecord::make_opt(dns::DnsEdns{.udp_size = *udp_size}));
  return *dns::encode_dns_message(q);
}

// ------------------------------------------------------------ fakes

// The test's side of the TUN adapter: what it queues the loop reads, what
// the loop writes it collects.
class FakeDevice {
 public:
  using Item = std::variant<Packet, IoError>;
  // Both queues hold far more than a test here has in flight; the largest batch is the 257
  // questions of the hijack limit test. The reader and writer members keep a reference to this
  // object, so it must stay where it was built while the loop uses them.
  explicit FakeDevice(const asio::any_io_executor& ex) : inbound(ex, 8192), outbound(ex, 8192) {}

  class Reader final : public PacketReader {
   public:
    explicit Reader(FakeDevice& device) : device_(device) {}
    // Maps the three things a pop can give onto the PacketReader contract: nothing means the
    // device has ended, a queued IoError becomes a failed read, and a packet is handed on. The
    // first two both end the loop's device branch, but only the error is logged there.
    asio::awaitable<session::IoResult<std::optional<Packet>>> read() override {
      auto popping = device_.inbound.pop();
      auto item = co_await std::move(popping);
      if (!item) co_return std::optional<Packet>{};
      if (auto* error = std::get_if<IoError>(&*item)) co_return std::unexpected(*error);
      co_return std::optional<Packet>(std::get<Packet>(std::move(*item)));
    }

   private:
    FakeDevice& device_;
  };
  class Writer final : public PacketWriter {
   public:
    explicit Writer(FakeDevice& device) : device_(device) {}
    asio::awaitable<session::IoResult<void>> write(Packet packet) override {
      // A full queue fails the write at once instead of waiting. The stack-to-device branch would
      // then end the loop with "tun stopped unexpectedly 0", so an overflow shows up as a failed
      // test and not as a hang.
      if (!device_.outbound.try_push(packet)) co_return std::unexpected(IoError::other("device full"));
      co_return session::IoResult<void>{};
    }

   private:
    FakeDevice& device_;
  };

  // Returns void because ASSERT_TRUE needs it. A failure here is recorded but leaves only this
  // function, so the calling test goes on.
  void send(Packet packet) {
    Item item(std::move(packet));
    ASSERT_TRUE(inbound.try_push(item));
  }

  stream::AsyncQueue<Item> inbound;
  stream::AsyncQueue<Packet> outbound;
  Reader reader{*this};
  Writer writer{*this};
};

// Records what the loop dispatches; keeps the TCP streams open.
struct DispatchLog {
  // The log is shared by the test, the dispatcher, its reader task and the flow's close callback.
  // It has no lock because they all run on the thread that drives the io_context.
  std::vector<session::Session> tcp;
  std::vector<stream::ProxyStreamPtr> streams;
  std::optional<session::Session> udp_session;
  // Held as a shared pointer so that the reader task and a test can use the channel at the same
  // time, and so that a test can still send on it after the loop has ended.
  std::shared_ptr<stream::ProxyDatagram> datagram;
  std::vector<stream::UdpPacket> udp;
  // Counts calls of the close callback given out by dispatch_datagram. Tests expect exactly 1
  // after the loop has ended, which shows that the UDP branch cleaned up even when it was
  // cancelled.
  int flows_closed = 0;
  // A dispatcher that has stalled: its relays never end, it reads no UDP.
  bool stuck = false;
  // Cancelling it lets the stalled dispatch_stream calls return.
  stream::StopSignal unstick;
};

class FakeDispatcher final : public proxy::inbound::InboundDispatcher {
 public:
  explicit FakeDispatcher(std::shared_ptr<DispatchLog> log) : log_(std::move(log)) {}

  // The session is recorded before any stall, so a test can wait for `tcp` to fill in both modes.
  // Normally the stream moves into the log, which keeps the connection open after this returns;
  // when stuck, it stays in this coroutine until `unstick` is cancelled.
  asio::awaitable<void> dispatch_stream(session::Session session, stream::ProxyStreamPtr stream) const override {
    log_->tcp.push_back(std::move(session));
    if (log_->stuck) {
      auto waiting = log_->unstick.wait();
      co_await std::move(waiting);
      co_return;
    }
    log_->streams.push_back(std::move(stream));
  }
  // Setting `datagram` is also the signal that the loop's UDP side is up, which start() waits for.
  // When stuck, no reader is spawned, so packets pile up in the loop's queue towards the
  // dispatcher.
  asio::awaitable<proxy::inbound::FlowCloseHandle> dispatch_datagram(session::Session session,
                                                                     stream::ProxyDatagramPtr channel) const override {
    log_->udp_session = std::move(session);
    log_->datagram = std::move(channel);
    const auto executor = co_await asio::this_coro::executor;
    if (!log_->stuck) asio::co_spawn(executor, read_all(log_, log_->datagram), asio::detached);
    co_return proxy::inbound::FlowCloseHandle([log = log_] { ++log->flows_closed; });
  }

 private:
  // Static, with the log and the channel passed by value: the task is detached and may outlive the
  // dispatcher, so it must not depend on `this`. It ends when receiving fails, which is how it
  // notices that the loop has closed its queue.
  static asio::awaitable<void> read_all(std::shared_ptr<DispatchLog> log, std::shared_ptr<stream::ProxyDatagram> in) {
    for (;;) {
      auto receiving = in->recv_from();
      auto packet = co_await std::move(receiving);
      if (!packet) co_return;
      log->udp.push_back(std::move(*packet));
    }
  }
  std::shared_ptr<DispatchLog> log_;
};

// Answers every A question with 192.0.2.1 under id 0 (the hijack must put
// the question's id back); `hold` keeps every answer until `release`.
class ScriptedResolver final : public dns::ResolverTestBase {
 public:
  bool hold = false;
  stream::StopSignal release;
  int asked = 0;
  std::map<std::string, dns::IpAddr> hosts;

  // Looks the name up exactly as it is given, without folding case. A hit must keep the question
  // away from exchange(), which the tests check through `asked`.
  std::optional<dns::IpAddr> lookup_hosts(const std::string& host) const override {
    const auto it = hosts.find(host);
    if (it == hosts.end()) return std::nullopt;
    return it->second;
  }

  // Both address lookups succeed without an address, so an answer seen in a test can only come
  // from the hosts table or from exchange().
  asio::awaitable<dns::ResolveResult> resolve(std::string, bool) override { co_return std::optional<dns::IpAddr>{}; }
  asio::awaitable<dns::ResolveResult> resolve_v4(std::string, bool) override { co_return std::optional<dns::IpAddr>{}; }
  asio::awaitable<dns::ExchangeResult> exchange(dns::DnsWire wire) override {
    // Counted before the hold, so questions that are still waiting for `release` are included. The
    // limit test reads 256 here while none has been answered.
    ++asked;
    if (hold) {
      auto waiting = release.wait();
      co_await std::move(waiting);
    }
    auto question = dns::decode_dns_message(wire);
    if (!question || question->questions.empty()) co_return std::unexpected(std::string("bad query"));
    dns::DnsMessage answer;
    answer.header.qr = true;
    answer.header.rd = true;
    answer.header.ra = true;
    answer.questions = question->questions;
    // "big.test" has more addresses than 512 bytes hold.
    const bool big = question->questions[0].name.to_string().starts_with("big.test");
    // An A record takes at least 16 bytes even with its name compressed, so 60 of them need 960 or
    // more and exceed both 512 and 600. With "big.test" written out in full they take 24 bytes
    // each, 1440 in all, which still fits the 4096 case.
    for (int i = 0; i < (big ? 60 : 1); ++i) {
      answer.answers.push_back(dns::DnsRecord::make_a(
          question->questions[0].name, 300, asio::ip::make_address_v4(0xC0000201u + static_cast<unsigned>(i))));
    }
    auto bytes = dns::encode_dns_message(answer);
    if (!bytes) co_return std::unexpected(std::string("encode"));
    co_return std::move(*bytes);
  }
};

// ------------------------------------------------------------ harness

const SocketAddr kApp = at("10.0.0.2", 40000);

// Runs the loop on an io_context that only moves while drive() or test_support::run() is turning
// it, all on the test's own thread. Between those calls nothing changes, so tests can read the log
// and the queues directly.
class RunLoopTest : public ::testing::Test {
 protected:
  // The order matters. The loop holds plain pointers to the stack and the listener, so it has to
  // end before parts_ is dropped. Streams and the datagram are let go first, then the listener and
  // the stack, and the last short run lets detached tasks finish while the other members still
  // exist.
  ~RunLoopTest() override {
    // Tests that never call start() have no result to wait for; without this check each would sit
    // here for the full ten seconds. If the loop has already ended, drive() returns at once.
    if (started_) {
      inputs_stop_.cancel();
      drive([this] { return result_.has_value(); });
    }
    log_->streams.clear();
    log_->datagram.reset();
    if (parts_.listener) parts_.listener->reset();
    parts_ = {};
    // An io_context that has run out of work stays stopped, and run_for would return without
    // running anything.
    io_.restart();
    io_.run_for(50ms);
  }

  void start(bool dns_hijack, std::shared_ptr<const session::OutboundInterface> iface = nullptr) {
    parts_ = ipstack::NetStack::create(io_.get_executor());
    RunLoopInputs inputs;
    // Stack and listener are lent as plain pointers while parts_ keeps owning them. The UDP socket
    // moves into the inputs, so parts_.udp is empty after this.
    inputs.stack = parts_.stack.get();
    inputs.listener = parts_.listener.get();
    inputs.udp = std::move(parts_.udp);
    inputs.device_reader = &device_.reader;
    inputs.device_writer = &device_.writer;
    inputs.dispatcher = std::make_shared<FakeDispatcher>(log_);
    inputs.resolver = resolver_;
    inputs.dns_hijack = dns_hijack;
    // An arbitrary mark; the TCP and UDP tests look for the same 7 in the session to see that it
    // was carried through.
    inputs.so_mark = 7;
    inputs.outbound_interface = [iface] { return iface; };
    // The copy in the inputs and inputs_stop_ act as one signal: cancelling the member later stops
    // the loop.
    inputs.stop = inputs_stop_;
    started_ = true;
    // An exception leaving the loop is turned into the error "threw", so result_ is set however
    // the loop ends and a test waiting for it does not run into the limit.
    asio::co_spawn(io_, tun_run_loop(std::move(inputs)), [this](std::exception_ptr e, RunLoopResult r) {
      if (e) r = RunLoopResult{false, "threw"};
      result_ = std::move(r);
    });
    ASSERT_TRUE(drive([this] { return log_->datagram != nullptr; })) << "the UDP session was not dispatched";
  }

  // Runs the loop until `done` holds (checked every few milliseconds), at
  // most `limit`.
  bool drive(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    io_.restart();
    const auto end = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the clock, so a limit of 0ms still succeeds when `done`
    // already holds. The drain test relies on this to look at the queue without waiting.
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      io_.run_for(2ms);
    }
    return true;
  }

  // The packets the stack wrote to the device so far, after running until
  // `count` of them are there (or the limit).
  std::vector<Segment> device_output(std::size_t count, std::chrono::milliseconds limit = 10s) {
    // `count` is a total since the start of the test, since collected_ is never emptied: after 256
    // answers, waiting for one more means asking for 257. Running into the limit is not reported
    // here, so callers check the size themselves.
    drive([&] { return collected_.size() + device_.outbound.size() >= count; }, limit);
    // The size is checked first because a pop on an empty queue would wait for a packet that may
    // never come.
    while (device_.outbound.size() > 0) {
      auto packet = test_support::run(io_, device_.outbound.pop());
      if (!packet) break;
      if (auto segment = parse(*packet)) collected_.push_back(std::move(*segment));
    }
    return collected_;
  }

  // Declared first and so destroyed last, after the device queues and the other members that were
  // built on its executor.
  asio::io_context io_;
  FakeDevice device_{io_.get_executor()};
  std::shared_ptr<DispatchLog> log_ = std::make_shared<DispatchLog>();
  std::shared_ptr<ScriptedResolver> resolver_ = std::make_shared<ScriptedResolver>();
  ipstack::NetStack::Parts parts_;
  stream::StopSignal inputs_stop_;
  std::optional<RunLoopResult> result_;
  std::vector<Segment> collected_;
  bool started_ = false;
};

// ------------------------------------------------------------ UDP and DNS

TEST_F(RunLoopTest, HijackedQuestionsAreAnsweredFromTheAskedAddressWithTheirId) {
  start(/*dns_hijack=*/true);
  const std::vector<std::pair<SocketAddr, SocketAddr>> cases{
      {kApp, at("203.0.113.53", 53)},
      {at("10.0.0.2", 40001), at("192.168.1.1", 53)},
      {at("fd00::2", 40002), at("2001:db8::53", 53)},
  };
  std::uint16_t id = 0x1200;
  // Ids run 0x1200, 0x1201, 0x1202 in the order of the cases; the checks below restart the count
  // to get the same pairs.
  for (const auto& [asker, asked] : cases) device_.send(udp_packet(asker, asked, dns_question(id++, "example.test")));

  auto out = device_output(cases.size());
  ASSERT_EQ(out.size(), cases.size());
  id = 0x1200;
  for (const auto& [asker, asked] : cases) {
    const std::uint16_t want = id++;
    // Answers may come back in any order, so each one is found by the asker's address and port,
    // which differ in every case.
    auto it = std::find_if(out.begin(), out.end(), [&](const Segment& s) { return s.dst == asker; });
    ASSERT_NE(it, out.end()) << session::to_string(asker);
    EXPECT_TRUE(it->udp);
    EXPECT_EQ(it->src, asked);
    auto answer = dns::decode_dns_message(it->payload);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->header.id, want);
    ASSERT_EQ(answer->answers.size(), 1u);
    EXPECT_EQ(answer->answers[0].a(), asio::ip::make_address_v4("192.0.2.1"));
  }
  EXPECT_EQ(resolver_->asked, 3);
  EXPECT_TRUE(log_->udp.empty()) << "a hijacked question reached the dispatcher";
}

// As the engine's DNS listener answers: from the hosts table, and over UDP
// no larger than the asker takes (cut to the question with TC set).
TEST_F(RunLoopTest, HijackAnswersFromTheHostsTableAndCutsWhatUdpCannotCarry) {
  resolver_->hosts.emplace("nas.lan", asio::ip::make_address("10.0.0.9"));
  resolver_->hosts.emplace("v6.lan", asio::ip::make_address("fd00::9"));
  start(/*dns_hijack=*/true);
  struct Case {
    const char* what;
    Bytes question;
    std::vector<std::string> addresses;  // in the answer
    bool tc;
    std::size_t limit;  // what the asker takes
  };
  // The limit is 512 where the question has no EDNS record, and the offered size where it has one.
  // An empty address list with `tc` false stands for the full set of 60 records, which is checked
  // by count only.
  const std::vector<Case> cases{
      {"A from the hosts table", dns_question(0x2101, "nas.lan"), {"10.0.0.9"}, false, 512},
      {"AAAA from the hosts table", dns_question(0x2102, "v6.lan", dns::rtype::AAAA), {"fd00::9"}, false, 512},
      {"too large for 512 bytes", dns_question(0x2103, "big.test"), {}, true, 512},
      {"too large for the EDNS size offered", dns_question(0x2104, "big.test", dns::rtype::A, 600), {}, true, 600},
      {"within the EDNS size offered", dns_question(0x2105, "big.test", dns::rtype::A, 4096), {}, false, 4096},
  };
  const SocketAddr asked = at("203.0.113.53", 53);
  std::uint16_t port = 41000;
  // Ports 41000 to 41004 tell the cases apart; the second loop counts through them again to find
  // each answer.
  for (const Case& c : cases) device_.send(udp_packet(at("10.0.0.2", port++), asked, c.question));
  auto out = device_output(cases.size());
  ASSERT_EQ(out.size(), cases.size());
  port = 41000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const SocketAddr asker = at("10.0.0.2", port++);
    auto it = std::find_if(out.begin(), out.end(), [&](const Segment& s) { return s.dst == asker; });
    ASSERT_NE(it, out.end());
    auto answer = dns::decode_dns_message(it->payload);
    ASSERT_TRUE(answer);
    const auto question = dns::decode_dns_message(c.question);
    EXPECT_EQ(answer->header.id, question->header.id);
    EXPECT_EQ(answer->header.tc, c.tc);
    EXPECT_LE(it->payload.size(), c.limit);
    ASSERT_EQ(answer->questions.size(), 1u);
    EXPECT_EQ(answer->questions[0].name.to_string(), question->questions[0].name.to_string());
    if (c.tc) {
      EXPECT_TRUE(answer->answers.empty());
    } else if (c.addresses.empty()) {
      EXPECT_EQ(answer->answers.size(), 60u);
    } else {
      std::vector<std::string> got;
      for (const auto& record : answer->answers) {
        if (auto a = record.a()) got.push_back(a->to_string());
        if (auto aaaa = record.aaaa()) got.push_back(aaaa->to_string());
      }
      EXPECT_EQ(got, c.addresses);
    }
  }
  // Only the three "big.test" questions may get as far as exchange(); the two names from the hosts
  // table must not.
  EXPECT_EQ(resolver_->asked, 3) << "a hosts name went to the resolver";
}

TEST_F(RunLoopTest, WithoutHijackUdpGoesToTheDispatcherAndItsAnswersComeBack) {
  start(/*dns_hijack=*/false, std::make_shared<session::OutboundInterface>(session::OutboundInterface{"eth-test"}));
  const Bytes question = dns_question(7, "example.test");
  device_.send(udp_packet(kApp, at("203.0.113.53", 53), question));
  ASSERT_TRUE(drive([&] { return !log_->udp.empty(); }));

  const stream::UdpPacket& got = log_->udp.front();
  EXPECT_EQ(got.src_addr, session::SocksAddr(kApp));
  EXPECT_EQ(got.dst_addr, session::SocksAddr(at("203.0.113.53", 53)));
  EXPECT_EQ(got.data, question);
  EXPECT_EQ(resolver_->asked, 0);
  ASSERT_TRUE(log_->udp_session);
  EXPECT_EQ(log_->udp_session->network, session::Network::Udp);
  EXPECT_EQ(log_->udp_session->inbound_type, session::Type::Tun);
  EXPECT_EQ(log_->udp_session->so_mark, 7u);
  ASSERT_TRUE(log_->udp_session->iface);
  EXPECT_EQ(log_->udp_session->iface->name, "eth-test");

  // A name cannot go into an IP header: that answer is dropped, the next
  // one still comes through (an IPv4-mapped source as plain IPv4).
  auto named = stream::UdpPacket{test_support::text("lost"), *session::SocksAddr::domain("dns.example", 53),
                                 session::SocksAddr(kApp), std::nullopt};
  auto pong = stream::UdpPacket{test_support::text("pong"), session::SocksAddr(at("::ffff:203.0.113.53", 53)),
                                session::SocksAddr(kApp), std::nullopt};
  auto datagram = log_->datagram;
  // Both sends succeed, because send_to only queues the packet towards the stack. The unusable
  // source is noticed later, by the task that empties the queue, so the drop shows only in what
  // the device receives.
  EXPECT_TRUE(test_support::run(io_, datagram->send_to(named)));
  EXPECT_TRUE(test_support::run(io_, datagram->send_to(pong)));
  auto out = device_output(1);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].src, at("203.0.113.53", 53));
  EXPECT_EQ(out[0].dst, kApp);
  EXPECT_EQ(out[0].payload, test_support::text("pong"));
}

TEST_F(RunLoopTest, MulticastIsDroppedSilently) {
  // Everything is let through to the capture, so the check below would also catch a message at the
  // lowest level.
  log::set_max_level(log::Level::Trace);
  log::CaptureSink logs;
  start(/*dns_hijack=*/true);
  device_.send(udp_packet(kApp, at("239.255.255.250", 1900), test_support::text("M-SEARCH")));
  device_.send(udp_packet(at("fe80::2", 5353), at("ff02::fb", 5353), test_support::text("mdns")));
  // Multicast to port 53 with the hijack on: the resolver count of 0 below shows that the
  // destination address is looked at before the port.
  device_.send(udp_packet(kApp, at("224.0.0.251", 53), dns_question(1, "printer.local")));
  // Sent last as a marker. Once it has reached the dispatcher, the three multicast packets before
  // it have been dealt with, and the single entry in the log means they were dropped.
  device_.send(udp_packet(kApp, at("198.51.100.9", 9000), test_support::text("unicast")));
  ASSERT_TRUE(drive([&] { return !log_->udp.empty(); }));
  log::set_max_level(log::Level::Info);

  ASSERT_EQ(log_->udp.size(), 1u);
  EXPECT_EQ(log_->udp[0].data, test_support::text("unicast"));
  EXPECT_EQ(resolver_->asked, 0);
  // The stack's own packet dumps show every packet; the inbound says nothing.
  for (const auto& event : logs.events()) {
    if (event.target != "vexo_wg_core::tun") continue;
    for (const char* group : {"239.255.255.250", "ff02::fb", "224.0.0.251"}) {
      EXPECT_EQ(event.message.find(group), std::string::npos) << event.message;
    }
  }
}

TEST_F(RunLoopTest, TheQuestionBeyondTheLimitIsDroppedUntilAnAnswerEnds) {
  log::set_max_level(log::Level::Debug);
  log::CaptureSink logs;
  resolver_->hold = true;
  start(/*dns_hijack=*/true);
  // The `<=` sends one question more than the limit: 257 of them, from ports 41000 to 41256. With
  // every answer on hold no permit comes back, so the last one finds none left.
  for (std::uint16_t i = 0; i <= kDnsHijackLimit; ++i) {
    device_.send(udp_packet(at("10.0.0.2", static_cast<std::uint16_t>(41000 + i)), at("203.0.113.53", 53),
                            dns_question(i, "example.test")));
  }
  ASSERT_TRUE(drive([&] { return logs.contains("dropping a dns question: 256 are being answered"); }));
  log::set_max_level(log::Level::Info);
  EXPECT_EQ(resolver_->asked, 256);

  // The signal stays cancelled, so the later question passes the hold at once although `hold` is
  // still set.
  resolver_->release.cancel();
  auto out = device_output(kDnsHijackLimit);
  ASSERT_EQ(out.size(), kDnsHijackLimit);
  const SocketAddr dropped = at("10.0.0.2", static_cast<std::uint16_t>(41000 + kDnsHijackLimit));
  EXPECT_TRUE(std::none_of(out.begin(), out.end(), [&](const Segment& s) { return s.dst == dropped; }));

  // Permits are back: the same question is answered now.
  device_.send(udp_packet(dropped, at("203.0.113.53", 53), dns_question(999, "example.test")));
  out = device_output(kDnsHijackLimit + 1);
  ASSERT_EQ(out.size(), kDnsHijackLimit + 1);
  EXPECT_EQ(out.back().dst, dropped);
}

// ------------------------------------------------------------ TCP

// With and without a known outbound interface.
class RunLoopTcpTest : public RunLoopTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RunLoopTcpTest, TcpToPort53IsATunSessionNotHijacked) {
  std::shared_ptr<const session::OutboundInterface> iface;
  if (GetParam()) iface = std::make_shared<session::OutboundInterface>(session::OutboundInterface{"eth-test"});
  log::set_max_level(log::Level::Debug);
  log::CaptureSink logs;
  start(/*dns_hijack=*/true, iface);
  const SocketAddr server = at("203.0.113.53", 53);
  // The SYN uses up one sequence number, so the ACK below carries 1001 and acknowledges the
  // stack's own number plus one. The connection is handed to the dispatcher only after that ACK.
  device_.send(tcp_packet(kApp, server, 1000, 0, netstack::tcp_flag::syn));
  auto out = device_output(1);
  ASSERT_FALSE(out.empty());
  ASSERT_FALSE(out[0].udp);
  ASSERT_EQ(out[0].flags & (netstack::tcp_flag::syn | netstack::tcp_flag::ack),
            netstack::tcp_flag::syn | netstack::tcp_flag::ack);
  EXPECT_EQ(out[0].src, server);
  device_.send(tcp_packet(kApp, server, 1001, out[0].seq + 1, netstack::tcp_flag::ack));
  ASSERT_TRUE(drive([&] { return !log_->tcp.empty(); }));
  log::set_max_level(log::Level::Info);

  const session::Session& s = log_->tcp.front();
  EXPECT_EQ(s.network, session::Network::Tcp);
  EXPECT_EQ(s.inbound_type, session::Type::Tun);
  EXPECT_EQ(s.source, kApp);
  EXPECT_EQ(s.destination, session::SocksAddr(server));
  EXPECT_EQ(s.so_mark, 7u);
  // Without an interface both sides are null, so one comparison covers both parameters.
  EXPECT_EQ(s.iface, iface);
  EXPECT_TRUE(logs.contains("new tun TCP connection: 10.0.0.2:40000 -> 203.0.113.53:53"));
  EXPECT_EQ(logs.contains("selecting outbound interface: eth-test for tun TCP connection"), iface != nullptr);
  EXPECT_EQ(resolver_->asked, 0);
}

INSTANTIATE_TEST_SUITE_P(OutboundInterface, RunLoopTcpTest, ::testing::Bool());

// ------------------------------------------------------------ ending

TEST_F(RunLoopTest, ADeviceErrorEndsTheLoopAndTheUdpSession) {
  log::CaptureSink logs;
  start(/*dns_hijack=*/false);
  FakeDevice::Item failure(IoError::other("device gone"));
  // The queued error comes out of the fake reader as a failed read, which ends branch 1, the
  // device-to-stack direction.
  ASSERT_TRUE(device_.inbound.try_push(failure));
  ASSERT_TRUE(drive([this] { return result_.has_value(); }));
  EXPECT_FALSE(result_->stopped);
  EXPECT_EQ(result_->error, "tun stopped unexpectedly 1");
  EXPECT_TRUE(logs.contains("tun stream error: device gone"));
  // No further running is needed before this check: the loop waits for its cancelled branches
  // before it returns, so the UDP branch has already closed the flow when the result is there.
  EXPECT_EQ(log_->flows_closed, 1);

  auto late = stream::UdpPacket{test_support::text("late"), session::SocksAddr(at("203.0.113.53", 53)),
                                session::SocksAddr(kApp), std::nullopt};
  // The log still holds the channel, so the send reaches a live object whose queue is closed and
  // must fail with an error.
  auto datagram = log_->datagram;
  auto sent = test_support::run(io_, datagram->send_to(late));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "the TUN's UDP is closed");
}

TEST_F(RunLoopTest, TheStopEndsTheLoopWhilePacketsKeepArriving) {
  start(/*dns_hijack=*/false);
  // Shared with the feeder, which may still be in its pause when the test body returns. It reads
  // false at its next turn, in the fixture's last run.
  auto feeding = std::make_shared<bool>(true);
  asio::co_spawn(
      io_,
      [this, feeding]() -> asio::awaitable<void> {
        asio::steady_timer pause(co_await asio::this_coro::executor);
        while (*feeding) {
          FakeDevice::Item tick(udp_packet(kApp, at("198.51.100.9", 9000), test_support::text("tick")));
          if (!device_.inbound.try_push(tick)) break;
          pause.expires_after(1ms);
          co_await pause.async_wait(asio::use_awaitable);
        }
      },
      asio::detached);
  // Waiting for five packets makes sure that traffic is really flowing when the stop comes; the
  // feeder is not paused for it.
  ASSERT_TRUE(drive([&] { return log_->udp.size() >= 5; }));
  inputs_stop_.cancel();
  ASSERT_TRUE(drive([this] { return result_.has_value(); }));
  *feeding = false;
  EXPECT_TRUE(result_->stopped);
  EXPECT_EQ(result_->error, "");
  EXPECT_EQ(log_->flows_closed, 1);
}

// Gives the drain, which returns nothing, a value the tests can put into EXPECT_TRUE.
asio::awaitable<bool> drained(ipstack::NetStack& stack, PacketWriter& device, std::chrono::milliseconds per_read) {
  auto draining = drain_stack_on_stop(stack, device, per_read);
  co_await std::move(draining);
  co_return true;
}

TEST_F(RunLoopTest, TheDrainForwardsWhatIsLeftThenEndsAfterOneEmptyWait) {
  // A stack of its own with no run loop on it, so the drain is the only one taking packets from
  // it.
  auto parts = ipstack::NetStack::create(io_.get_executor());
  ASSERT_TRUE(
      ipstack::netstack_udp_send(parts.udp->outbound(), at("203.0.113.53", 53), kApp, test_support::text("left over")));
  EXPECT_TRUE(test_support::run(io_, drained(*parts.stack, device_.writer, 50ms)));
  auto out = device_output(1, 0ms);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].payload, test_support::text("left over"));

  // Nothing more: one wait of the limit, then it ends.
  EXPECT_TRUE(test_support::run(io_, drained(*parts.stack, device_.writer, 50ms)));
  // Still 1 because the count includes the packet of the first drain; a second one would mean that
  // the drain had written something again.
  EXPECT_EQ(device_output(1, 0ms).size(), 1u);
  parts.listener->reset();
}

TEST(TunDatagramTest, SendsFailOnceTheStackSideIsGone) {
  asio::io_context io;
  auto to_dispatcher = std::make_shared<TunUdpQueue>(io.get_executor(), kTunUdpQueueCapacity);
  auto to_stack = std::make_shared<TunUdpQueue>(io.get_executor(), kTunUdpQueueCapacity);
  TunDatagram datagram(to_dispatcher, to_stack);
  auto packet = stream::UdpPacket{test_support::text("x"), session::SocksAddr(at("203.0.113.53", 53)),
                                  session::SocksAddr(kApp), std::nullopt};
  // Nothing empties the queue here, so success means queued and not delivered.
  EXPECT_TRUE(test_support::run(io, datagram.send_to(packet)));
  EXPECT_EQ(to_stack->size(), 1u);
  to_stack->close();
  auto sent = test_support::run(io, datagram.send_to(packet));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "the TUN's UDP is closed");
}


// ------------------------------------------------------------ the runner over the loop

// The runner lets go of the adapter as soon as it is stopped, whatever its
// connections do: a stalled dispatcher holds a TCP relay and reads no UDP
// (the intake waits on a full queue), and yet the join comes back well
// within its limit with the adapter's descriptor closed, so that the next
// runner can open the adapter.
TEST_F(RunLoopTest, AStoppedRunnerClosesTheAdapterWhileItsDispatcherStalls) {
  test_fakes::TunFakes fakes;
  fakes.interfaces->adapters = {test_fakes::tun_adapter("vexo0", false)};
  fakes.devices->add_existing("vexo0", 7);
  TunRunnerSettings settings;
  settings.enable = true;
  settings.device_id = "vexo0";
  settings.gateway = *session::parse_ip_network("198.18.0.1/16");
  // Set before the runner starts, because dispatch_datagram looks at it only once, when it decides
  // whether to spawn a reader.
  log_->stuck = true;
  TunRunnerHandle handle(io_.get_executor(), settings, std::make_shared<FakeDispatcher>(log_), resolver_, {},
                         std::nullopt);
  log::set_max_level(log::Level::Debug);
  log::CaptureSink logs;
  handle.start_tun_runner();
  ASSERT_TRUE(drive([this] { return log_->datagram != nullptr; }));
  const int peer = fakes.devices->peer_fd("vexo0");
  ASSERT_GE(peer, 0);
  auto send = [peer](const Packet& packet) {
    ASSERT_EQ(::send(peer, packet.data(), packet.size(), 0), ssize_t(packet.size()));
  };
  // What the runner wrote to the adapter; none when nothing is there, an
  // empty packet at the end of the adapter.
  auto receive = [peer]() -> std::optional<Packet> {
    Packet buffer(65536);
    // Must not block: the runner lives on this same thread and could not write anything while recv
    // was waiting.
    const ssize_t n = ::recv(peer, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
  };

  const SocketAddr server = at("198.51.100.9", 443);
  send(tcp_packet(kApp, server, 1000, 0, netstack::tcp_flag::syn));
  std::optional<Segment> syn_ack;
  // The adapter is polled between turns of the io_context, and the first packet that parses is
  // taken as the SYN-ACK.
  ASSERT_TRUE(drive([&] {
    if (auto packet = receive()) syn_ack = parse(*packet);
    return syn_ack.has_value();
  }));
  send(tcp_packet(kApp, server, 1001, syn_ack->seq + 1, netstack::tcp_flag::ack));
  ASSERT_TRUE(drive([this] { return !log_->tcp.empty(); }));
  // Twice the queue's capacity, so the intake is certain to meet a full queue that nobody reads.
  for (std::uint16_t i = 0; i < 2 * kTunUdpQueueCapacity; ++i) {
    send(udp_packet(at("10.0.0.2", static_cast<std::uint16_t>(42000 + i)), at("198.51.100.9", 9000),
                    test_support::text("unread")));
  }
  // The condition never holds, so this simply runs the loop for 50ms, time for the packets to be
  // taken in and the intake to get stuck.
  drive([] { return false; }, 50ms);

  bool joined = false;
  auto started = std::chrono::steady_clock::now();
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        handle.shutdown_tun_runner();
        co_await handle.join_tun_runner();
        joined = true;
      },
      asio::detached);
  // The wait is longer than the one second demanded below, so a slow join is reported with its
  // time instead of only as a missed condition.
  ASSERT_TRUE(drive([&] { return joined; }, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_FALSE(logs.contains("tun runner did not end within 1s"));
  EXPECT_TRUE(logs.contains("tun stop signal received"));
  // Whatever the drain wrote, then the end of the adapter.
  bool closed = false;
  ASSERT_TRUE(drive(
      [&] {
        // Takes everything that is there in one turn, so packets written by the drain do not delay
        // seeing the end. An empty packet is the end of the adapter; none means to try again on
        // the next turn.
        while (!closed) {
          auto packet = receive();
          if (!packet) break;
          closed = packet->empty();
        }
        return closed;
      },
      2s))
      << "the adapter is still held open";
  log::set_max_level(log::Level::Info);
  // Only now is the stalled relay let go, so every check above was made while it still held its
  // stream. It finishes during the fixture's last run.
  log_->unstick.cancel();
}

}  // namespace
}  // namespace vexo::engine::proxy::tun
