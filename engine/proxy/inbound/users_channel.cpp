#include "engine/proxy/inbound/users_channel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vexo::engine::proxy::inbound {

boost::asio::awaitable<void> follow_users(UsersReceiver users, std::uint64_t seen,
                                          std::function<void(const std::vector<session::Credential>&)> changed) {
  namespace asio = boost::asio;
  for (;;) {
    auto newer = co_await users.wait_newer(seen);
    if (!newer) break;
    seen = *newer;
    changed(users.get());
  }
  asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  (void)co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace vexo::engine::proxy::inbound
