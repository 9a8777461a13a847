#include "engine/app/dns/dhcp/dhcp_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <bit>
#include <mutex>
#include <optional>
#include <variant>

#include "base/log/log.hpp"
#include "engine/stream/handler_map.hpp"
#include "engine/stream/task_timeout.hpp"
#include "engine/stream/wait_points.hpp"

namespace vexo::engine::dns {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Ipv4Bytes = std::array<std::uint8_t, 4>;

constexpr log::Logger kLog("vexo_wg_core::dns");
constexpr std::uint16_t kLearntServerPort = 53;

Ipv4Bytes mask_of_prefix(unsigned prefix) {
  const std::uint32_t bits = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return {static_cast<std::uint8_t>(bits >> 24), static_cast<std::uint8_t>(bits >> 16),
          static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits)};
}

unsigned prefix_of_mask(const Ipv4Bytes& mask) {
  unsigned n = 0;
  for (auto b : mask) n += static_cast<unsigned>(std::popcount(b));
  return n;
}

std::vector<config::NameServer> learnt_entries(const std::vector<asio::ip::address_v4>& servers) {
  std::vector<config::NameServer> out;
  out.reserve(servers.size());
  for (const auto& server : servers) {
    session::BindAddress address;
    const auto bytes = server.to_bytes();
    std::copy(bytes.begin(), bytes.end(), address.octets.begin());
    config::NameServer entry;
    entry.net = config::DnsNetMode::Udp;
    entry.host.value = address;
    entry.port = kLearntServerPort;
    out.push_back(std::move(entry));
  }
  return out;
}

asio::awaitable<MessageResult> ask_learnt(ClientSet clients, DnsMessage message, std::chrono::milliseconds limit) {
  co_return co_await batch_exchange(clients, message, limit);
}

class DhcpClient final : public UpstreamClient, public std::enable_shared_from_this<DhcpClient> {
 public:
  DhcpClient(session::OutboundInterface iface, DhcpClientOptions options)
      : iface_(std::move(iface)), options_(std::move(options)) {
    if (!options_.now) options_.now = [] { return Clock::now(); };
    if (!options_.probe) {
      options_.probe = [limit = options_.probe_limit](session::OutboundInterface iface) {
        return probe_dhcp_name_servers(std::move(iface), limit);
      };
    }
    check_deadline_ = expiry_ = options_.now();
  }

  std::string debug_text() const override { return "DhcpClient { iface: " + iface_.name + " }"; }
  std::string id() const override { return "dhcp#" + iface_.name; }

  asio::awaitable<MessageResult> exchange(DnsMessage message) override {
    auto chosen = choose();
    ClientSet clients;
    if (auto* failure = std::get_if<std::string>(&chosen)) co_return std::unexpected(std::move(*failure));
    if (auto* ready = std::get_if<ClientSet>(&chosen)) {
      clients = std::move(*ready);
    } else {
      auto& [probe, starts] = std::get<Joined>(chosen);
      if (starts) {
        auto executor = co_await asio::this_coro::executor;
        // As a task of its own, so that the waiters get an outcome even
        // when the query that started it is dropped.
        asio::co_spawn(executor, run_probe(shared_from_this(), probe), asio::detached);
      }
      auto waiting = await_probe(probe);
      auto outcome = co_await std::move(waiting);
      if (!outcome) co_return std::unexpected(std::move(outcome.error()));
      clients = std::move(*outcome);
    }
    kLog.debug("using clients: {}", client_ids_text(clients));
    auto task = [clients = std::move(clients), message = std::move(message), limit = options_.batch_limit] {
      return ask_learnt(clients, message, limit);
    };
    auto bounded = stream::with_timeout<MessageResult>(std::move(task), options_.query_limit);
    auto answer = co_await std::move(bounded);
    if (!answer) co_return std::unexpected(dns_failure("DNS query timeout"));
    co_return std::move(*answer);
  }

 private:
  using Outcome = std::expected<ClientSet, std::string>;
  // One probe at a time: queries that need one while it runs wait for
  // its outcome instead of broadcasting again.
  struct Probe {
    std::optional<Outcome> outcome;  // under the client's mutex
  };
  struct Joined {
    std::shared_ptr<Probe> probe;
    bool starts = false;
  };

  // The clients to ask now, the probe to wait for, or the query's error.
  std::variant<ClientSet, Joined, std::string> choose() {
    std::lock_guard lock(mutex_);
    const auto now = options_.now();
    if (!learnt_.empty() && now < check_deadline_) return learnt_;
    if (!learnt_.empty()) {
      check_deadline_ = now + options_.check_interval;
      if (!iface_.ipv4) return "no address on interface: " + iface_.name;
      if (now < expiry_ && *iface_.ipv4 == recorded_address_) {
        if (!iface_.netmask) return "no netmask on iface: " + iface_.name;
        if (*iface_.netmask == mask_of_prefix(recorded_prefix_)) return learnt_;
      }
      expiry_ = now + options_.expiry;
      if (!iface_.netmask) return std::string("no netmask");
      recorded_address_ = *iface_.ipv4;
      recorded_prefix_ = prefix_of_mask(*iface_.netmask);
    }
    if (probing_) return Joined{probing_, false};
    probing_ = std::make_shared<Probe>();
    return Joined{probing_, true};
  }

  static asio::awaitable<void> run_probe(std::shared_ptr<DhcpClient> self, std::shared_ptr<Probe> probe) {
    Outcome outcome = std::unexpected(std::string("dhcp probe failed"));
    try {
      auto probing = self->options_.probe(self->iface_);
      auto servers = co_await std::move(probing);
      if (!servers) {
        outcome = std::unexpected(std::move(servers.error()));
      } else if (!self->options_.build_clients) {
        outcome = ClientSet{};
      } else {
        const auto entries = learnt_entries(*servers);
        // The learnt servers are reached directly: in an empty map the
        // name "DIRECT" stands for the engine's own DIRECT outbound.
        auto direct_only = std::make_shared<stream::HandlerMap>();
        auto building = self->options_.build_clients(entries, nullptr, direct_only, ClientBuildSettings{});
        auto built = co_await std::move(building);
        outcome = ClientSet(std::move(built));
      }
    } catch (const std::exception& e) {
      outcome = std::unexpected(std::string("dhcp probe failed: ") + e.what());
    }
    stream::WaitPoints::Wakeups wake;
    {
      std::lock_guard lock(self->mutex_);
      if (outcome) self->learnt_ = *outcome;
      probe->outcome = std::move(outcome);
      self->probing_.reset();
      wake = self->waiters_.take();
    }
    wake.run();
  }

  asio::awaitable<Outcome> await_probe(std::shared_ptr<Probe> probe) {
    co_await stream::wait_until(mutex_, waiters_, [&probe] { return probe->outcome.has_value(); });
    std::lock_guard lock(mutex_);
    co_return *probe->outcome;
  }

  const session::OutboundInterface iface_;
  DhcpClientOptions options_;

  std::mutex mutex_;
  stream::WaitPoints waiters_;
  ClientSet learnt_;
  Clock::time_point check_deadline_;
  Clock::time_point expiry_;
  Ipv4Bytes recorded_address_{};
  unsigned recorded_prefix_ = 0;
  std::shared_ptr<Probe> probing_;
};

}  // namespace

UpstreamClientPtr make_dhcp_client(session::OutboundInterface iface, DhcpClientOptions options) {
  return std::make_shared<DhcpClient>(std::move(iface), std::move(options));
}

}  // namespace vexo::engine::dns
