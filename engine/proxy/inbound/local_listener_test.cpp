#include "engine/proxy/inbound/local_listener.hpp"

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/log/log.hpp"
#include "engine/schema/inbound_definition.hpp"
#include "engine/testing/loopback.hpp"

namespace vexo::engine::proxy::inbound {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(ListenAddrOf, ReadsTheListenerEntry) {
  schema::CommonInboundOpts opts;
  opts.listen = session::BindAddress::localhost();
  opts.port = 7890;
  EXPECT_EQ(listen_addr_of(opts), (SocketAddr{asio::ip::make_address("127.0.0.1"), 7890}));
  opts.listen = session::BindAddress::any_v6();
  EXPECT_EQ(listen_addr_of(opts), (SocketAddr{asio::ip::make_address("::"), 7890}));
}

// ---------------------------------------------------------------- out of descriptors

asio::awaitable<void> count_connection(int& served, TcpStreamPtr) {
  ++served;
  co_return;
}

asio::awaitable<void> pause_once() {
  asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;
}

// A client socket connected to 127.0.0.1:port (its descriptor must exist
// before the limit is lowered; connecting needs none of the server's).
int connect_client(int fd, std::uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  return ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// Takes every descriptor number that is still free from this process: the
// limit drops to the lowest free one.
bool exhaust_descriptors(rlim_t hard) {
  const int lowest = ::dup(0);
  if (lowest < 0) return false;
  ::close(lowest);
  const rlimit low{static_cast<rlim_t>(lowest), hard};
  return ::setrlimit(RLIMIT_NOFILE, &low) == 0;
}

struct Burst {
  int first_lines = 0;        // the first failure of a burst, with its error
  int still_failing = 0;      // summaries while it lasts
  int recovered_lines = 0;    // the summary when it ends
  unsigned long counted = 0;  // the failures after the first, as the last summary counts them
};

Burst read_burst(const log::CaptureSink& logs, const std::string& prefix) {
  Burst out;
  const std::string first = prefix + std::strerror(EMFILE);
  for (const auto& e : logs.events()) {
    if (e.message == first) ++out.first_lines;
    if (!e.message.starts_with(prefix)) continue;
    const std::string rest = e.message.substr(prefix.size());
    if (rest.find(" more accept failures, still failing: ") != std::string::npos) {
      ++out.still_failing;
    } else if (rest.find(" more accept failures before accepting again") != std::string::npos) {
      ++out.recovered_lines;
      out.counted = std::stoul(rest);
    }
  }
  return out;
}

// The scenario the forked child plays: two bursts of EMFILE with an accept
// between them, then a stop while the loop pauses. Answers the failed
// expectations, one per line.
std::string out_of_descriptors_child() {
  std::string failures;
  auto expect = [&](bool ok, const std::string& what) {
    if (!ok) failures += what + "\n";
  };
  rlimit original{};
  ::getrlimit(RLIMIT_NOFILE, &original);
  asio::io_context io;
  log::CaptureSink logs;
  const std::uint16_t port = test_support::free_loopback_port();
  const std::string prefix = "failed to accept socket on 127.0.0.1:" + std::to_string(port) + ": ";
  int served = 0;
  LocalListenerOptions options{SocketAddr{asio::ip::make_address("127.0.0.1"), port}, false, prefix,
                               AcceptBackoff{2ms, 1s, 100ms}};
  ServeConnection serve = [&served](TcpStreamPtr stream, SocketAddr) {
    return count_connection(served, std::move(stream));
  };
  asio::cancellation_signal stop;
  std::optional<IoResult<void>> result;
  asio::co_spawn(
      io, run_local_listener(std::move(options), std::move(serve)),
      asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr, IoResult<void> r) { result = std::move(r); }));
  auto run_until = [&](const std::function<bool()>& done) {
    for (int i = 0; i < 200 && !done(); ++i) io.run_for(10ms);
    return done();
  };
  io.run_for(20ms);
  std::vector<int> clients;
  for (int i = 0; i < 4; ++i) clients.push_back(::socket(AF_INET, SOCK_STREAM, 0));
  // One connection and one pause before the limit drops: the
  // undefined-behaviour sanitizer checks each polymorphic type when it
  // first meets it, and needs descriptors to do so.
  expect(connect_client(clients[3], port) == 0, "warm-up: client connected");
  expect(run_until([&] { return served == 1; }), "warm-up: served");
  {
    asio::cancellation_signal unused;
    bool waited = false;
    asio::co_spawn(io, pause_once(),
                   asio::bind_cancellation_slot(unused.slot(), [&](std::exception_ptr) { waited = true; }));
    expect(run_until([&] { return waited; }), "warm-up: paused");
  }
  (void)boost::system::error_code(EMFILE, boost::system::system_category()).message();
  served = 0;

  for (int burst = 0; burst < 2; ++burst) {
    const std::string name = "burst " + std::to_string(burst + 1) + ": ";
    logs.clear();
    if (!exhaust_descriptors(original.rlim_max)) return "could not lower RLIMIT_NOFILE\n";
    expect(connect_client(clients[burst], port) == 0, name + "client connected");
    io.run_for(300ms);
    expect(served == burst, name + "nothing served while out of descriptors");
    ::setrlimit(RLIMIT_NOFILE, &original);
    expect(run_until([&] { return served == burst + 1; }), name + "served once descriptors are back");
    const Burst b = read_burst(logs, prefix);
    expect(b.first_lines == 1, name + "the first failure logged once, got " + std::to_string(b.first_lines));
    expect(b.still_failing >= 1, name + "a summary while it lasted");
    expect(b.recovered_lines == 1, name + "one summary when it ended, got " + std::to_string(b.recovered_lines));
    // 2 ms doubling: eight or so retries in 300 ms. Retrying at once would
    // count thousands; a pause not reset by the accept between the bursts
    // would leave the second with one or none.
    expect(b.counted >= 3 && b.counted <= 40, name + "paused retries, counted " + std::to_string(b.counted));
    expect(logs.events().size() == static_cast<std::size_t>(1 + b.still_failing + b.recovered_lines),
           name + "no other lines");
  }

  // Stopping the listener while it pauses ends the loop at once. The limit
  // is back before the stop (nothing runs in between), for the sanitizer's
  // sake again.
  if (!exhaust_descriptors(original.rlim_max)) return "could not lower RLIMIT_NOFILE\n";
  expect(connect_client(clients[2], port) == 0, "stop: client connected");
  io.run_for(50ms);
  ::setrlimit(RLIMIT_NOFILE, &original);
  stop.emit(asio::cancellation_type::terminal);
  expect(run_until([&] { return result.has_value(); }), "stop: the loop ended");
  expect(served == 2, "stop: the waiting client was not served");
  expect(result && !*result && result->error().kind() == session::IoErrorKind::Interrupted, "stop: ended as stopped");
  for (const int fd : clients) ::close(fd);
  return failures;
}

// In a child process, so that the lowered limit stays there.
TEST(RunLocalListener, PausesAndSummarisesAcceptFailuresWhenOutOfDescriptors) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(report[0]);
    std::string failures;
    try {
      failures = out_of_descriptors_child();
    } catch (const std::exception& e) {
      failures = std::string("exception: ") + e.what() + "\n";
    }
    const char* at = failures.data();
    std::size_t left = failures.size();
    while (left > 0) {
      const ssize_t n = ::write(report[1], at, left);
      if (n <= 0) break;
      at += n;
      left -= static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(report[1]);
  std::string failures;
  char buf[512];
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) failures.append(buf, static_cast<std::size_t>(n));
  ::close(report[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  EXPECT_EQ(failures, "");
}

}  // namespace
}  // namespace vexo::engine::proxy::inbound
