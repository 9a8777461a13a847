#pragma once
// How long a local client may take to say what it wants. Until a SOCKS5
// request or an HTTP request head and body is complete, a connection costs a
// descriptor and a task while it serves nobody; a client that stalls there
// (or never sends anything) is closed instead of being kept for ever.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace vexo::engine::proxy::inbound {

struct ClientDeadlines {
  // The SOCKS5 greeting, authentication and request together; the mixed
  // port's wait for the first byte.
  std::chrono::milliseconds handshake = std::chrono::seconds(30);
  // An HTTP request head: the first from the accepted connection on, each
  // later one from its first byte on.
  std::chrono::milliseconds request_head = std::chrono::seconds(30);
  // A kept-alive HTTP connection between requests, from the end of the
  // previous response to the first byte of the next request.
  std::chrono::milliseconds keep_alive_idle = std::chrono::seconds(60);
  // The longest wait for the next bytes of an HTTP request body: a body may
  // take long as a whole, but one that stops holds the client's connection
  // and the origin's.
  std::chrono::milliseconds request_body_idle = std::chrono::seconds(30);
};

// "30 s", or "250 ms" for a length that is no whole number of seconds.
inline std::string deadline_text(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// One deadline for a client's connection, moved as its handshake goes
// from step to step. It holds a single timer wait at a time: moving the
// deadline later leaves the wait as it is (when it fires it finds the
// deadline moved and waits again), only an earlier one re-arms it. When the
// deadline passes the client's socket is shut down and its waits cancelled,
// so the step under way fails, and passed() tells that apart from the
// client's own errors. Copies share the one deadline; it ends with the last.
class ClientDeadline {
 public:
  ClientDeadline() = default;
  // A deadline over `socket`, which must outlive every step it limits (it is
  // touched only when a set deadline passes).
  explicit ClientDeadline(boost::asio::ip::tcp::socket& socket);

  explicit operator bool() const { return state_ != nullptr; }
  // The deadline is `limit` from now.
  void expire_after(std::chrono::milliseconds limit);
  // No deadline until the next expire_after.
  void clear();
  // The deadline passed and the socket was shut down.
  bool passed() const;

 private:
  struct State;
  static void arm(const std::shared_ptr<State>& state, std::chrono::steady_clock::time_point at);
  static void on_expiry(const std::weak_ptr<State>& weak, std::uint64_t generation,
                        const boost::system::error_code& ec);
  std::shared_ptr<State> state_;
};

// Runs `task` unless `limit` passes first; none then, the task being
// cancelled (a cancelled stream operation fails, so the task ends).
template <typename T>
boost::asio::awaitable<std::optional<T>> within(std::chrono::milliseconds limit, boost::asio::awaitable<T> task) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  // Named, not temporaries of the co_await expression (GCC 12).
  auto expiry = timer.async_wait(boost::asio::use_awaitable);
  auto race = std::move(task) || std::move(expiry);
  auto outcome = co_await std::move(race);
  if (outcome.index() != 0) co_return std::nullopt;
  co_return std::optional<T>(std::move(std::get<0>(outcome)));
}

}  // namespace vexo::engine::proxy::inbound
