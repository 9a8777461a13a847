#include "engine/quic/quic_listener.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <mutex>
#include <unordered_map>

#include "base/log/log.hpp"
#include "engine/quic/quic_server_side.hpp"
#include "engine/stream/wait_points.hpp"

namespace vexo::engine::quic {

namespace asio = boost::asio;

namespace {
constexpr log::Logger kLog("vexo_wg_core::quic");
constexpr std::size_t kShortCidLength = 16;  // the server's own connection IDs
constexpr std::size_t kSlots = 16;
constexpr std::size_t kSlotSize = 65536;
}  // namespace

class QuicListener::Host final : public QuicServerHost, public std::enable_shared_from_this<QuicListener::Host> {
 public:
  Host(asio::any_io_executor strand, std::vector<std::shared_ptr<DatagramSocket>> sockets,
       std::vector<UdpEndpoint> locals, QuicListenerConfig config)
      : strand_(std::move(strand)), sockets_(std::move(sockets)), locals_(std::move(locals)) {
    params_.transport = std::move(config.transport);
    params_.alpn = std::move(config.alpn);
    params_.tls = std::move(config.tls);
  }

  void start() {
    for (std::size_t i = 0; i < sockets_.size(); ++i) {
      asio::co_spawn(strand_, receive_loop(shared_from_this(), i), asio::detached);
    }
  }

  void send_packet(std::size_t via, const UdpEndpoint& remote, std::span<const std::uint8_t> data) override {
    // A full send buffer loses the packet, as the network might.
    if (via < sockets_.size()) (void)sockets_[via]->send_to(remote, data);
  }

  void add_cid(const std::string& cid, const std::shared_ptr<QuicCore>& core) override {
    std::lock_guard lock(mu_);
    if (!closed_) routes_[cid] = core;
  }

  void remove_cid(const std::string& cid) override {
    std::shared_ptr<QuicCore> gone;  // released after the lock
    std::lock_guard lock(mu_);
    auto it = routes_.find(cid);
    if (it == routes_.end()) return;
    gone = std::move(it->second);
    routes_.erase(it);
  }

  void ready(QuicConnectionPtr connection) override {
    stream::WaitPoints::Wakeups wake;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      accepted_.push_back(std::move(connection));
      wake = waiters_.take();
    }
    wake.run();
  }

  asio::awaitable<IoResult<QuicConnectionPtr>> accept() {
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
      std::shared_ptr<stream::WaitPoints::Timer> timer;
      {
        std::lock_guard lock(mu_);
        if (!accepted_.empty()) {
          QuicConnectionPtr out = std::move(accepted_.front());
          accepted_.pop_front();
          co_return out;
        }
        if (closed_) co_return std::unexpected(IoError(IoErrorKind::ConnectionAborted, "listener closed"));
        timer = waiters_.arm(executor);
      }
      auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
      (void)ec;
    }
  }

  void close() {
    std::vector<std::shared_ptr<QuicCore>> cores;
    std::deque<QuicConnectionPtr> waiting;
    stream::WaitPoints::Wakeups wake;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      for (auto& [cid, core] : routes_) cores.push_back(core);
      routes_.clear();
      waiting.swap(accepted_);
      wake = waiters_.take();
    }
    wake.run();
    for (auto& core : cores) core_abandon(*core, "listener closed");
    asio::dispatch(strand_, [self = shared_from_this()] {
      for (auto& s : self->sockets_) s->close();
    });
  }

  std::vector<UdpEndpoint> locals() const { return locals_; }

 private:
  asio::awaitable<void> receive_loop(std::shared_ptr<Host> /*keeps it alive*/, std::size_t index) {
    DatagramSocket& socket = *sockets_[index];
    // Every connection sees the first socket's address as its own.
    const UdpEndpoint local = locals_.front();
    std::vector<std::uint8_t> storage(kSlots * kSlotSize);
    std::vector<RecvSlot> slots(kSlots);
    for (;;) {
      auto readable = co_await socket.wait_readable();
      if (!readable || is_closed()) {
        if (!readable && !is_closed()) kLog.debug("QUIC listener socket ended: {}", readable.error().message());
        co_return;
      }
      for (;;) {
        for (std::size_t i = 0; i < kSlots; ++i) slots[i].buf = std::span(storage.data() + i * kSlotSize, kSlotSize);
        auto n = socket.try_receive(slots);
        if (!n || *n == 0) break;
        for (std::size_t i = 0; i < *n; ++i) {
          const RecvSlot& slot = slots[i];
          const std::size_t stride = slot.stride == 0 ? slot.len : slot.stride;
          for (std::size_t off = 0; off < slot.len; off += stride) {
            on_datagram(index, local, slot.from, slot.buf.subspan(off, std::min(stride, slot.len - off)));
          }
        }
        if (*n < kSlots) break;
      }
    }
  }

  bool is_closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

  void on_datagram(std::size_t via, const UdpEndpoint& local, const UdpEndpoint& from,
                   std::span<const std::uint8_t> data) {
    ngtcp2_version_cid vc{};
    if (ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), kShortCidLength) != 0) return;
    std::shared_ptr<QuicCore> core;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      auto it = routes_.find(cid_key(vc.dcid, vc.dcidlen));
      if (it != routes_.end()) core = it->second;
    }
    if (!core) {
      ngtcp2_pkt_hd hd{};
      // Only a client's Initial makes a connection; anything else unknown
      // is dropped.
      if (ngtcp2_accept(&hd, data.data(), data.size()) != 0) return;
      auto made = make_server_core(strand_, shared_from_this(), hd, local, from, params_);
      if (!made) {
        kLog.debug("QUIC listener: no connection for {}: {}", from.address().to_string(), made.error().message());
        return;
      }
      core = std::move(*made);
    }
    core_receive(*core, via, local, from, data);
  }

  asio::any_io_executor strand_;
  std::vector<std::shared_ptr<DatagramSocket>> sockets_;
  std::vector<UdpEndpoint> locals_;
  QuicServerParams params_;

  std::mutex mu_;
  stream::WaitPoints waiters_;
  bool closed_ = false;
  std::unordered_map<std::string, std::shared_ptr<QuicCore>> routes_;
  std::deque<QuicConnectionPtr> accepted_;
};

IoResult<std::unique_ptr<QuicListener>> QuicListener::bind(std::vector<DatagramSocketPtr> sockets,
                                                           QuicListenerConfig config) {
  if (sockets.empty()) return std::unexpected(IoError(IoErrorKind::InvalidInput, "no socket to listen on"));
  if (!config.tls) return std::unexpected(IoError(IoErrorKind::InvalidInput, "no TLS backend for the server"));
  std::vector<std::shared_ptr<DatagramSocket>> shared;
  std::vector<UdpEndpoint> locals;
  for (auto& s : sockets) {
    if (!s) return std::unexpected(IoError(IoErrorKind::InvalidInput, "no socket to listen on"));
    auto local = s->local_endpoint();
    if (!local) return std::unexpected(local.error());
    locals.push_back(*local);
    shared.emplace_back(std::move(s));
  }
  auto strand = asio::make_strand(shared.front()->get_executor());
  auto host = std::make_shared<Host>(strand, std::move(shared), std::move(locals), std::move(config));
  host->start();
  return std::make_unique<QuicListener>(std::move(host));
}

QuicListener::QuicListener(std::shared_ptr<Host> host) : host_(std::move(host)) {}
QuicListener::~QuicListener() { close(); }

asio::awaitable<IoResult<QuicConnectionPtr>> QuicListener::accept() { return host_->accept(); }
std::vector<UdpEndpoint> QuicListener::local_endpoints() const { return host_->locals(); }
void QuicListener::close() { host_->close(); }

}  // namespace vexo::engine::quic
