/*
 * Keeps a client's deadline as a wanted time (`due`) beside the time the pending timer wait will
 * fire (`armed`). Setting or clearing the deadline mostly changes `due` alone; on_expiry compares
 * the two when the wait fires and either stops, waits again or shuts the socket down.
 */
#include "engine/proxy/inbound/client_deadlines.hpp"

#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <memory>

namespace vexo::engine::proxy::inbound {

namespace asio = boost::asio;
using Clock = asio::steady_timer::clock_type;

struct ClientDeadline::State {
  explicit State(asio::ip::tcp::socket& s) : socket(s), timer(s.get_executor()) {}
  asio::ip::tcp::socket& socket;
  asio::steady_timer timer;
  Clock::time_point due = Clock::time_point::max();
  // When the pending wait fires; max while none is pending.
  Clock::time_point armed = Clock::time_point::max();
  // Tells a wait that was replaced (or had already fired when replaced)
  // from the current one.
  std::uint64_t generation = 0;
  bool passed = false;
};

void ClientDeadline::on_expiry(const std::weak_ptr<State>& weak, std::uint64_t generation,
                               const boost::system::error_code& ec) {
  const auto state = weak.lock();
  // The weak pointer lets a wait outlive the last ClientDeadline copy without touching the socket
  // reference, which may be gone by then.
  if (!state || ec || generation != state->generation) return;
  state->armed = Clock::time_point::max();
  if (state->due == Clock::time_point::max()) return;
  // Armed for 30 s but since moved to 50 s, the wait ends here at 30 s and is set again for 50 s.
  if (Clock::now() < state->due) return arm(state, state->due);
  // Set before the socket calls, so the step they make fail finds passed() true.
  state->passed = true;
  boost::system::error_code ignored;
  state->socket.shutdown(asio::socket_base::shutdown_both, ignored);
  state->socket.cancel(ignored);
}

void ClientDeadline::arm(const std::shared_ptr<State>& state, Clock::time_point at) {
  state->armed = at;
  const std::uint64_t generation = ++state->generation;
  // Setting a new expiry cancels the pending wait; one whose handler is already queued is caught
  // by its old generation.
  state->timer.expires_at(at);
  state->timer.async_wait([weak = std::weak_ptr<State>(state), generation](const boost::system::error_code& ec) {
    on_expiry(weak, generation, ec);
  });
}

ClientDeadline::ClientDeadline(asio::ip::tcp::socket& socket) : state_(std::make_shared<State>(socket)) {}

void ClientDeadline::expire_after(std::chrono::milliseconds limit) {
  if (!state_ || state_->passed) return;
  state_->due = Clock::now() + limit;
  // With no wait pending `armed` is max, so any real deadline arms the timer.
  if (state_->due < state_->armed) arm(state_, state_->due);
}

void ClientDeadline::clear() {
  // The pending wait is left to fire; it then finds no deadline and does not wait again.
  if (state_) state_->due = Clock::time_point::max();
}

bool ClientDeadline::passed() const { return state_ && state_->passed; }

}  // namespace vexo::engine::proxy::inbound
