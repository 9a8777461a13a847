#include "engine/proxy/anytls/anytls_relay.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include <fmt/format.h>

#include <array>
#include <exception>
#include <memory>
#include <utility>

#include "base/encoding/debug_text.hpp"
#include "base/encoding/utf8.hpp"
#include "base/log/log.hpp"
#include "engine/stream/memory_stream.hpp"

namespace vexo::engine::proxy::anytls {

namespace asio = boost::asio;
using stream::ProxyStream;
using stream::ProxyStreamPtr;

namespace {

constexpr log::Logger kLog("vexo_wg_core::anytls");

// Chunks the pipe holds per direction: about 64 KiB of relay reads.
constexpr std::size_t kPipeChunks = 4;

enum class Failure : std::uint8_t { PshWrite, Flush, FinWrite, FinFlush, PipeRead, FrameRead, PipeWrite, PipeShutdown };

// A peer's alert, fit for a log line.
std::string alert_text(std::span<const std::uint8_t> data) {
  const std::string_view raw(reinterpret_cast<const char*>(data.data()), data.size());
  return encoding::escape_control_bytes(encoding::utf8_lossy(raw));
}

class Relay : public std::enable_shared_from_this<Relay> {
 public:
  Relay(asio::any_io_executor executor, ProxyStreamPtr tls, ProxyStreamPtr pipe, ReadBuffer buffer, RelaySetup setup)
      : executor_(std::move(executor)),
        tls_(std::move(tls)),
        pipe_(std::move(pipe)),
        buffer_(std::move(buffer)),
        setup_(std::move(setup)) {}

  void start() {
    auto self = shared_from_this();
    asio::co_spawn(executor_, self->to_network(),
                   asio::bind_cancellation_slot(to_network_stop_.slot(), [self](std::exception_ptr e, bool clean) {
                     self->ended(false, clean && !e);
                   }));
    asio::co_spawn(executor_, self->from_network(),
                   asio::bind_cancellation_slot(from_network_stop_.slot(), [self](std::exception_ptr e, bool clean) {
                     self->ended(true, clean && !e);
                   }));
  }

  // On the relay's executor.
  void caller_gone() {
    if (!from_network_done_) from_network_stop_.emit(asio::cancellation_type::terminal);
  }

  const asio::any_io_executor& executor() const { return executor_; }

 private:
  asio::awaitable<bool> to_network() {
    const std::uint32_t id = setup_.stream_id;
    std::vector<std::uint8_t> out(kFrameHeaderSize + kRelayChunk);
    const std::span<std::uint8_t> payload = std::span(out).subspan(kFrameHeaderSize);
    for (;;) {
      auto n = co_await pipe_->read_some(payload);
      if (!n) co_return failed(Failure::PipeRead, n.error());
      if (*n == 0) break;
      write_frame_header(out.data(), kCmdPsh, id, static_cast<std::uint16_t>(*n));
      const std::span<const std::uint8_t> frame(out.data(), kFrameHeaderSize + *n);
      if (auto w = co_await tls_->write(frame); !w) co_return failed(Failure::PshWrite, w.error());
      // Small writes must not wait in a layer below for more to come.
      if (pipe_->buffered_bytes() == 0) {
        if (auto f = co_await tls_->flush(); !f) co_return failed(Failure::Flush, f.error());
      }
    }
    std::array<std::uint8_t, kFrameHeaderSize> fin{};
    write_frame_header(fin.data(), kCmdFin, id, 0);
    const std::span<const std::uint8_t> fin_bytes(fin);
    if (auto w = co_await tls_->write(fin_bytes); !w) co_return failed(Failure::FinWrite, w.error());
    if (auto f = co_await tls_->flush(); !f) co_return failed(Failure::FinFlush, f.error());
    co_return true;
  }

  asio::awaitable<bool> from_network() {
    const std::uint32_t id = setup_.stream_id;
    if (!setup_.first_bytes.empty()) {
      const std::vector<std::uint8_t> first = std::exchange(setup_.first_bytes, {});
      const std::span<const std::uint8_t> bytes(first);
      if (auto w = co_await pipe_->write(bytes); !w) co_return failed(Failure::PipeWrite, w.error());
    }
    for (;;) {
      auto frame = co_await read_frame(*tls_, buffer_);
      if (!frame) co_return failed(Failure::FrameRead, frame.error());
      if (frame->stream_id != id) {
        other_stream(*frame);
        continue;
      }
      switch (frame->command) {
        case kCmdPsh:
          if (!frame->data.empty()) {
            if (auto w = co_await pipe_->write(frame->data); !w) co_return failed(Failure::PipeWrite, w.error());
          }
          break;
        case kCmdFin:
          if (auto s = co_await pipe_->shutdown(); !s) (void)failed(Failure::PipeShutdown, s.error());
          co_return true;
        case kCmdAlert:
          if (setup_.inbound) {
            kLog.warn("anytls inbound alert from {}: {}", setup_.label, alert_text(frame->data));
          } else {
            kLog.warn("anytls {} alert: {}", setup_.label, alert_text(frame->data));
          }
          (void)co_await pipe_->shutdown();
          co_return false;
        default:
          break;  // settings and commands we do not know
      }
    }
  }

  void other_stream(const Frame& frame) const {
    if (!setup_.inbound) {
      kLog.debug("anytls {} ignores frame for unexpected stream id {}", setup_.label, frame.stream_id);
    } else if (frame.command == kCmdPsh) {
      kLog.warn("anytls inbound PSH on unexpected stream_id={} (expected {}) from {}, ignoring", frame.stream_id,
                setup_.stream_id, setup_.label);
    }
  }

  // Logs why a direction stopped; false, which ends the relay.
  bool failed(Failure what, const IoError& error) const {
    const std::string& e = error.message();
    const std::string& who = setup_.label;
    if (!setup_.inbound) {
      switch (what) {
        case Failure::PshWrite:
          kLog.debug("anytls {} send PSH failed: {}", who, e);
          break;
        case Failure::Flush:
          kLog.debug("anytls {} flush failed: {}", who, e);
          break;
        case Failure::FinWrite:
          kLog.debug("anytls {} send FIN failed: {}", who, e);
          break;
        case Failure::FinFlush:
          kLog.debug("anytls {} flush FIN failed: {}", who, e);
          break;
        case Failure::PipeRead:
          kLog.debug("anytls {} relay read error: {}", who, e);
          break;
        case Failure::FrameRead:
          kLog.debug("anytls {} read frame failed: {}", who, e);
          break;
        case Failure::PipeWrite:
          kLog.debug("anytls {} relay write failed: {}", who, e);
          break;
        case Failure::PipeShutdown:
          kLog.debug("anytls {} relay shutdown failed: {}", who, e);
          break;
      }
      return false;
    }
    switch (what) {
      case Failure::PshWrite:
        kLog.debug("anytls inbound PSH write failed (src={}): {}", who, e);
        break;
      case Failure::Flush:
      case Failure::FinFlush:
        kLog.debug("anytls inbound flush failed (src={}): {}", who, e);
        break;
      case Failure::FinWrite:
        kLog.debug("anytls inbound send FIN failed (src={}): {}", who, e);
        break;
      case Failure::PipeRead:
        kLog.debug("anytls inbound relay read error (src={}): {}", who, e);
        break;
      case Failure::FrameRead:
        kLog.debug("anytls inbound read frame error (src={}): {}", who, e);
        break;
      case Failure::PipeWrite:
        kLog.debug("anytls inbound relay write failed (src={}): {}", who, e);
        break;
      case Failure::PipeShutdown:
        break;
    }
    return false;
  }

  // A direction ended; an unclean end stops the other one too.
  void ended(bool from_network, bool clean) {
    (from_network ? from_network_done_ : to_network_done_) = true;
    if (clean) return;
    if (!to_network_done_) to_network_stop_.emit(asio::cancellation_type::terminal);
    if (!from_network_done_) from_network_stop_.emit(asio::cancellation_type::terminal);
  }

  asio::any_io_executor executor_;
  ProxyStreamPtr tls_;
  ProxyStreamPtr pipe_;  // the relay's end
  ReadBuffer buffer_;    // what was read from tls_ and not relayed yet
  RelaySetup setup_;
  asio::cancellation_signal to_network_stop_;
  asio::cancellation_signal from_network_stop_;
  bool to_network_done_ = false;
  bool from_network_done_ = false;
};

// The caller's end of the pipe; when it goes, the relay is told.
class CallerEnd final : public ProxyStream {
 public:
  CallerEnd(ProxyStreamPtr pipe, std::weak_ptr<Relay> relay) : pipe_(std::move(pipe)), relay_(std::move(relay)) {}
  ~CallerEnd() override {
    pipe_.reset();
    if (auto relay = relay_.lock()) {
      const asio::any_io_executor executor = relay->executor();
      asio::post(executor, [relay = std::move(relay)] { relay->caller_gone(); });
    }
  }

  asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    return pipe_->read_some(buf);
  }
  asio::awaitable<IoResult<void>> write(std::span<const std::uint8_t> data) override { return pipe_->write(data); }
  asio::awaitable<IoResult<void>> flush() override { return pipe_->flush(); }
  asio::awaitable<IoResult<void>> shutdown() override { return pipe_->shutdown(); }
  std::size_t buffered_bytes() const override { return pipe_->buffered_bytes(); }

 private:
  ProxyStreamPtr pipe_;
  std::weak_ptr<Relay> relay_;
};

}  // namespace

ProxyStreamPtr start_relay(const asio::any_io_executor& executor, ProxyStreamPtr tls, ReadBuffer buffer,
                           RelaySetup setup) {
  auto [caller, own] = stream::make_memory_stream_pair(executor, kPipeChunks);
  auto relay = std::make_shared<Relay>(executor, std::move(tls), std::move(own), std::move(buffer), std::move(setup));
  relay->start();
  return std::make_unique<CallerEnd>(std::move(caller), relay);
}

}  // namespace vexo::engine::proxy::anytls
