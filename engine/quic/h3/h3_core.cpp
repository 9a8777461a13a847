/*
 * Moves bytes between the streams of a QUIC connection and one nghttp3 connection. start() comes
 * first: it binds three outgoing streams, then spawns the writing and accepting tasks. Incoming
 * bytes go from read_loop through feed() into nghttp3, whose callbacks reach the subclass;
 * outgoing ones go from write_loop into a slot's queue, which send_loop drains. The tasks share
 * slots_ and failure_ without a lock and rely on one executor, so state read before a suspension
 * may have changed after it.
 */
#include "engine/quic/h3/h3_core.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <utility>

namespace vexo::engine::quic::h3 {

namespace {

namespace asio = boost::asio;

// The largest header block either side takes: Hysteria's authentication
// needs about 2 KiB (its padding), a web server's answer a few hundred bytes.
constexpr std::uint64_t kMaxFieldSection = 64 * 1024;
constexpr std::size_t kReadChunk = 16 * 1024;

IoError critical_stream_closed(const std::string& how) {
  return IoError(IoErrorKind::InvalidData, "HTTP/3 control stream error: the peer closed a critical stream" + how);
}

}  // namespace

// executor_ is read from conn_, as the parameter has been moved from by then; this needs conn_
// declared before it. The timer is a signal: cancelling it wakes the writer.
H3Core::H3Core(QuicConnectionPtr conn)
    : conn_(std::move(conn)),
      executor_(conn_->get_executor()),
      writer_wake_(executor_, asio::steady_timer::time_point::max()) {}

H3Core::~H3Core() {
  if (h3_ != nullptr) nghttp3_conn_del(h3_);
}

asio::awaitable<IoResult<void>> H3Core::start(bool server) {
  nghttp3_callbacks callbacks{};
  callbacks.acked_stream_data = on_acked;
  callbacks.stream_close = on_stream_close;
  callbacks.stop_sending = on_stop_sending;
  callbacks.reset_stream = on_reset_stream;
  // Comes after the core's own entries, so a subclass adds to the table or replaces an entry.
  set_callbacks(callbacks);
  nghttp3_settings settings;
  nghttp3_settings_default(&settings);
  settings.max_field_section_size = kMaxFieldSection;
  const int rv = server ? nghttp3_conn_server_new(&h3_, &callbacks, &settings, nghttp3_mem_default(), this)
                        : nghttp3_conn_client_new(&h3_, &callbacks, &settings, nghttp3_mem_default(), this);
  if (rv != 0) {
    h3_ = nullptr;
    co_return std::unexpected(IoError::other(std::string("HTTP/3 setup failed: ") + nghttp3_strerror(rv)));
  }
  // Only the GOAWAY we never send reads this; streams are limited by QUIC.
  if (server) nghttp3_conn_set_max_client_streams_bidi(h3_, std::uint64_t{1} << 60);

  // Control, QPACK encoder and QPACK decoder stream, in that order. On a fresh connection a
  // client's ids here are 2, 6 and 10.
  std::array<std::int64_t, 3> ids{};
  for (auto& id : ids) {
    auto stream = co_await conn_->open_uni_stream();
    if (!stream) {
      co_return std::unexpected(
          IoError(stream.error().kind(), "HTTP/3 control stream could not be opened: " + stream.error().message()));
    }
    id = (*stream)->id();
    // These streams are only written to, so they get a slot for the writer but no read_loop.
    auto slot = std::make_shared<Slot>();
    slot->stream = std::move(*stream);
    slots_[id] = std::move(slot);
  }
  if (nghttp3_conn_bind_control_stream(h3_, ids[0]) != 0 || nghttp3_conn_bind_qpack_streams(h3_, ids[1], ids[2]) != 0) {
    co_return std::unexpected(IoError::other("HTTP/3 setup failed: control streams not taken"));
  }
  // Tasks start last, once nghttp3 has its outgoing streams, so an error return above leaves none
  // running.
  spawn(write_loop(shared_from_this()));
  spawn(accept_loop(true, shared_from_this()));
  if (server) spawn(accept_loop(false, shared_from_this()));
  co_return IoResult<void>{};
}

void H3Core::adopt(QuicStreamPtr stream, Bytes initial) {
  auto slot = std::make_shared<Slot>();
  slot->stream = std::move(stream);
  slots_[slot->stream->id()] = slot;
  spawn(read_loop(std::move(slot), std::move(initial), shared_from_this()));
}

H3Core::Slot* H3Core::find(std::int64_t id) {
  const auto it = slots_.find(id);
  return it == slots_.end() ? nullptr : it->second.get();
}

void H3Core::spawn(asio::awaitable<void> task) {
  // A list, because each running task uses its signal's slot and an iterator to it, and both must
  // stay valid while other entries come and go.
  const auto it = cancels_.emplace(cancels_.end());
  // A cancelled task ends with operation_aborted thrown; nothing to report.
  asio::co_spawn(executor_, std::move(task),
                 asio::bind_cancellation_slot(
                     it->slot(), [self = shared_from_this(), it](std::exception_ptr) { self->cancels_.erase(it); }));
}

void H3Core::shutdown() {
  // Fails first, so that waiting requests get this error before the tasks are cancelled. No code
  // is given, so this does not close the QUIC connection itself.
  fail(IoError(IoErrorKind::ConnectionAborted, "HTTP/3 side closed"), std::nullopt);
  for (auto& cancel : cancels_) cancel.emit(asio::cancellation_type::terminal);
}

void H3Core::wake_writer() {
  // A writer that is not waiting asks nghttp3 again before it sleeps, so no wake-up is lost.
  if (writer_armed_) writer_wake_.cancel();
}

void H3Core::fail(IoError error, std::optional<std::uint64_t> app_code) {
  if (failure_) return;
  // Set before the close below, so that an accept error caused by that close finds it set and
  // cannot replace the real cause.
  failure_ = error;
  writer_wake_.cancel();
  fail_all(*failure_);
  if (app_code) conn_->close(*app_code, "HTTP/3 error");
}

void H3Core::reset_stream(std::int64_t id, std::uint64_t app_code) {
  if (Slot* slot = find(id)) {
    // Emptied so that a running send_loop neither writes more nor shuts the stream down after the
    // reset.
    slot->out.clear();
    slot->fin = false;
    slot->stream->reset(app_code);
  }
}

void H3Core::accept_request_stream(QuicStreamPtr stream) { adopt(std::move(stream)); }

asio::awaitable<void> H3Core::accept_loop(bool uni, Keep) {
  while (!failure_) {
    // Two statements: GCC 12 miscompiles co_await inside ?:.
    IoResult<QuicStreamPtr> stream = std::unexpected(IoError::other(""));
    if (uni) stream = co_await conn_->accept_uni_stream();
    else stream = co_await conn_->accept_bidi_stream();
    if (!stream) {
      fail(IoError(stream.error().kind(), "HTTP/3 connection ended: " + stream.error().message()), std::nullopt);
      break;
    }
    if (failure_) break;
    if (uni) adopt(std::move(*stream));
    else accept_request_stream(std::move(*stream));
  }
}

asio::awaitable<void> H3Core::read_loop(SlotPtr slot, Bytes initial, Keep) {
  const std::int64_t id = slot->stream->id();
  // Bytes read earlier must go in before the first read, or nghttp3 would see the stream out of
  // order.
  if (!initial.empty() && !feed(*slot, initial, false)) co_return;
  std::vector<std::uint8_t> buf(kReadChunk);
  while (!failure_ && !slot->closed) {
    auto n = co_await slot->stream->read_some(buf);
    // During the read another task may have failed the connection, or nghttp3 closed this stream;
    // the bytes are then dropped.
    if (failure_ || slot->closed) break;
    if (!n) {
      read_failed(*slot, n.error());
      break;
    }
    // A read of zero bytes is the end of the stream, so nghttp3 gets the end as an empty feed with
    // fin set.
    const bool fin = *n == 0;
    if (!feed(*slot, std::span<const std::uint8_t>(buf.data(), *n), fin)) break;
    if (fin) {
      if (is_request_stream(id)) request_finished(id);
      break;
    }
  }
}

void H3Core::read_failed(Slot& slot, const IoError& error) {
  const std::int64_t id = slot.stream->id();
  if (error.kind() == IoErrorKind::ConnectionAborted) {
    fail(IoError(error.kind(), "HTTP/3 connection ended: " + error.message()), std::nullopt);
    return;
  }
  if (is_request_stream(id)) {
    // The cause is reported before the close, which runs on_stream_close: its stream_closed hook
    // would otherwise end the request with a vaguer error.
    request_read_failed(id, error);
    nghttp3_conn_close_stream(h3_, id, NGHTTP3_H3_NO_ERROR);
    return;
  }
  // The peer's control and QPACK streams must stay open as long as the
  // connection; an unknown kind of stream may end as it likes.
  if (nghttp3_conn_close_stream(h3_, id, NGHTTP3_H3_NO_ERROR) == NGHTTP3_ERR_H3_CLOSED_CRITICAL_STREAM) {
    fail(critical_stream_closed(" (" + error.message() + ")"), NGHTTP3_H3_CLOSED_CRITICAL_STREAM);
  }
}

bool H3Core::feed(Slot& slot, std::span<const std::uint8_t> data, bool fin) {
  const std::int64_t id = slot.stream->id();
  // Callbacks run inside this call and may erase the slot from slots_; the SlotPtr held by
  // read_loop keeps the reference valid.
  const nghttp3_ssize rv = nghttp3_conn_read_stream(h3_, id, data.data(), data.size(), fin ? 1 : 0);
  if (rv < 0) {
    const int code = static_cast<int>(rv);
    IoError error = critical_stream_closed("");
    if (is_request_stream(id)) {
      error = protocol_error(id, code, fin && data.empty());
    } else if (code != NGHTTP3_ERR_H3_CLOSED_CRITICAL_STREAM) {
      error = IoError(IoErrorKind::InvalidData, std::string("HTTP/3 control stream error: ") + nghttp3_strerror(code));
    }
    fail(std::move(error), nghttp3_err_infer_quic_app_error_code(code));
    return false;
  }
  after_read();
  // What was read may give nghttp3 something to send, such as QPACK decoder instructions.
  wake_writer();
  return !failure_;
}

asio::awaitable<void> H3Core::write_loop(Keep keep) {
  std::array<nghttp3_vec, 16> vec{};
  while (!failure_) {
    std::int64_t id = -1;
    int fin = 0;
    const nghttp3_ssize count = nghttp3_conn_writev_stream(h3_, &id, &fin, vec.data(), vec.size());
    if (count < 0) {
      const int code = static_cast<int>(count);
      fail(IoError::other(std::string("HTTP/3 error: ") + nghttp3_strerror(code)),
           nghttp3_err_infer_quic_app_error_code(code));
      break;
    }
    // No stream has anything to send. Nothing suspends between this answer and the wait, so a
    // wake-up cannot fall in between.
    if (id < 0) {
      writer_armed_ = true;
      writer_wake_.expires_at(asio::steady_timer::time_point::max());
      auto [ec] = co_await writer_wake_.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)ec;
      writer_armed_ = false;
      continue;
    }
    Bytes data;
    // Pieces of 3 and 200 bytes become one buffer of 203, and both offsets move by 203. With fin
    // alone the buffer is empty and they move by 0.
    for (nghttp3_ssize i = 0; i < count; ++i) data.insert(data.end(), vec[i].base, vec[i].base + vec[i].len);
    // Copied: nghttp3 may forget the bytes now.
    if (nghttp3_conn_add_write_offset(h3_, id, data.size()) != 0 ||
        nghttp3_conn_add_ack_offset(h3_, id, data.size()) != 0) {
      fail(IoError::other("HTTP/3 error: stream offsets refused"), NGHTTP3_H3_INTERNAL_ERROR);
      break;
    }
    const auto it = slots_.find(id);
    // The offsets have moved already, so nghttp3 does not offer the dropped bytes again.
    if (it == slots_.end() || it->second->closed) continue;
    const SlotPtr& slot = it->second;
    if (!data.empty()) slot->out.push_back(std::move(data));
    if (fin != 0) slot->fin = true;
    // One sender per stream keeps its buffers in order; a running one picks up what was just
    // queued.
    if (!slot->sending) {
      slot->sending = true;
      spawn(send_loop(slot, keep));
    }
  }
}

asio::awaitable<void> H3Core::send_loop(SlotPtr slot, Keep) {
  for (;;) {
    if (!slot->out.empty()) {
      // Taken out before the write suspends, because write_loop may push to the queue and
      // reset_stream may clear it meanwhile.
      Bytes data = std::move(slot->out.front());
      slot->out.pop_front();
      auto written = co_await slot->stream->write(data);
      // A stream that cannot be written any more: its reader or the
      // connection reports why.
      if (!written) slot->out.clear();
      continue;
    }
    if (slot->fin) {
      // Cleared before the suspension so that shutdown is not repeated; it is reached only with an
      // empty queue, so the end follows the data.
      slot->fin = false;
      auto ended = co_await slot->stream->shutdown();
      (void)ended;
      continue;
    }
    break;
  }
  // Nothing has suspended since the queue was found empty, so write_loop cannot have queued bytes
  // that no sender would take.
  slot->sending = false;
}

int H3Core::on_acked(nghttp3_conn*, std::int64_t, std::uint64_t, void*, void*) { return 0; }

int H3Core::on_stream_close(nghttp3_conn*, std::int64_t id, std::uint64_t, void* user, void*) {
  auto* self = static_cast<H3Core*>(user);
  if (const auto it = self->slots_.find(id); it != self->slots_.end()) {
    // read_loop holds the slot itself and does not look in the map, so this flag is what stops it.
    it->second->closed = true;
    // Tasks still running on the stream keep it until they end.
    self->slots_.erase(it);
  }
  self->stream_closed(id);
  return 0;
}

// nghttp3 gives up a stream it cannot read (a malformed message) by
// asking for both.
int H3Core::on_stop_sending(nghttp3_conn*, std::int64_t id, std::uint64_t code, void* user, void*) {
  auto* self = static_cast<H3Core*>(user);
  self->reset_stream(id, code);
  // Other kinds of stream are just reset, as no request waits on them.
  if (is_request_stream(id)) self->request_abandoned(id, code);
  return 0;
}

int H3Core::on_reset_stream(nghttp3_conn*, std::int64_t id, std::uint64_t code, void* user, void*) {
  auto* self = static_cast<H3Core*>(user);
  self->reset_stream(id, code);
  if (is_request_stream(id)) self->request_abandoned(id, code);
  return 0;
}

}  // namespace vexo::engine::quic::h3
