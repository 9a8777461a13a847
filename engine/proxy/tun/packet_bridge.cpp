/*
 * Wraps a pair of packet queues as a bridge's reader and writer, and keeps bridges by key in a
 * process-wide map. One mutex guards the map only: a lookup copies the bridge out, and packets
 * then flow through its two ends without touching the registry.
 */
#include "engine/proxy/tun/packet_bridge.hpp"

#include <map>
#include <mutex>

namespace vexo::engine::proxy::tun {
namespace {

class QueueReader final : public PacketReader {
 public:
  explicit QueueReader(ipstack::PacketQueuePtr queue) : queue_(std::move(queue)) {}
  boost::asio::awaitable<session::IoResult<std::optional<Packet>>> read() override {
    auto op = queue_->pop();
    // The queue's end comes out as a successful result holding no packet, not as an error.
    co_return co_await std::move(op);
  }

 private:
  ipstack::PacketQueuePtr queue_;
};

class QueueWriter final : public PacketWriter {
 public:
  explicit QueueWriter(ipstack::PacketQueuePtr queue) : queue_(std::move(queue)) {}
  boost::asio::awaitable<session::IoResult<void>> write(Packet packet) override {
    auto op = queue_->push(std::move(packet));
    if (!co_await std::move(op)) {
      co_return std::unexpected(session::IoError(session::IoErrorKind::BrokenPipe, "packet bridge closed"));
    }
    co_return session::IoResult<void>{};
  }

 private:
  ipstack::PacketQueuePtr queue_;
};

struct Registry {
  std::mutex mutex;
  std::map<std::string, PacketBridge, std::less<>> bridges;
};

Registry& registry() {
  // Built on the first call, so even a static initialiser elsewhere can register a bridge.
  static Registry instance;
  return instance;
}

}  // namespace

PacketBridge make_queue_packet_bridge(ipstack::PacketQueuePtr inbound, ipstack::PacketQueuePtr outbound) {
  return PacketBridge{std::make_shared<QueueReader>(std::move(inbound)),
                      std::make_shared<QueueWriter>(std::move(outbound))};
}

void register_packet_bridge(const std::string& key, PacketBridge bridge) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.bridges.insert_or_assign(key, std::move(bridge));
}

void unregister_packet_bridge(const std::string& key) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // If the map held the last reference, the reader and writer are destroyed here under the lock,
  // so their destructors must not call back into the registry.
  r.bridges.erase(key);
}

std::optional<PacketBridge> find_packet_bridge(const std::string& key) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.bridges.find(key);
  if (it == r.bridges.end()) return std::nullopt;
  // The copy shares ownership, so both ends outlive a later unregister or replacement.
  return it->second;
}

}  // namespace vexo::engine::proxy::tun
