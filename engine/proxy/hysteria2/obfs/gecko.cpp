#include "engine/proxy/hysteria2/obfs/gecko.hpp"

#include <algorithm>
#include <cstring>

#include "base/log/log.hpp"
#include "engine/proxy/hysteria2/obfs/salamander.hpp"

namespace vexo::engine::proxy::hysteria2::obfs {

namespace {

constexpr log::Logger kLog("vexo_wg_core::hysteria2");

constexpr std::uint8_t kLongHeaderBit = 0x80;
constexpr std::size_t kFrameHeader = 5;
constexpr std::uint8_t kMinChunks = 2;
constexpr std::uint8_t kMaxChunks = 8;

void drop_malformed(const char* reason) { kLog.trace("dropping malformed gecko frame", {{"reason", reason}}); }
void drop_chunk(const char* reason) { kLog.trace("dropping gecko chunk", {{"reason", reason}}); }

void fill_slot(quic::RecvSlot& slot, std::span<const std::uint8_t> data, const quic::UdpEndpoint& from,
               const std::optional<boost::asio::ip::address>& dst_ip) {
  if (!data.empty()) std::memmove(slot.buf.data(), data.data(), data.size());
  slot.from = from;
  slot.len = data.size();
  slot.stride = data.size();
  slot.dst_ip = dst_ip;
}

}  // namespace

Gecko::Gecko(quic::DatagramSocketPtr inner, GeckoSizes sizes, RandomSourcePtr random, Clock clock)
    : LayeredSocket(std::move(inner)),
      sizes_(sizes),
      random_(std::move(random)),
      clock_(std::move(clock)),
      last_sweep_(clock_()) {}

quic::IoResult<void> Gecko::send_to(const quic::UdpEndpoint& to, std::span<const std::uint8_t> data) {
  if (data.empty() || (data[0] & kLongHeaderBit) == 0) return inner_->send_to(to, data);
  const auto id = static_cast<std::uint8_t>(message_counter_.fetch_add(1, std::memory_order_relaxed));
  const auto count = static_cast<std::uint8_t>(kMinChunks + random_->uniform(kMaxChunks - kMinChunks));
  const std::size_t n = data.size();
  const std::size_t share = n / count;
  for (std::uint8_t i = 0; i < count; ++i) {
    const std::size_t offset = share * i;
    const std::size_t k = i + 1 < count ? share : n - offset;
    // On the wire (with the salt) the datagram is between u and max bytes.
    const std::size_t u = std::max(sizes_.min, k + kGeckoFrameOverhead);
    const std::size_t v = sizes_.max;
    std::size_t pad = 0;
    if (v >= u) pad = static_cast<std::size_t>(random_->uniform(v - u)) + u - k - kGeckoFrameOverhead;
    frame_.resize(kFrameHeader + pad + k);
    frame_[0] = kLongHeaderBit;
    frame_[1] = id;
    frame_[2] = static_cast<std::uint8_t>(i * 16 + count);
    frame_[3] = static_cast<std::uint8_t>(pad >> 8);
    frame_[4] = static_cast<std::uint8_t>(pad & 0xff);
    random_->fill(std::span(frame_).subspan(kFrameHeader, pad));
    if (k > 0) std::memcpy(frame_.data() + kFrameHeader + pad, data.data() + offset, k);
    if (auto sent = inner_->send_to(to, frame_); !sent) return sent;
  }
  return {};
}

void Gecko::erase_partial(std::map<Key, Partial>::iterator it) {
  partial_bytes_ -= it->second.bytes;
  partial_order_.erase(it->second.order);
  partial_.erase(it);
}

void Gecko::erase_recent(std::map<Key, DeadlineOrder::iterator>::iterator it) {
  recent_order_.erase(it->second);
  recent_.erase(it);
}

void Gecko::sweep(TimePoint now) {
  // A deadline equal to now stays. Partial messages go by their own
  // deadline too: their recent key may have been pushed out by the cap.
  while (!recent_order_.empty() && recent_order_.begin()->first < now) {
    erase_recent(recent_.find(recent_order_.begin()->second));
  }
  while (!partial_order_.empty() && partial_order_.begin()->first < now) {
    erase_partial(partial_.find(partial_order_.begin()->second));
  }
  last_sweep_ = now;
}

void Gecko::take_frame(const quic::RecvSlot& slot, std::span<const std::uint8_t> frame, TimePoint now) {
  if (frame.size() < kFrameHeader) return drop_malformed("gecko frame truncated");
  const std::uint8_t index = frame[2] >> 4;
  const std::uint8_t count = frame[2] & 0x0f;
  if (count < kMinChunks || count > kMaxChunks || index >= count) return drop_malformed("gecko frame invalid");
  const std::size_t pad = std::size_t{frame[3]} << 8 | frame[4];
  if (frame.size() < kFrameHeader + pad) return drop_malformed("gecko frame truncated");
  const auto chunk = frame.subspan(kFrameHeader + pad);

  Key key{slot.from, frame[1]};
  auto it = partial_.find(key);
  if (it == partial_.end()) {
    if (recent_.contains(key)) return drop_chunk("straggler");
    if (partial_.size() >= kGeckoMaxPartialMessages) erase_partial(partial_.find(partial_order_.begin()->second));
    // The recent keys are capped as well: without it a stream of new ids
    // from ever new source addresses would grow them without bound until
    // the next sweep.
    if (recent_.size() >= kGeckoMaxRecentKeys) erase_recent(recent_.find(recent_order_.begin()->second));
    const auto deadline = now + kGeckoMessageLifetime;
    Partial fresh;
    fresh.count = count;
    fresh.chunks.resize(count);
    fresh.order = partial_order_.emplace(deadline, key);
    it = partial_.emplace(key, std::move(fresh)).first;
    recent_.emplace(key, recent_order_.emplace(deadline, key));
  }
  auto& message = it->second;
  if (message.count != count) return drop_chunk("count mismatch");
  if (message.chunks[index]) return drop_chunk("duplicate");
  // Room for the chunk: the oldest partial messages go first; when this
  // message is the oldest, it goes itself.
  while (partial_bytes_ + chunk.size() > kGeckoMaxPartialBytes) {
    auto oldest = partial_.find(partial_order_.begin()->second);
    const bool self = oldest == it;
    erase_partial(oldest);
    if (self) return drop_chunk("reassembly memory full");
  }
  message.chunks[index].emplace(chunk.begin(), chunk.end());
  message.bytes += chunk.size();
  partial_bytes_ += chunk.size();
  if (++message.received < message.count) return;

  Pending done{.data = {}, .from = slot.from, .dst_ip = slot.dst_ip};
  std::size_t total = 0;
  for (const auto& c : message.chunks) total += c->size();
  done.data.reserve(total);
  for (const auto& c : message.chunks) done.data.insert(done.data.end(), c->begin(), c->end());
  erase_partial(it);
  pending_.push_back(std::move(done));
}

std::size_t Gecko::hand_out(std::span<quic::RecvSlot> slots) {
  std::size_t filled = 0;
  while (filled < slots.size() && !pending_.empty()) {
    auto& next = pending_.front();
    auto& slot = slots[filled];
    if (next.data.size() > slot.buf.size()) {
      kLog.debug("gecko: reassembled packet of {} bytes does not fit the QUIC receive buffer of {} bytes, dropped",
                 next.data.size(), slot.buf.size());
    } else {
      fill_slot(slot, next.data, next.from, next.dst_ip);
      ++filled;
    }
    pending_.pop_front();
  }
  return filled;
}

quic::IoResult<std::size_t> Gecko::try_receive(std::span<quic::RecvSlot> slots) {
  if (!pending_.empty()) return hand_out(slots);
  auto got = inner_->try_receive(slots);
  if (!got) return got;
  const auto now = clock_();
  if (now - last_sweep_ >= kGeckoSweepInterval) sweep(now);

  // A single plain datagram stays in its buffer (moved forward when
  // needed) while nothing is queued ahead of it; everything else goes
  // through the queue, so the order of arrival holds.
  std::size_t delivered = 0;
  for (std::size_t i = 0; i < *got; ++i) {
    auto& slot = slots[i];
    const std::size_t len = std::min(slot.len, slot.buf.size());
    const std::size_t stride = slot.stride == 0 ? len : slot.stride;
    const std::span<const std::uint8_t> bytes(slot.buf.data(), len);
    if (len > 0 && stride >= len && (bytes[0] & kLongHeaderBit) == 0 && pending_.empty()) {
      slot.len = slot.stride = len;
      if (i != delivered) move_message(slot, slots[delivered]);
      ++delivered;
      continue;
    }
    for (std::size_t offset = 0; offset < len; offset += stride) {
      const auto segment = bytes.subspan(offset, std::min(stride, len - offset));
      if ((segment[0] & kLongHeaderBit) != 0) {
        take_frame(slot, segment, now);
      } else {
        pending_.push_back(Pending{.data = {segment.begin(), segment.end()}, .from = slot.from, .dst_ip = slot.dst_ip});
      }
    }
  }
  return delivered + hand_out(slots.subspan(delivered));
}

boost::asio::awaitable<quic::IoResult<void>> Gecko::wait_readable() {
  if (!pending_.empty()) co_return quic::IoResult<void>{};
  co_return co_await inner_->wait_readable();
}

quic::DatagramSocketPtr make_gecko_socket(quic::DatagramSocketPtr base, std::string password, GeckoSizes sizes,
                                          RandomSourcePtr random, Clock clock) {
  auto salamander = std::make_unique<Salamander>(std::move(base), std::move(password), random);
  return std::make_unique<Gecko>(std::move(salamander), sizes, std::move(random), std::move(clock));
}

}  // namespace vexo::engine::proxy::hysteria2::obfs
