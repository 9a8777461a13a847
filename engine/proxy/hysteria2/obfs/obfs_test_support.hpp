#pragma once
// Test support of the obfuscation layers (header-only): scripted random
// sources, a hand-moved clock and a datagram socket the test plays.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/proxy/hysteria2/obfs/environment.hpp"
#include "engine/quic/datagram_socket.hpp"

namespace vexo::engine::proxy::hysteria2::obfs::test_support {

// Bytes count up from `start`; uniform draws come from the script in
// order and, once it is used up, are `bound` (the top of the range).
class ScriptedRandom final : public RandomSource {
 public:
  explicit ScriptedRandom(std::uint8_t start = 0) : next_(start) {}
  void fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = next_++;
  }
  std::uint64_t uniform(std::uint64_t bound) override {
    bounds.push_back(bound);
    if (script.empty()) return bound;
    const auto v = script.front();
    script.pop_front();
    return v > bound ? bound : v;
  }
  std::deque<std::uint64_t> script;
  std::deque<std::uint64_t> bounds;  // every bound asked for, in order

 private:
  std::uint8_t next_;
};

struct ManualClock {
  std::shared_ptr<std::chrono::steady_clock::time_point> now = std::make_shared<std::chrono::steady_clock::time_point>(
      std::chrono::steady_clock::time_point(std::chrono::hours(1)));
  Clock clock() const {
    return [now = now] { return *now; };
  }
  void advance(std::chrono::milliseconds d) const { *now += d; }
};

using Bytes = std::vector<std::uint8_t>;
inline const quic::UdpEndpoint kServer{boost::asio::ip::make_address("127.0.0.1"), 443};

inline quic::RecvSlot slot_for(std::span<std::uint8_t> buf) {
  quic::RecvSlot slot;
  slot.buf = buf;
  return slot;
}

// Receive buffers of the given sizes and their slots.
struct SlotSet {
  explicit SlotSet(const std::vector<std::size_t>& sizes) {
    for (auto n : sizes) storage.emplace_back(n);
    for (auto& b : storage) slots.push_back(slot_for(b));
  }
  SlotSet(const SlotSet&) = delete;
  SlotSet& operator=(const SlotSet&) = delete;
  // What slot i holds after a receive.
  Bytes datagram(std::size_t i) const {
    const auto& s = slots[i];
    return Bytes(s.buf.begin(), s.buf.begin() + static_cast<std::ptrdiff_t>(std::min(s.len, s.buf.size())));
  }
  std::vector<Bytes> storage;
  std::vector<quic::RecvSlot> slots;
};

// What a FakeSocket holds; the test keeps it after the socket went into a
// layer. Incoming messages are taken one per slot; `len` is the message's
// whole length even when the slot's buffer is shorter (so that a layer's
// check of that case can be reached), with the bytes that fit copied.
struct FakeSocketState {
  struct Message {
    quic::UdpEndpoint from;
    std::vector<std::uint8_t> bytes;
    std::size_t stride = 0;  // 0: the length
  };
  struct Sent {
    quic::UdpEndpoint to;
    std::vector<std::uint8_t> bytes;
  };

  explicit FakeSocketState(boost::asio::any_io_executor ex) : executor(ex), wake(ex) {}

  void push(quic::UdpEndpoint from, std::vector<std::uint8_t> bytes, std::size_t stride = 0) {
    incoming.push_back(Message{.from = from, .bytes = std::move(bytes), .stride = stride});
    wake.cancel();
  }
  void fail_next_receive(quic::IoError error) {
    receive_errors.push_back(std::move(error));
    wake.cancel();
  }

  boost::asio::any_io_executor executor;
  boost::asio::steady_timer wake;
  std::deque<Message> incoming;
  std::deque<quic::IoError> receive_errors;
  std::vector<Sent> sent;
  std::optional<quic::IoError> send_error;
  quic::UdpEndpoint local{boost::asio::ip::make_address("127.0.0.1"), 40000};
  bool closed = false;
  int receive_calls = 0;
};

class FakeSocket final : public quic::DatagramSocket {
 public:
  explicit FakeSocket(std::shared_ptr<FakeSocketState> state) : state_(std::move(state)) {}
  ~FakeSocket() override { state_->closed = true; }

  quic::IoResult<void> send_to(const quic::UdpEndpoint& to, std::span<const std::uint8_t> data) override {
    if (state_->closed) return std::unexpected(quic::IoError::other("socket closed"));
    if (state_->send_error) return std::unexpected(*state_->send_error);
    state_->sent.push_back({to, std::vector<std::uint8_t>(data.begin(), data.end())});
    return {};
  }
  quic::IoResult<std::size_t> try_receive(std::span<quic::RecvSlot> slots) override {
    ++state_->receive_calls;
    if (state_->closed) return std::unexpected(quic::IoError::other("socket closed"));
    if (!state_->receive_errors.empty()) {
      auto e = state_->receive_errors.front();
      state_->receive_errors.pop_front();
      return std::unexpected(e);
    }
    std::size_t n = 0;
    for (; n < slots.size() && !state_->incoming.empty(); ++n) {
      auto m = std::move(state_->incoming.front());
      state_->incoming.pop_front();
      auto& slot = slots[n];
      const auto fit = std::min(slot.buf.size(), m.bytes.size());
      if (fit > 0) std::memcpy(slot.buf.data(), m.bytes.data(), fit);
      slot.from = m.from;
      slot.len = m.bytes.size();
      slot.stride = m.stride == 0 ? m.bytes.size() : m.stride;
      slot.dst_ip.reset();
    }
    return n;
  }
  // Ends when something may be there; a cancelled wait ends as well
  // (the contract allows a wake-up that finds nothing).
  boost::asio::awaitable<quic::IoResult<void>> wait_readable() override {
    auto state = state_;
    if (!state->closed && state->incoming.empty() && state->receive_errors.empty()) {
      state->wake.expires_at(boost::asio::steady_timer::time_point::max());
      co_await state->wake.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    if (state->closed)
      co_return std::unexpected(
          quic::IoError::from_error_code(boost::system::error_code(boost::asio::error::operation_aborted)));
    co_return quic::IoResult<void>{};
  }
  quic::IoResult<quic::UdpEndpoint> local_endpoint() const override { return state_->local; }
  bool may_fragment() const override { return false; }
  void close() override {
    state_->closed = true;
    state_->wake.cancel();
  }
  boost::asio::any_io_executor get_executor() const override { return state_->executor; }

 private:
  std::shared_ptr<FakeSocketState> state_;
};

}  // namespace vexo::engine::proxy::hysteria2::obfs::test_support
