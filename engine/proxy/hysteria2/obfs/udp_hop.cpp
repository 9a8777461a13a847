#include "engine/proxy/hysteria2/obfs/udp_hop.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>

#include "base/log/log.hpp"
#include "engine/proxy/hysteria2/obfs/options.hpp"

namespace vexo::engine::proxy::hysteria2::obfs {

namespace {

constexpr log::Logger kLog("vexo_wg_core::hysteria2");

}  // namespace

// Wakes a pending wait_readable when the sockets change, so that the next
// wait covers the new current socket. The generation closes the gap
// between taking the sockets and starting the wait; the timer is cancelled
// on the executor the wait runs on (the connection's strand), never beside it.
struct UdpHop::HopSignal {
  explicit HopSignal(const boost::asio::any_io_executor& ex) : timer(ex) {}
  boost::asio::steady_timer timer;
  std::atomic<std::uint64_t> generation{0};
  std::mutex mutex;
  std::optional<boost::asio::any_io_executor> waiter;  // where the last wait ran

  static void raise(const std::shared_ptr<HopSignal>& self) {
    self->generation.fetch_add(1, std::memory_order_acq_rel);
    std::optional<boost::asio::any_io_executor> where;
    {
      std::lock_guard lock(self->mutex);
      where = self->waiter;
    }
    if (where) boost::asio::post(*where, [self] { self->timer.cancel(); });
  }
  static boost::asio::awaitable<void> wait(std::shared_ptr<HopSignal> self, std::uint64_t seen) {
    const auto executor = co_await boost::asio::this_coro::executor;
    {
      std::lock_guard lock(self->mutex);
      self->waiter = executor;
    }
    if (self->generation.load(std::memory_order_acquire) != seen) co_return;
    self->timer.expires_at(boost::asio::steady_timer::time_point::max());
    co_await self->timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
};

std::chrono::milliseconds hop_window(std::chrono::milliseconds interval, std::chrono::milliseconds max,
                                     RandomSource& random) {
  if (max <= interval) return interval;
  const auto extra = random.uniform(static_cast<std::uint64_t>((max - interval).count()));
  return interval + std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(extra));
}

quic::IoResult<std::unique_ptr<UdpHop>> UdpHop::create(HopSettings settings, SocketFactory factory,
                                                       RandomSourcePtr random, Clock clock) {
  auto first = factory();
  if (!first) return std::unexpected(std::move(first.error()));
  SharedSocket socket(std::move(*first));
  return std::unique_ptr<UdpHop>(
      new UdpHop(std::move(settings), std::move(factory), std::move(random), std::move(clock), std::move(socket)));
}

UdpHop::UdpHop(HopSettings settings, SocketFactory factory, RandomSourcePtr random, Clock clock, SharedSocket first)
    : settings_(std::move(settings)),
      interval_(settings_.interval.value_or(kDefaultHopInterval)),
      interval_max_(std::max(interval_, settings_.interval_max.value_or(interval_))),
      factory_(std::move(factory)),
      random_(std::move(random)),
      clock_(std::move(clock)),
      signal_(std::make_shared<HopSignal>(first->get_executor())),
      current_(std::move(first)) {
  last_hop_ = clock_();
  hop_port_ = pick_port(settings_.ports, *random_);
  window_ = hop_window(interval_, interval_max_, *random_);
}

UdpHop::~UdpHop() = default;

void UdpHop::hop(std::chrono::steady_clock::time_point now) {
  last_hop_ = now;
  window_ = hop_window(interval_, interval_max_, *random_);
  kLog.trace("port hopping, next window {}ms", window_.count());
  auto fresh = factory_();
  if (!fresh) {
    kLog.error("port hopping err {}", fresh.error().display());
    return;
  }
  if (previous_) previous_->close();
  previous_ = std::move(current_);
  current_ = SharedSocket(std::move(*fresh));
  hop_port_ = pick_port(settings_.ports, *random_);
  HopSignal::raise(signal_);
}

quic::IoResult<void> UdpHop::send_to(const quic::UdpEndpoint& to, std::span<const std::uint8_t> data) {
  SharedSocket socket;
  std::uint16_t port = 0;
  {
    std::lock_guard lock(mutex_);
    const auto now = clock_();
    if (now - last_hop_ > window_) hop(now);
    socket = current_;
    port = hop_port_;
  }
  return socket->send_to(quic::UdpEndpoint(to.address(), port), data);
}

quic::IoResult<std::size_t> UdpHop::try_receive(std::span<quic::RecvSlot> slots) {
  SharedSocket previous;
  SharedSocket current;
  {
    std::lock_guard lock(mutex_);
    previous = previous_;
    current = current_;
  }
  std::size_t filled = 0;
  if (previous) {
    auto got = previous->try_receive(slots);
    if (!got) {
      kLog.trace("poll prev conn err {}", got.error().display());
      if (got.error().kind() == quic::IoErrorKind::TimedOut) return got;
      std::lock_guard lock(mutex_);
      if (previous_ == previous) {
        previous_->close();
        previous_.reset();
      }
    } else if (*got == 0) {
      kLog.trace("poll prev conn pending");
    } else {
      filled = *got;
    }
  }
  if (filled < slots.size()) {
    auto got = current->try_receive(slots.subspan(filled));
    if (!got) {
      kLog.trace("poll cur conn err {}", got.error().display());
      return got;
    }
    filled += *got;
  }
  // The connection knows one server address: replies from any hop port
  // and either socket read as coming from it.
  for (auto& slot : slots.first(filled)) slot.from.port(settings_.server_port);
  return filled;
}

boost::asio::awaitable<quic::IoResult<void>> UdpHop::wait_readable() {
  using namespace boost::asio::experimental::awaitable_operators;
  SharedSocket previous;
  SharedSocket current;
  std::uint64_t seen = 0;
  {
    std::lock_guard lock(mutex_);
    previous = previous_;
    current = current_;
    seen = signal_->generation.load(std::memory_order_acquire);
  }
  auto on_hop = HopSignal::wait(signal_, seen);
  auto on_current = current->wait_readable();
  if (!previous) {
    auto either = std::move(on_current) || std::move(on_hop);
    auto done = co_await std::move(either);
    if (done.index() == 0) co_return std::get<0>(std::move(done));
    co_return quic::IoResult<void>{};
  }
  // The previous socket's end, error or not, only sends the caller to
  // try_receive, which deals with it.
  auto on_previous = previous->wait_readable();
  auto any = std::move(on_current) || std::move(on_previous) || std::move(on_hop);
  auto done = co_await std::move(any);
  if (done.index() == 0) co_return std::get<0>(std::move(done));
  co_return quic::IoResult<void>{};
}

quic::IoResult<quic::UdpEndpoint> UdpHop::local_endpoint() const {
  std::lock_guard lock(mutex_);
  return current_->local_endpoint();
}

bool UdpHop::may_fragment() const {
  std::lock_guard lock(mutex_);
  return current_->may_fragment();
}

void UdpHop::close() {
  {
    std::lock_guard lock(mutex_);
    if (previous_) previous_->close();
    current_->close();
  }
  HopSignal::raise(signal_);
}

boost::asio::any_io_executor UdpHop::get_executor() const {
  std::lock_guard lock(mutex_);
  return current_->get_executor();
}

std::uint16_t UdpHop::hop_port() const {
  std::lock_guard lock(mutex_);
  return hop_port_;
}

std::chrono::milliseconds UdpHop::window() const {
  std::lock_guard lock(mutex_);
  return window_;
}

}  // namespace vexo::engine::proxy::hysteria2::obfs
