// The stack against the kernel's own TCP/IP: its two packet queues are
// bridged to a TUN device in a network namespace the test makes (kernel
// side 10.77.0.1/24, the stack 10.77.0.2), and plain kernel sockets, or
// dnsmasq, serve there.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstring>
#include <future>
#include <thread>

#include "base/log/log.hpp"
#include "engine/dns/dns_message.hpp"
#include "engine/netstack/tun_peer_test_support.hpp"
#include "engine/proxy/l3stack/l3_dns.hpp"
#include "engine/proxy/l3stack/l3_stack.hpp"
#include "engine/testing/async_test.hpp"
#include "platform/testing/test_netns.hpp"

// Each test serves real kernel sockets inside a network namespace and drives the stack against
// them over TCP, UDP and DNS. The fixture enters the namespace first, then start() builds the
// stack on two packet queues, and two pump coroutines carry packets between those queues and the
// TUN device. Servers run on threads of their own with blocking calls, while the client side runs
// as coroutines on the fixture's io_context. Sockets therefore have to be opened after SetUp, and
// a test calls start() before it connects or resolves. Teardown closes the inbound queue and keeps
// running the io_context so that the stack can finish.
extern char** environ;

namespace vexo::engine::proxy::l3stack {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using platform::testing::EnterNamespace;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kKernel = netstack::testing::TunPeer::kKernelV4;
// The .test domain is reserved, so public DNS has no such name: an answer can only come from the
// server inside the tunnel.
constexpr const char* kName = "only-in-tunnel.test";

// Sole owner of a descriptor, with -1 meaning none. Declaring the moves removes the copies, so no
// descriptor is closed twice.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    // Swapping hands our old descriptor to the source, whose destructor closes it.
    std::swap(fd, o.fd);
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

sockaddr_in kernel_address(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, kKernel, &a.sin_addr);
  return a;
}

// A socket of `type` bound to the kernel side, port 0; answers it and its port.
std::pair<Fd, std::uint16_t> bound_socket(int type) {
  // Close-on-exec keeps the socket out of a spawned dnsmasq. The socket belongs to the namespace
  // its creating thread is in, which is why SetUp enters it first.
  Fd s(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  auto at = kernel_address(0);
  // On failure the caller gets descriptor -1 and port 0; the tests' assertion on listen() then
  // fails for a TCP socket.
  if (::bind(s.fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return {Fd(), 0};
  socklen_t len = sizeof at;
  ::getsockname(s.fd, reinterpret_cast<sockaddr*>(&at), &len);
  // getsockname has overwritten the requested port 0 with the one the kernel chose, in network
  // byte order.
  return {std::move(s), ntohs(at.sin_port)};
}

// Repeatable pseudo-random bytes, so both ends can be compared without storing a fixture. The top
// byte of the state is used because the low bits of such a generator repeat after short periods.
// With seed 1 the first state is 1664525 + 1013904223 = 1015568748, whose top byte is 60.
Bytes pattern(std::size_t n, std::uint32_t seed) {
  Bytes out(n);
  std::uint32_t x = seed;
  for (auto& b : out) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

class L3StackTun : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or a fatal failure here leaves out the test body but not TearDown, so TearDown has to
    // cope with a fixture that is only partly set up.
    if (auto reason = netstack::testing::TunPeer::unavailable()) GTEST_SKIP() << *reason;
    auto peer = netstack::testing::TunPeer::create("l3");
    ASSERT_TRUE(peer) << peer.error();
    peer_.emplace(std::move(*peer));
    // The servers' sockets are made by this thread: in the namespace.
    enter_.emplace(peer_->ns());
    ASSERT_TRUE(enter_->ok()) << enter_->error();
  }

  void TearDown() override {
    // Reaped as well as signalled, so no zombie outlives the test.
    if (dnsmasq_ > 0) {
      ::kill(dnsmasq_, SIGTERM);
      int status = 0;
      ::waitpid(dnsmasq_, &status, 0);
    }
    if (stack_) {
      // Closing this queue also ends from_device(), whose next push returns false.
      from_tunnel_->close();
      // Nothing else runs io_ by now, so the stack only gets on with stopping while this loop
      // turns it. The 1000 turns of at most 1 ms bound the wait to about a second.
      for (int i = 0; i < 1000 && l3_stack_running(*stack_); ++i) io_.run_for(1ms);
      io_.run_for(10ms);
    }
    // The thread leaves the namespace while peer_, which owns it, still exists.
    enter_.reset();
  }

  // The stack over the TUN device; `dns_servers` inside the tunnel.
  void start(std::vector<session::SocketAddr> dns_servers = {}) {
    to_tunnel_ = std::make_shared<L3PacketQueue>(io_.get_executor(), 4096);
    from_tunnel_ = std::make_shared<L3PacketQueue>(io_.get_executor(), 4096);
    L3StackOptions options;
    options.ipv4 = {10, 77, 0, 2};
    options.dns_servers = std::move(dns_servers);
    stack_ = start_l3_stack(io_.get_executor(), std::move(options), to_tunnel_, from_tunnel_);
    // Each stream_descriptor closes what it is given, so both get a duplicate and the peer keeps
    // its own descriptor.
    device_in_.emplace(io_, ::dup(peer_->fd()));
    device_out_.emplace(io_, ::dup(peer_->fd()));
    asio::co_spawn(asio::make_strand(io_), from_device(), asio::detached);
    asio::co_spawn(asio::make_strand(io_), to_device(), asio::detached);
  }

  // Device to stack. A read on a TUN descriptor returns one whole packet, so each read becomes
  // exactly one queue entry and needs no framing.
  asio::awaitable<void> from_device() {
    auto pool = l3_packet_pool(*stack_);
    Bytes buf(65536);
    for (;;) {
      auto [ec, n] = co_await device_in_->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      if (!co_await from_tunnel_->push(pool->filled(std::span(buf).first(n)))) co_return;
    }
  }

  asio::awaitable<void> to_device() {
    auto pool = l3_packet_pool(*stack_);
    for (;;) {
      auto packet = co_await to_tunnel_->pop();
      if (!packet) co_return;
      auto [ec, n] = co_await device_out_->async_write_some(asio::buffer(*packet), asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) co_return;
      // Given back only after the write completed, since the asynchronous write refers to the
      // packet's memory until then.
      pool->release(std::move(*packet));
    }
  }

  template <typename T>
  T run(asio::awaitable<T> task, std::chrono::seconds limit = 20s) {
    return test_support::run(io_, std::move(task), limit);
  }

  // dnsmasq in the namespace, knowing only kName (as the kernel side's address).
  void start_dnsmasq() {
    if (!platform::testing::run_command({"dnsmasq", "--version"})) GTEST_SKIP() << "dnsmasq is not installed";
    // "ip netns exec" replaces itself with the command and dnsmasq stays in the foreground, so the
    // spawned pid remains dnsmasq's own and is the one TearDown signals.
    std::vector<std::string> argv{"ip", "netns", "exec", peer_->ns().name(), "dnsmasq", "--keep-in-foreground",
                                  "--conf-file=/dev/null", "--no-resolv", "--no-hosts", "--bind-interfaces",
                                  std::string("--listen-address=") + kKernel, "--port=53", "--pid-file=", "--user=root",
                                  std::string("--address=/") + kName + "/" + kKernel,
                                  // NXDOMAIN for this one.
                                  "--address=/missing.test/"};
    // These pointers borrow the strings in argv, which must stay unchanged until the spawn
    // returns. The list ends with a null pointer, as exec requires.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ASSERT_EQ(::posix_spawnp(&dnsmasq_, "ip", nullptr, nullptr, args.data(), environ), 0);
    // Ready once it answers a kernel socket in the namespace.
    Fd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // Each receive gives up after 100000 microseconds, so the 100 attempts below wait about 10
    // seconds at most.
    timeval limit{0, 100000};
    ::setsockopt(probe.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    auto server = kernel_address(53);
    const auto query = build_dns_query(7, kName, dns::rtype::A, dns::rclass::IN).value();
    for (int i = 0; i < 100; ++i) {
      ::sendto(probe.fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&server), sizeof server);
      std::uint8_t buf[512];
      // Any datagram counts as ready; the answer's content is not checked here.
      if (::recv(probe.fd, buf, sizeof buf, 0) > 0) return;
    }
    FAIL() << "dnsmasq did not answer";
  }

  // Declared first and so destroyed last: the device descriptors and the queues below are built on
  // it.
  asio::io_context io_;
  std::optional<netstack::testing::TunPeer> peer_;
  std::optional<EnterNamespace> enter_;
  // One each way: the two directions run on strands of their own.
  std::optional<asio::posix::stream_descriptor> device_in_;
  std::optional<asio::posix::stream_descriptor> device_out_;
  std::shared_ptr<L3PacketQueue> to_tunnel_;
  std::shared_ptr<L3PacketQueue> from_tunnel_;
  L3StackPtr stack_;
  // Stays at -1 in tests that start no dnsmasq, which is what TearDown's check relies on.
  pid_t dnsmasq_ = -1;
};

// The outcome, or lost after `limit`.
asio::awaitable<L3ConnectOutcome> outcome_within(const L3OutcomeRecord& record, std::chrono::seconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // Waited for through an optional: the race would flatten the variant.
  auto wait = [&]() -> asio::awaitable<std::optional<L3ConnectOutcome>> { co_return co_await record.wait(); };
  // The first to finish cancels the other. `wait` is a named local because its coroutine reaches
  // the captures through the closure, which must live until the race is over. A timeout gives the
  // same result as a connection that was really lost.
  auto first = co_await (wait() || timer.async_wait(asio::use_awaitable));
  if (first.index() == 0) co_return *std::get<0>(first);
  co_return L3OutcomeLost{};
}

TEST_F(L3StackTun, FourMebibytesEachWayAndTheReplyAfterOurShutdown) {
  constexpr std::size_t kSize = 4 << 20;
  auto [listener, port] = bound_socket(SOCK_STREAM);
  // From here the kernel completes handshakes by itself, so the client may connect before the
  // server thread reaches accept().
  ASSERT_EQ(::listen(listener.fd, 4), 0);
  const Bytes upload = pattern(kSize, 1);
  const Bytes download = pattern(kSize, 2);
  // The server reads to our FIN, then answers: a half-closed connection
  // still carries the reply.
  auto served = std::async(std::launch::async, [&, fd = listener.fd]() -> std::string {
    Fd conn(::accept(fd, nullptr, nullptr));
    if (conn.fd < 0) return "accept failed";
    Bytes got;
    std::uint8_t buf[65536];
    for (ssize_t n; (n = ::read(conn.fd, buf, sizeof buf)) > 0;) got.insert(got.end(), buf, buf + n);
    if (got != upload) return "upload differs: " + std::to_string(got.size()) + " bytes";
    // A blocking write may still take only part of the buffer, hence the running offset.
    for (std::size_t off = 0; off < download.size();) {
      const ssize_t n = ::write(conn.fd, download.data() + off, download.size() - off);
      if (n <= 0) return "write failed";
      off += static_cast<std::size_t>(n);
    }
    return "";
  });
  start();
  // The engine runs its strands on a pool: so does this test.
  std::vector<std::jthread> workers;
  // Each task on a strand of its own, as the engine runs them: the queues'
  // wake-ups rely on that.
  auto received = run(asio::co_spawn(
                          asio::make_strand(io_),
                          [&]() -> asio::awaitable<Bytes> {
                            // Started from inside the task, when io_ is already being run. With
                            // the thread in run(), up to three threads now execute handlers, so
                            // the strands really do run in parallel.
                            for (int i = 0; i < 2; ++i) workers.emplace_back([this] { io_.run_for(60s); });
                            const session::SocketAddr to{asio::ip::make_address(kKernel), port};
                            auto open = co_await l3_connect_tcp(*stack_, to);
                            const auto outcome = co_await outcome_within(open.outcome, 5s);
                            EXPECT_TRUE(std::holds_alternative<L3Connected>(outcome));
                            // 4 MiB in slices of 65536 bytes makes 64 writes. The size is an exact
                            // multiple, so no slice reaches past the end.
                            for (std::size_t off = 0; off < upload.size(); off += 65536) {
                              auto written = co_await open.stream->write(std::span(upload).subspan(off, 65536));
                              EXPECT_TRUE(written.has_value());
                            }
                            // This sends our FIN, without which the server's read loop would not
                            // end and no reply would come.
                            EXPECT_TRUE((co_await open.stream->shutdown()).has_value());
                            // Not reading for a while: what the reader's queue cannot take waits in
                            // the socket, and the peer's window closes until we read.
                            asio::steady_timer pause(co_await asio::this_coro::executor, 500ms);
                            co_await pause.async_wait(asio::use_awaitable);
                            Bytes got;
                            Bytes buf(70000);
                            for (;;) {
                              auto n = co_await open.stream->read_some(buf);
                              // Zero bytes is the end of the stream. An error also ends the loop,
                              // and the comparison after the run then shows the missing data.
                              if (!n || *n == 0) break;
                              got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
                            }
                            co_return got;
                          }(),
                          asio::use_awaitable),
                      60s);
  // Destroying a jthread joins it, so the workers are done before TearDown runs io_ from this
  // thread.
  workers.clear();
  ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(served.get(), "");
  EXPECT_EQ(received.size(), download.size());
  // Compared as a boolean so that a mismatch does not print megabytes of bytes.
  EXPECT_TRUE(received == download);
}

TEST_F(L3StackTun, DroppedStreamClosesAfterItsData) {
  auto [listener, port] = bound_socket(SOCK_STREAM);
  ASSERT_EQ(::listen(listener.fd, 4), 0);
  const Bytes upload = pattern(300000, 5);
  // Everything written, then a FIN: no reset.
  auto served = std::async(std::launch::async, [&, fd = listener.fd]() -> std::string {
    Fd conn(::accept(fd, nullptr, nullptr));
    Bytes got;
    std::uint8_t buf[65536];
    ssize_t n = 0;
    while ((n = ::read(conn.fd, buf, sizeof buf)) > 0) got.insert(got.end(), buf, buf + n);
    // A reset would surface here as a failed read, whereas a FIN gives 0.
    if (n < 0) return std::string("read failed: ") + std::strerror(errno);
    return got == upload ? "" : "upload differs: " + std::to_string(got.size()) + " bytes";
  });
  start();
  run([&]() -> asio::awaitable<bool> {
    const session::SocketAddr to{asio::ip::make_address(kKernel), port};
    auto open = co_await l3_connect_tcp(*stack_, to);
    EXPECT_TRUE(std::holds_alternative<L3Connected>(co_await outcome_within(open.outcome, 5s)));
    EXPECT_TRUE((co_await open.stream->write(upload)).has_value());
    // A finished write only means the data is queued. The server sent nothing, so the destructor
    // finds no unread bytes and marks the end as EndOfData rather than Abort; the queued chunk
    // goes out before it.
    open.stream.reset();
    // The stack goes on running meanwhile.
    asio::steady_timer pause(co_await asio::this_coro::executor, 10ms);
    // Polled with a zero wait: blocking on the future here would hold up the thread that runs the
    // stack, and the server would never see the rest.
    while (served.wait_for(0s) != std::future_status::ready) {
      pause.expires_after(10ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
    co_return true;
  }());
  EXPECT_EQ(served.get(), "");
}

TEST_F(L3StackTun, PortWithoutListenerIsClosed) {
  std::uint16_t port = 0;
  {
    auto [unused, p] = bound_socket(SOCK_STREAM);  // taken and given back: nobody listens
    port = p;
  }
  start();
  const auto outcome = run([&]() -> asio::awaitable<L3ConnectOutcome> {
    const session::SocketAddr to{asio::ip::make_address(kKernel), port};
    auto open = co_await l3_connect_tcp(*stack_, to);
    co_return co_await outcome_within(open.outcome, 5s);
  }());
  // The kernel refuses the connection with a reset, which must be told apart from the
  // L3OutcomeLost that a timeout yields.
  EXPECT_TRUE(std::holds_alternative<L3ConnectClosed>(outcome)) << outcome.index();
}

// Echoes datagrams until `stop`; each reply is the request.
std::future<void> udp_echo(int fd, std::atomic<bool>& stop) {
  // The receive timeout lets the loop look at `stop` about every 100 ms even when no datagram
  // arrives. Descriptor and flag are only borrowed, so both must outlive the returned future.
  timeval limit{0, 100000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return std::async(std::launch::async, [fd, &stop] {
    std::uint8_t buf[2048];
    while (!stop) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n > 0) ::sendto(fd, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  });
}

// Sends `payload` to `to` and waits for the echo: its source and bytes.
asio::awaitable<std::optional<stream::UdpPacket>> echo_through(L3Stack& stack, session::SocksAddr to, Bytes payload) {
  auto socket = co_await l3_udp_socket(stack);
  stream::UdpPacket packet;
  packet.data = std::move(payload);
  packet.dst_addr = std::move(to);
  EXPECT_TRUE((co_await socket->send_to(std::move(packet))).has_value());
  asio::steady_timer timer(co_await asio::this_coro::executor, 5s);
  auto first = co_await (socket->recv_from() || timer.async_wait(asio::use_awaitable));
  // No echo within 5 seconds gives nullopt, so the caller fails on its assertion instead of
  // hanging.
  if (first.index() != 0) co_return std::nullopt;
  co_return std::get<0>(std::move(first));
}

TEST_F(L3StackTun, UdpEchoThroughTheStack) {
  auto [echo, port] = bound_socket(SOCK_DGRAM);
  std::atomic<bool> stop{false};
  auto served = udp_echo(echo.fd, stop);
  start();
  const Bytes payload = pattern(1200, 3);
  auto reply = run(echo_through(*stack_, session::SocketAddr{asio::ip::make_address(kKernel), port}, payload));
  // Set before the assertion: a failing ASSERT returns at once, and the destructor of a std::async
  // future waits for its thread, which loops until the flag is set.
  stop = true;
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->data, payload);
  EXPECT_EQ(reply->src_addr, session::SocksAddr(session::SocketAddr{asio::ip::make_address(kKernel), port}));
}

TEST_F(L3StackTun, NamesOnlyTheTunnelsServerKnowsResolveAndCarryDatagrams) {
  start_dnsmasq();
  // A skip or fatal failure inside start_dnsmasq() only returns from that helper, so the test has
  // to stop itself.
  if (HasFatalFailure() || IsSkipped()) return;
  auto [echo, port] = bound_socket(SOCK_DGRAM);
  std::atomic<bool> stop{false};
  auto served = udp_echo(echo.fd, stop);
  start({{asio::ip::make_address(kKernel), 53}});
  EXPECT_EQ(run(l3_resolve(*stack_, kName)), asio::ip::make_address(kKernel));
  {
    // Raised while the sink captures, because the checks below read log lines; the level goes back
    // to Info afterwards.
    log::set_max_level(log::Level::Debug);
    log::CaptureSink logs;
    EXPECT_EQ(run(l3_resolve(*stack_, "missing.test")), std::nullopt);
    log::set_max_level(log::Level::Info);
    // An answer without an address ends the lookup: no second attempt.
    EXPECT_TRUE(logs.contains("missing.test has no address record"));
    EXPECT_FALSE(logs.contains("no answer for missing.test from 10.77.0.1:53"));
  }
  const Bytes payload = pattern(100, 4);
  // The destination is passed as a name, so the stack itself has to resolve it through the
  // tunnel's server before the datagram can leave.
  auto to = session::SocksAddr::domain(kName, port).value();
  auto reply = run(echo_through(*stack_, std::move(to), payload));
  stop = true;
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->data, payload);
}

}  // namespace
}  // namespace vexo::engine::proxy::l3stack
