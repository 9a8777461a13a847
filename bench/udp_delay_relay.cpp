#include "bench/udp_delay_relay.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vexo::bench {

namespace {

using platform::testing::EnterNamespace;

constexpr std::uint16_t kNoPeer = 0xffff;
// Enough for the kernel to hold a burst while a thread is busy sending.
constexpr int kSocketBuffer = 8 << 20;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void set_buffers(int fd) {
  for (auto [force, plain] : {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, std::pair{SO_SNDBUFFORCE, SO_SNDBUF}}) {
    if (::setsockopt(fd, SOL_SOCKET, force, &kSocketBuffer, sizeof kSocketBuffer) != 0) {
      (void)::setsockopt(fd, SOL_SOCKET, plain, &kSocketBuffer, sizeof kSocketBuffer);
    }
  }
}

std::expected<sockaddr_in, std::string> ipv4(const std::string& ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) return std::unexpected("not an IPv4 address: " + ip);
  return a;
}

timespec timeout_until(std::optional<std::int64_t> due) {
  // Idle: wake now and then to notice stop.
  std::int64_t wait = due ? std::max<std::int64_t>(0, *due - now_ns()) : 50'000'000;
  return timespec{static_cast<time_t>(wait / 1'000'000'000), static_cast<long>(wait % 1'000'000'000)};
}

}  // namespace

// Datagrams of one direction in arrival order. 8192 slots of 2 KiB hold
// about 12 MB of full-size datagrams: 10 ms at over 1 GB/s.
class UdpDelayRelay::Ring {
 public:
  static constexpr std::size_t kSlots = 8192;
  static constexpr std::size_t kSlotBytes = 2048;
  static constexpr std::size_t kBatch = 64;

  Ring() : data_(kSlots * kSlotBytes), meta_(kSlots) {}

  bool full() const { return tail_ - head_ == kSlots; }
  std::optional<std::int64_t> next_due() const {
    if (head_ == tail_) return std::nullopt;
    return meta_[head_ % kSlots].due_ns;
  }

  // One recvmmsg into free slots, each due `delay_ns` from now and going
  // to `peer` (kNoPeer: the caller names it from `source`). Datagrams too
  // big for a slot are kept as empty slots and dropped when due.
  std::size_t receive(int fd, std::int64_t delay_ns, std::uint16_t peer) {
    const std::size_t batch = std::min(kSlots - (tail_ - head_), kBatch);
    if (batch == 0) return 0;
    for (std::size_t k = 0; k < batch; ++k) {
      iov_[k] = iovec{slot(tail_ + k), kSlotBytes};
      msgs_[k] = mmsghdr{};
      msgs_[k].msg_hdr.msg_name = &names_[k];
      msgs_[k].msg_hdr.msg_namelen = sizeof(sockaddr_in);
      msgs_[k].msg_hdr.msg_iov = &iov_[k];
      msgs_[k].msg_hdr.msg_iovlen = 1;
    }
    const int n = ::recvmmsg(fd, msgs_.data(), static_cast<unsigned>(batch), MSG_DONTWAIT, nullptr);
    if (n <= 0) return 0;
    const std::int64_t due = now_ns() + delay_ns;
    for (int k = 0; k < n; ++k) {
      Meta& m = meta_[(tail_ + k) % kSlots];
      m.due_ns = due;
      m.length = (msgs_[k].msg_hdr.msg_flags & MSG_TRUNC) != 0 ? 0 : msgs_[k].msg_len;
      m.peer = peer;
    }
    received_ = static_cast<std::size_t>(n);
    tail_ += received_;
    return received_;
  }
  // The k-th datagram of the last receive: its source, and where it goes.
  const sockaddr_in& source(std::size_t k) const { return names_[k]; }
  void set_peer(std::size_t k, int peer) {
    meta_[(tail_ - received_ + k) % kSlots].peer = peer < 0 ? kNoPeer : static_cast<std::uint16_t>(peer);
  }

  // Sends every datagram that is due, in order, batching runs that leave
  // by the same socket: the client's upstream socket when `to_upstream`,
  // else `listen_fd` addressed to the client. Returns {sent, dropped}.
  std::pair<std::size_t, std::size_t> send_due(int listen_fd, const Client* clients, bool to_upstream) {
    std::size_t sent = 0, dropped = 0;
    while (head_ != tail_) {
      const std::int64_t now = now_ns();
      std::size_t n = 0;
      int fd = -1;
      while (head_ + n != tail_ && n < kBatch) {
        const Meta& m = meta_[(head_ + n) % kSlots];
        if (m.due_ns > now) break;
        if (m.length == 0 || m.peer == kNoPeer) {
          if (n != 0) break;
          ++head_;
          ++dropped;
          continue;
        }
        const int out = to_upstream ? clients[m.peer].upstream : listen_fd;
        if (n == 0) {
          fd = out;
        } else if (out != fd) {
          break;
        }
        iov_[n] = iovec{slot(head_ + n), m.length};
        msgs_[n] = mmsghdr{};
        if (!to_upstream) {
          msgs_[n].msg_hdr.msg_name = const_cast<sockaddr_in*>(&clients[m.peer].address);
          msgs_[n].msg_hdr.msg_namelen = sizeof(sockaddr_in);
        }
        msgs_[n].msg_hdr.msg_iov = &iov_[n];
        msgs_[n].msg_hdr.msg_iovlen = 1;
        ++n;
      }
      if (n == 0) break;
      for (std::size_t done = 0; done < n;) {
        const int r = ::sendmmsg(fd, msgs_.data() + done, static_cast<unsigned>(n - done), 0);
        if (r > 0) {
          done += static_cast<std::size_t>(r);
          sent += static_cast<std::size_t>(r);
        } else if (errno != EINTR) {
          ++done;  // e.g. a refused port reported on a connected socket
          ++dropped;
        }
      }
      head_ += n;
    }
    return {sent, dropped};
  }

 private:
  struct Meta {
    std::int64_t due_ns = 0;
    std::uint32_t length = 0;
    std::uint16_t peer = kNoPeer;
  };
  std::byte* slot(std::size_t i) { return data_.data() + (i % kSlots) * kSlotBytes; }

  std::vector<std::byte> data_;
  std::vector<Meta> meta_;
  std::size_t head_ = 0, tail_ = 0, received_ = 0;
  std::array<mmsghdr, kBatch> msgs_{};
  std::array<iovec, kBatch> iov_{};
  std::array<sockaddr_in, kBatch> names_{};
};

std::expected<std::unique_ptr<UdpDelayRelay>, std::string> UdpDelayRelay::start(
    const platform::testing::NetNamespace& ns, const std::string& listen_ip, const std::string& upstream_ip,
    std::uint16_t upstream_port, std::chrono::microseconds delay) {
  auto listen = ipv4(listen_ip, 0);
  if (!listen) return std::unexpected(listen.error());
  auto upstream = ipv4(upstream_ip, upstream_port);
  if (!upstream) return std::unexpected(upstream.error());
  std::unique_ptr<UdpDelayRelay> relay(new UdpDelayRelay());
  relay->ns_ = &ns;
  relay->upstream_ = *upstream;
  relay->set_delay(delay);
  {
    EnterNamespace inside(ns);
    if (!inside.ok()) return std::unexpected("setns: " + inside.error());
    relay->listen_fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (relay->listen_fd_ < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  }
  set_buffers(relay->listen_fd_);
  socklen_t length = sizeof *listen;
  if (::bind(relay->listen_fd_, reinterpret_cast<const sockaddr*>(&*listen), sizeof *listen) != 0 ||
      ::getsockname(relay->listen_fd_, reinterpret_cast<sockaddr*>(&*listen), &length) != 0) {
    return std::unexpected(std::string("bind: ") + std::strerror(errno));
  }
  relay->port_ = ntohs(listen->sin_port);
  relay->to_upstream_ = std::make_unique<Ring>();
  relay->to_client_ = std::make_unique<Ring>();
  relay->forward_thread_ = std::thread([r = relay.get()] { r->forward_loop(); });
  relay->return_thread_ = std::thread([r = relay.get()] { r->return_loop(); });
  return relay;
}

UdpDelayRelay::~UdpDelayRelay() {
  stop_ = true;
  if (forward_thread_.joinable()) forward_thread_.join();
  if (return_thread_.joinable()) return_thread_.join();
  for (std::size_t i = 0; i < client_count_; ++i) ::close(clients_[i].upstream);
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

UdpDelayRelay::Stats UdpDelayRelay::stats() const {
  return Stats{forwarded_.load(), returned_.load(), dropped_.load()};
}

int UdpDelayRelay::client_for(const sockaddr_in& from) {
  const std::size_t count = client_count_.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < count; ++i) {
    const sockaddr_in& a = clients_[i].address;
    if (a.sin_port == from.sin_port && a.sin_addr.s_addr == from.sin_addr.s_addr) return static_cast<int>(i);
  }
  if (count == kMaxClients) return -1;
  // A new client: made on this thread, which is in the namespace.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  set_buffers(fd);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&upstream_), sizeof upstream_) != 0) {
    ::close(fd);
    return -1;
  }
  clients_[count] = Client{from, fd};
  client_count_.store(count + 1, std::memory_order_release);
  return static_cast<int>(count);
}

void UdpDelayRelay::forward_loop() {
  EnterNamespace inside(*ns_);
  (void)::prctl(PR_SET_TIMERSLACK, 1UL);
  Ring& ring = *to_upstream_;
  while (!stop_.load(std::memory_order_relaxed)) {
    pollfd p{ring.full() ? -1 : listen_fd_, POLLIN, 0};
    const timespec wait = timeout_until(ring.next_due());
    if (::ppoll(&p, 1, &wait, nullptr) > 0 && (p.revents & POLLIN) != 0) {
      const std::int64_t delay = delay_ns_.load(std::memory_order_relaxed);
      for (std::size_t n; (n = ring.receive(listen_fd_, delay, kNoPeer)) != 0;) {
        for (std::size_t k = 0; k < n; ++k) ring.set_peer(k, client_for(ring.source(k)));
        if (n < Ring::kBatch) break;
      }
    }
    const auto [sent, dropped] = ring.send_due(listen_fd_, clients_.data(), true);
    forwarded_.fetch_add(sent, std::memory_order_relaxed);
    dropped_.fetch_add(dropped, std::memory_order_relaxed);
  }
}

void UdpDelayRelay::return_loop() {
  EnterNamespace inside(*ns_);
  (void)::prctl(PR_SET_TIMERSLACK, 1UL);
  Ring& ring = *to_client_;
  std::array<pollfd, kMaxClients> polls{};
  while (!stop_.load(std::memory_order_relaxed)) {
    const std::size_t count = client_count_.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < count; ++i) polls[i] = pollfd{ring.full() ? -1 : clients_[i].upstream, POLLIN, 0};
    const timespec wait = timeout_until(ring.next_due());
    // Before the first client there is nothing to read: the timeout paces.
    if (::ppoll(polls.data(), count, &wait, nullptr) > 0) {
      const std::int64_t delay = delay_ns_.load(std::memory_order_relaxed);
      for (std::size_t i = 0; i < count; ++i) {
        if ((polls[i].revents & POLLIN) == 0) continue;
        while (ring.receive(clients_[i].upstream, delay, static_cast<std::uint16_t>(i)) == Ring::kBatch) {
        }
      }
    }
    const auto [sent, dropped] = ring.send_due(listen_fd_, clients_.data(), false);
    returned_.fetch_add(sent, std::memory_order_relaxed);
    dropped_.fetch_add(dropped, std::memory_order_relaxed);
  }
}

}  // namespace vexo::bench
