#include "engine/app/dns/doh/h2_peer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>
#include <exception>

namespace vexo::engine::dns::doh {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kReadChunk = 16 * 1024;
// nghttp2's output is gathered up to this much per write.
constexpr std::size_t kWriteChunk = 64 * 1024;

ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length, std::uint32_t* flags,
                  nghttp2_data_source* source, void*) {
  auto* body = static_cast<OutgoingBody*>(source->ptr);
  const std::size_t n = std::min(length, body->bytes.size() - body->sent);
  if (n > 0) std::memcpy(buf, body->bytes.data() + body->sent, n);
  body->sent += n;
  if (body->sent == body->bytes.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

}  // namespace

nghttp2_nv make_header(std::string_view name, std::string_view value) {
  // nghttp2 copies both (no NO_COPY flags), so views of short-lived texts do.
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

nghttp2_data_provider body_provider(OutgoingBody& body) {
  nghttp2_data_provider provider{};
  provider.source.ptr = &body;
  provider.read_callback = &read_body;
  return provider;
}

H2Peer::H2Peer(asio::any_io_executor strand, stream::ProxyStreamPtr stream)
    : strand_(std::move(strand)), stream_(std::move(stream)), finished_(strand_) {
  finished_.expires_at(asio::steady_timer::time_point::max());
}

void H2Peer::start() {
  reading_ = true;
  asio::co_spawn(strand_, read_loop(shared_from_this()),
                 asio::bind_cancellation_slot(read_cancel_.slot(), asio::detached));
  send_pending();
}

void H2Peer::send_pending() {
  if (ended_ || writing_) return;  // a running writer takes the new output before it stops
  writing_ = true;
  asio::co_spawn(strand_, write_loop(shared_from_this()),
                 asio::bind_cancellation_slot(write_cancel_.slot(), asio::detached));
}

void H2Peer::end(std::optional<std::string> failure) {
  if (ended_) return;
  ended_ = true;
  // Only an operation that waits is cancelled: a task that is running
  // right now (the one calling this) sees ended_ when it looks again.
  if (read_pending_) read_cancel_.emit(asio::cancellation_type::terminal);
  if (write_pending_) write_cancel_.emit(asio::cancellation_type::terminal);
  on_end(failure);
  task_gone();
}

void H2Peer::task_gone() {
  if (ended_ && !reading_ && !writing_) {
    stream_.reset();
    finished_.cancel();
  }
}

void H2Peer::end_if_done() {
  if (!ended_ && nghttp2_session_want_read(session_.get()) == 0 && nghttp2_session_want_write(session_.get()) == 0) {
    end(std::nullopt);
  }
}

asio::awaitable<void> H2Peer::wait_finished() {
  while (!(ended_ && !reading_ && !writing_)) {
    auto wait = finished_.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await std::move(wait);
  }
}

asio::awaitable<void> H2Peer::read_loop(std::shared_ptr<H2Peer> self) {
  std::vector<std::uint8_t> buf(kReadChunk);
  std::optional<std::string> failure;
  try {
    while (!self->ended_) {
      self->read_pending_ = true;
      auto op = self->stream_->read_some(std::span<std::uint8_t>(buf));
      auto got = co_await std::move(op);
      self->read_pending_ = false;
      if (self->ended_) break;
      if (!got) {
        failure = got.error().display();
        break;
      }
      if (*got == 0) break;
      const ssize_t rv = nghttp2_session_mem_recv(self->session_.get(), buf.data(), *got);
      if (rv < 0) {
        failure = std::string("http/2 error: ") + nghttp2_strerror(static_cast<int>(rv));
        break;
      }
      if (self->ended_) break;
      self->send_pending();
      self->end_if_done();
    }
  } catch (const std::exception& e) {
    if (!self->ended_) failure = e.what();
  }
  self->read_pending_ = false;
  self->reading_ = false;
  self->end(std::move(failure));
  self->task_gone();
}

asio::awaitable<void> H2Peer::write_loop(std::shared_ptr<H2Peer> self) {
  std::optional<std::string> failure;
  bool wrote_any = false;
  try {
    for (;;) {
      if (self->ended_) break;
      self->out_.clear();
      while (self->out_.size() < kWriteChunk) {
        const std::uint8_t* data = nullptr;
        const ssize_t n = nghttp2_session_mem_send(self->session_.get(), &data);
        if (n < 0) {
          failure = std::string("http/2 error: ") + nghttp2_strerror(static_cast<int>(n));
          break;
        }
        if (n == 0) break;
        self->out_.insert(self->out_.end(), data, data + n);
      }
      if (failure || self->ended_) break;
      if (self->out_.empty()) {
        if (!wrote_any) break;
        // Streams that buffer get their bytes out before the writer rests.
        self->write_pending_ = true;
        auto flush = self->stream_->flush();
        auto flushed = co_await std::move(flush);
        self->write_pending_ = false;
        if (!flushed && !self->ended_) failure = flushed.error().display();
        wrote_any = false;
        // New output may have been queued while the flush waited.
        if (failure || self->ended_ || nghttp2_session_want_write(self->session_.get()) == 0) break;
        continue;
      }
      self->write_pending_ = true;
      auto op = self->stream_->write(std::span<const std::uint8_t>(self->out_));
      auto wrote = co_await std::move(op);
      self->write_pending_ = false;
      if (self->ended_) break;
      if (!wrote) {
        failure = wrote.error().display();
        break;
      }
      wrote_any = true;
    }
  } catch (const std::exception& e) {
    if (!self->ended_) failure = e.what();
  }
  self->write_pending_ = false;
  self->writing_ = false;
  if (failure) self->end(std::move(failure));
  else if (!self->ended_) self->end_if_done();
  self->task_gone();
}

}  // namespace vexo::engine::dns::doh
