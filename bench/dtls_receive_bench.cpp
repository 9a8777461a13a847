// The DTLS channel's receive side over a real UDP socket on loopback: a
// "gateway" thread of this program holds the other end of a live session
// (AES-128-GCM and AES-256-CBC-SHA1), answers the MTU probe, then sends
// 1400-byte Data frames as fast as it can. The channel task (the real one,
// from start_dtls_channel, with a handshake that completes at once) opens
// them and hands each packet to a sink that only counts it.
//
// Printed per suite: the packets delivered, their rate, and the allocations
// per delivered packet made on the channel's thread (this program's own
// operator new) and by OpenSSL (its memory functions), counted from the
// 1000th packet on. The sink itself allocates nothing; the link's real sink
// copies each packet once into the packet its network stack owns, as CSTP's
// reader does.
//
// Build with
//   cmake --build --preset release --target dtls_receive_bench

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <openssl/crypto.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/allocation_count.hpp"
#include "engine/proxy/openconnect/dtls/channel.hpp"
#include "engine/proxy/openconnect/dtls/prf.hpp"
#include "engine/proxy/openconnect/dtls/record.hpp"
#include "engine/proxy/openconnect/dtls_suites.hpp"

// ------------------------------------------------------ allocation counting

namespace {
// Per thread: only the channel's thread is read.
thread_local std::uint64_t new_calls = 0;
thread_local std::uint64_t openssl_allocs = 0;
}  // namespace

void vexo::bench::count_new_call() { ++new_calls; }
void vexo::bench::count_openssl_alloc() { ++openssl_allocs; }

namespace {

namespace asio = boost::asio;
using namespace vexo::engine::proxy::openconnect;
using namespace vexo::engine::proxy::openconnect::dtls;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPacketSize = 1400;
constexpr std::uint64_t kPackets = 60000;
constexpr std::uint64_t kWarmUp = 1000;

struct Pair {
  DtlsSession client;
  DtlsSession gateway;
};

Pair session_pair(const DtlsCipherSuite& suite) {
  std::vector<std::uint8_t> block(key_block_size(suite));
  std::iota(block.begin(), block.end(), std::uint8_t{0x30});
  const KeyBlockPieces pieces = cut_key_block(suite, block);
  auto client = client_ciphers(suite, pieces);
  auto gateway = client_ciphers(suite, pieces);
  return Pair{DtlsSession{&suite, suite.record_version(), std::move(client.write), 0, std::move(client.read)},
              DtlsSession{&suite, suite.record_version(), std::move(gateway.read), 0, std::move(gateway.write)}};
}

// A handshake whose first answer completes it with the prepared session.
class InstantHandshake final : public DtlsHandshakeOps {
 public:
  explicit InstantHandshake(std::shared_ptr<std::optional<DtlsSession>> session) : session_(std::move(session)) {}
  std::expected<std::vector<std::vector<std::uint8_t>>, DtlsError> flight() override {
    return std::vector<std::vector<std::uint8_t>>{{0x16}};
  }
  DtlsHsStep feed(std::span<std::uint8_t>) override {
    if (!*session_) return DtlsHsFailed{DtlsError{DtlsErrorKind::Protocol, 0, "one session only"}};
    auto session = std::move(**session_);
    session_->reset();
    return DtlsHsDone{make_dtls_session_ops(std::move(session)), {}};
  }
  bool dtls12() const override { return true; }

 private:
  std::shared_ptr<std::optional<DtlsSession>> session_;
};

struct Counts {
  std::atomic<std::uint64_t> delivered{0};
  // Taken on the channel's thread at the warm-up packet and at the last.
  std::uint64_t new_at_warm = 0, ssl_at_warm = 0, new_at_last = 0, ssl_at_last = 0;
  Clock::time_point warm_at{}, last_at{};
  std::uint64_t last_count = 0;
};

// The gateway's side: answers the flight and the probe, then sends Data.
void gateway(int fd, DtlsSession& session, std::shared_ptr<DtlsShared>& shared_slot, std::atomic<bool>& stop) {
  std::vector<std::uint8_t> buffer(65536);
  sockaddr_in peer{};
  socklen_t peer_length = sizeof peer;
  timeval wait{0, 100000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  // Until DTLS is up: answer what comes.
  for (;;) {
    if (stop) return;
    if (shared_slot && shared_slot->packet_limit.load() != 0) break;
    const auto n = recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&peer), &peer_length);
    if (n <= 0) continue;
    std::span<std::uint8_t> datagram(buffer.data(), static_cast<std::size_t>(n));
    if (n == 1) {  // the flight
      const std::uint8_t hello = 0x16;
      sendto(fd, &hello, 1, 0, reinterpret_cast<sockaddr*>(&peer), peer_length);
      continue;
    }
    auto opened = open_datagram(session, datagram);
    for (const auto& frame : opened.frames) {
      if (frame.frame_type != static_cast<std::uint8_t>(DtlsFrameType::DpdRequest)) continue;
      std::vector<std::uint8_t> out;
      if (!seal_app_data(session, static_cast<std::uint8_t>(DtlsFrameType::DpdResponse), frame.payload, out)) continue;
      sendto(fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&peer), peer_length);
    }
  }
  std::vector<std::uint8_t> packet(kPacketSize, 0);
  packet[0] = 0x45;
  std::vector<std::uint8_t> out;
  int sndbuf = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  for (std::uint64_t i = 0; i < kPackets * 2 && !stop; ++i) {
    out.clear();
    if (!seal_app_data(session, static_cast<std::uint8_t>(DtlsFrameType::Data), packet, out)) return;
    sendto(fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&peer), peer_length);
    // Now and then room for the receiver, so that the run is about its
    // work rather than about the socket buffer's losses.
    if (i % 4096 == 4095) std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

bool run_suite(const DtlsCipherSuite& suite, const char* name) {
  auto pair = session_pair(suite);
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::printf("%s: no gateway socket\n", name);
    return false;
  }

  asio::io_context io(1);
  auto guard = asio::make_work_guard(io);
  auto counts = std::make_shared<Counts>();
  auto [status_tx, status_rx] = vexo::engine::proxy::inbound::make_latest_value_channel(DtlsStatus{0, 0});

  ZaviraEstablished established;
  established.config.mtu = 1434;
  DtlsAnswer answer;
  answer.mode = DtlsModePsk{{1, 2, 3}};
  answer.port = ntohs(address.sin_port);
  answer.key_material = std::vector<std::uint8_t>(32, 7);
  established.dtls = answer;

  auto prepared = std::make_shared<std::optional<DtlsSession>>(std::move(pair.client));
  DtlsChannelStart start;
  start.name = "bench";
  start.established = &established;
  start.path.gateway_host = "127.0.0.1";
  start.path.gateway_address = "127.0.0.1";
  start.status = status_tx;
  start.handshake = [prepared](const DtlsAnswer&,
                               const std::array<std::uint8_t, 32>&) -> std::expected<DtlsHandshakePtr, DtlsError> {
    return std::make_unique<InstantHandshake>(prepared);
  };
  start.deliver = [counts](std::span<const std::uint8_t> packet) -> asio::awaitable<void> {
    const auto n = counts->delivered.fetch_add(1) + 1;
    if (packet.size() != kPacketSize) std::abort();
    if (n == kWarmUp) {
      counts->new_at_warm = new_calls;
      counts->ssl_at_warm = openssl_allocs;
      counts->warm_at = Clock::now();
    } else if (n > kWarmUp) {
      counts->new_at_last = new_calls;
      counts->ssl_at_last = openssl_allocs;
      counts->last_at = Clock::now();
      counts->last_count = n;
    }
    co_return;
  };

  std::optional<DtlsChannelHandle> held;
  std::shared_ptr<DtlsShared> shared;
  std::atomic<bool> stop{false};
  std::thread io_thread;
  {
    start_dtls_channel(io.get_executor(), std::move(start), held);
    shared = held ? held->shared : nullptr;
    io_thread = std::thread([&io] { io.run(); });
  }
  std::thread peer([&] { gateway(fd, pair.gateway, shared, stop); });

  const auto began = Clock::now();
  std::uint64_t seen = 0;
  auto quiet_since = Clock::now();
  while (Clock::now() - began < std::chrono::seconds(60)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto now_seen = counts->delivered.load();
    if (now_seen != seen) {
      seen = now_seen;
      quiet_since = Clock::now();
    } else if (seen >= kWarmUp && Clock::now() - quiet_since > std::chrono::milliseconds(500)) {
      break;
    }
    if (seen >= kPackets) break;
  }
  stop = true;
  peer.join();
  asio::post(io, [&] {
    discard_dtls_channel(held);
    guard.reset();
  });
  io_thread.join();
  close(fd);

  if (counts->last_count <= kWarmUp) {
    std::printf("%-18s too few packets arrived (%llu)\n", name, static_cast<unsigned long long>(seen));
    return false;
  }
  const double measured = static_cast<double>(counts->last_count - kWarmUp);
  const double seconds = std::chrono::duration<double>(counts->last_at - counts->warm_at).count();
  std::printf("%-18s %10llu %12.1f %14.3f %16.3f\n", name, static_cast<unsigned long long>(counts->last_count),
              seconds > 0 ? measured * kPacketSize / seconds / (1 << 20) : 0.0,
              static_cast<double>(counts->new_at_last - counts->new_at_warm) / measured,
              static_cast<double>(counts->ssl_at_last - counts->ssl_at_warm) / measured);
  return true;
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  if (CRYPTO_set_mem_functions(vexo::bench::openssl_malloc, vexo::bench::openssl_realloc, vexo::bench::openssl_free) !=
      1) {
    std::printf("OpenSSL's memory functions could not be set; its allocations are not counted\n");
  }
  const auto suites = dtls_cipher_suites();
  const DtlsCipherSuite* gcm = nullptr;
  const DtlsCipherSuite* cbc = nullptr;
  for (const auto& suite : suites) {
    if (!gcm && suite.cipher == DtlsCipherKind::Aes128Gcm) gcm = &suite;
    if (!cbc && suite.cipher == DtlsCipherKind::Aes256CbcSha1) cbc = &suite;
  }
  std::printf("%-18s %10s %12s %14s %16s\n", "suite", "packets", "MiB/s", "new/packet", "openssl/packet");
  bool ok = true;
  if (gcm) ok = run_suite(*gcm, "AES-128-GCM") && ok;
  if (cbc) ok = run_suite(*cbc, "AES-256-CBC-SHA1") && ok;
  return ok ? 0 : 1;
}
