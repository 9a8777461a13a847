/*
 * Sends one DNS message to a set of upstream clients at once and returns the first success, the
 * last error or a timeout. batch_exchange spawns one coroutine per client and then sleeps on a
 * timer that serves both as the time limit and as the wake-up signal. The coroutines share a Batch
 * through a shared pointer, so one that finishes after the caller has returned still finds valid
 * state.
 */
#include "engine/app/dns/upstream_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>

namespace vexo::engine::dns {

namespace asio = boost::asio;

std::string dns_failure(std::string_view text) { return "dns error: " + std::string(text); }

std::string client_ids_text(std::span<const UpstreamClientPtr> clients) {
  std::string out = "[";
  for (std::size_t i = 0; i < clients.size(); ++i) {
    if (i > 0) out += ", ";
    out += clients[i]->id();
  }
  return out + "]";
}

namespace {

// The exchanges of one batch share it; they run on the caller's executor,
// as the caller does, so no lock is needed.
struct Batch {
  explicit Batch(const asio::any_io_executor& ex, std::size_t count) : timer(ex), signals(count), done(count, false) {}
  asio::steady_timer timer;
  // Sized once and never resized, because the spawned exchanges hold slots into these elements.
  std::vector<asio::cancellation_signal> signals;
  std::vector<bool> done;
  std::optional<MessageResult> outcome;
  std::size_t pending = 0;
  std::string last_error;

  // Moving the deadline into the past cancels a wait in progress and makes a later one complete at
  // once, so it works on either side of async_wait.
  void wake() { timer.expires_at(asio::steady_timer::time_point::min()); }
};

}  // namespace

asio::awaitable<MessageResult> batch_exchange(std::span<const UpstreamClientPtr> clients, DnsMessage message,
                                              std::chrono::milliseconds limit) {
  if (clients.empty()) co_return std::unexpected(dns_failure("no DNS clients available for query"));
  auto ex = co_await asio::this_coro::executor;
  auto batch = std::make_shared<Batch>(ex, clients.size());
  batch->pending = clients.size();
  batch->timer.expires_after(limit);
  for (std::size_t i = 0; i < clients.size(); ++i) {
    asio::co_spawn(
        ex,
        [batch, i, client = clients[i], message]() -> asio::awaitable<void> {
          auto answer = co_await client->exchange(message);
          batch->done[i] = true;
          --batch->pending;
          // An earlier result stands. With three clients where the first fails and the second
          // answers, pending goes 3, 2, 1 and the third's outcome is ignored; an error decides the
          // batch only when pending reaches 0.
          if (batch->outcome) co_return;
          if (answer) {
            batch->outcome.emplace(std::move(answer));
            batch->wake();
          } else {
            batch->last_error = std::move(answer.error());
            if (batch->pending == 0) {
              batch->outcome.emplace(std::unexpected(batch->last_error));
              batch->wake();
            }
          }
        },
        asio::bind_cancellation_slot(batch->signals[i].slot(), asio::detached));
  }
  // Skipped if the batch was decided during spawning. as_tuple returns the cancelled wait's error
  // as a value, where use_awaitable alone would throw.
  if (!batch->outcome) co_await batch->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // The exchanges still running lose: they are asked to stop and their late
  // answers are dropped.
  for (std::size_t i = 0; i < batch->done.size(); ++i) {
    if (!batch->done[i]) batch->signals[i].emit(asio::cancellation_type::terminal);
  }
  // Moving the value out leaves the optional engaged, so late finishers still see a decided batch.
  if (batch->outcome) co_return std::move(*batch->outcome);
  batch->outcome.emplace(std::unexpected(std::string()));  // late finishers see a decided batch
  co_return std::unexpected(dns_failure("DNS query timeout"));
}

}  // namespace vexo::engine::dns
