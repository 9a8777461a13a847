#include "engine/app/dispatcher/udp_sniff_hold.hpp"

#include <algorithm>
#include <functional>

#include "engine/common/sniffer/quic_sniffer.hpp"
#include "engine/common/sniffer/tls_sniffer.hpp"

namespace vexo::engine::dispatcher {

std::size_t SniffFlowIdHash::operator()(const SniffFlowId& id) const noexcept {
  std::hash<session::SocketAddr> h;
  return h(id.src) * 31 + h(id.dst);
}

SniffHoldBuffer::SniffHoldBuffer(SniffHoldOptions options) : options_(options) {
  options_.max_flows = std::max<std::size_t>(options_.max_flows, 1);
  options_.max_datagrams = std::max<std::size_t>(options_.max_datagrams, 1);
}

void SniffHoldBuffer::sweep(SteadyTime now) {
  if (last_cleanup_ && now - *last_cleanup_ < std::chrono::seconds(1)) return;
  last_cleanup_ = now;
  std::erase_if(flows_, [&](const auto& entry) {
    return std::holds_alternative<Decided>(entry.second.state) &&
           now - entry.second.last_seen >= options_.flow_lifetime;
  });
}

void evict_oldest_quic_flow(SniffHoldBuffer& buffer, SteadyTime now) {
  while (!buffer.flows_.empty() && buffer.flows_.size() >= buffer.options_.max_flows) {
    auto oldest = std::min_element(buffer.flows_.begin(), buffer.flows_.end(), [](const auto& a, const auto& b) {
      return a.second.last_seen < b.second.last_seen;
    });
    if (auto* holding = std::get_if<SniffHoldBuffer::Holding>(&oldest->second.state)) {
      for (auto& d : holding->held) buffer.release_list_.push_back(std::move(d));
      if (!buffer.immediate_deadline_) buffer.immediate_deadline_ = now;
    }
    buffer.flows_.erase(oldest);
  }
}

void SniffHoldBuffer::make_room(SteadyTime now) { evict_oldest_quic_flow(*this, now); }

SniffHoldOutcome SniffHoldBuffer::hold_datagram(const SniffFlowId& id, stream::UdpPacket datagram, SteadyTime now) {
  sweep(now);
  if (auto it = flows_.find(id); it != flows_.end()) {
    Flow& flow = it->second;
    flow.last_seen = now;
    if (auto* decided = std::get_if<Decided>(&flow.state)) return SniffPass{std::move(datagram), decided->name};
    auto& holding = std::get<Holding>(flow.state);
    sniffer::add_quic_initial(holding.assembly, datagram.data);
    holding.held.push_back(std::move(datagram));
    auto result = sniffer::parse_client_hello_sni(sniffer::crypto_prefix(holding.assembly));
    if (result.needs_more_data() && holding.held.size() < options_.max_datagrams) return SniffHeld{};
    std::optional<std::string> name = sniffer::routable_host(std::move(result));
    SniffReleased released{std::move(holding.held), name};
    flow.state = Decided{std::move(name)};
    return released;
  }

  if (!sniffer::quic_is_initial_like(datagram.data)) return SniffPass{std::move(datagram), std::nullopt};
  sniffer::QuicCryptoAssembly assembly;
  sniffer::add_quic_initial(assembly, datagram.data);
  auto result = sniffer::parse_client_hello_sni(sniffer::crypto_prefix(assembly));
  make_room(now);
  if (result.needs_more_data() && options_.max_datagrams > 1) {
    Holding holding{{}, std::move(assembly), now};
    holding.held.push_back(std::move(datagram));
    flows_.insert_or_assign(id, Flow{std::move(holding), now});
    deadlines_.emplace_back(now, id);
    return SniffHeld{};
  }
  std::optional<std::string> name = sniffer::routable_host(std::move(result));
  flows_.insert_or_assign(id, Flow{Decided{name}, now});
  SniffReleased released{{}, std::move(name)};
  released.datagrams.push_back(std::move(datagram));
  return released;
}

bool SniffHoldBuffer::stale(const std::pair<SteadyTime, SniffFlowId>& entry) const {
  auto it = flows_.find(entry.second);
  if (it == flows_.end()) return true;
  const auto* holding = std::get_if<Holding>(&it->second.state);
  return holding == nullptr || holding->started != entry.first;
}

std::optional<SteadyTime> SniffHoldBuffer::next_hold_deadline() {
  while (!deadlines_.empty() && stale(deadlines_.front())) deadlines_.pop_front();
  std::optional<SteadyTime> candidate;
  if (!deadlines_.empty()) candidate = deadlines_.front().first + options_.hold_time;
  if (!immediate_deadline_) return candidate;
  if (!candidate) return immediate_deadline_;
  return std::min(*candidate, *immediate_deadline_);
}

std::vector<stream::UdpPacket> SniffHoldBuffer::expire_held(SteadyTime now) {
  std::vector<stream::UdpPacket> out = std::move(release_list_);
  release_list_.clear();
  immediate_deadline_.reset();
  while (!deadlines_.empty()) {
    if (stale(deadlines_.front())) {
      deadlines_.pop_front();
      continue;
    }
    auto [started, id] = deadlines_.front();
    if (started + options_.hold_time > now) break;
    deadlines_.pop_front();
    Flow& flow = flows_.at(id);
    auto held = std::move(std::get<Holding>(flow.state).held);
    flow.state = Decided{};
    for (auto& d : held) out.push_back(std::move(d));
  }
  return out;
}

}  // namespace vexo::engine::dispatcher
