// The asynchronous shell of the HTTP/2 client connection: the driver's
// read and write tasks around the sans-I/O session, and the stream handles.
// Everything that touches the session runs on the connection's strand; a
// call from another executor is moved there by co_spawn and resumes on its
// own executor when the strand's part is done. Waiters sleep on timers of
// the strand that the session's events cancel.

#include "engine/proxy/transport/h2/h2_client.hpp"

#include <nghttp2/nghttp2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>

#include "engine/proxy/transport/h2/h2_session.hpp"

namespace vexo::engine::proxy::transport::h2 {

namespace asio = boost::asio;
using session::IoError;
using session::IoErrorKind;

namespace {

constexpr std::size_t kReadChunk = 16 * 1024;
// nghttp2's output is gathered up to this much per write.
constexpr std::size_t kWriteChunk = 64 * 1024;
// What a closing connection gives its last write (the GOAWAY).
constexpr std::chrono::seconds kCloseFlush{1};

using Timer = asio::steady_timer;

Timer idle_timer(const asio::any_io_executor& ex) { return Timer(ex, Timer::time_point::max()); }

// Sleeps until `timer` is cancelled by a wake-up; a cancelled caller ends
// with operation_aborted (the wake-up and the cancellation look alike to
// the timer, the coroutine's state tells them apart).
asio::awaitable<void> sleep_on(Timer& timer) {
  auto wait = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_await std::move(wait);
  const auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

H2Error closed_error(std::string text = "connection closed") {
  return H2Error{H2Error::Kind::Closed, 0, std::nullopt, std::move(text)};
}

// A stream record with its two waiters: the reading task (response,
// next_data) and the writing task (send_some, end_stream, reset).
struct ShellStream final : StreamRecord {
  explicit ShellStream(const asio::any_io_executor& ex) : reader(idle_timer(ex)), writer(idle_timer(ex)) {}
  Timer reader;
  Timer writer;
};

class Connection;

class RequestStream final : public H2RequestStream {
 public:
  RequestStream(std::shared_ptr<Connection> connection, std::shared_ptr<ShellStream> record)
      : connection_(std::move(connection)), record_(std::move(record)) {}
  ~RequestStream() override;

  asio::awaitable<H2Result<ResponseHead>> response() override;
  asio::awaitable<H2Result<std::optional<std::vector<std::uint8_t>>>> next_data() override;
  void release(std::size_t n) override;
  asio::awaitable<H2Result<std::size_t>> send_some(std::span<const std::uint8_t> data) override;
  asio::awaitable<H2Result<void>> end_stream() override;
  asio::awaitable<H2Result<void>> reset(std::uint32_t code) override;

 private:
  static asio::awaitable<H2Result<ResponseHead>> response_here(std::shared_ptr<ShellStream> s);
  static asio::awaitable<H2Result<std::optional<std::vector<std::uint8_t>>>> next_data_here(
      std::shared_ptr<ShellStream> s);
  static asio::awaitable<H2Result<std::size_t>> send_here(std::shared_ptr<Connection> c, std::shared_ptr<ShellStream> s,
                                                          std::span<const std::uint8_t> data);
  static asio::awaitable<H2Result<void>> end_here(std::shared_ptr<Connection> c, std::shared_ptr<ShellStream> s);
  static asio::awaitable<H2Result<void>> reset_here(std::shared_ptr<Connection> c, std::shared_ptr<ShellStream> s,
                                                    std::uint32_t code);

  std::shared_ptr<Connection> connection_;
  std::shared_ptr<ShellStream> record_;
};

class Connection final : public H2ClientConnection,
                         public SessionObserver,
                         public std::enable_shared_from_this<Connection> {
 public:
  Connection(asio::any_io_executor strand, stream::ProxyStreamPtr stream, ClientSettings settings)
      : strand_(std::move(strand)),
        stream_(std::move(stream)),
        settings_(std::move(settings)),
        remote_max_(settings_.streams_before_settings),
        changed_(idle_timer(strand_)),
        write_wake_(idle_timer(strand_)),
        read_wake_(idle_timer(strand_)),
        finished_(idle_timer(strand_)),
        close_timer_(strand_) {}

  H2Result<void> init() {
    auto made = ClientSession::create(settings_, *this);
    if (!made) return std::unexpected(std::move(made.error()));
    session_ = std::move(*made);
    return {};
  }

  // The preface, SETTINGS and WINDOW_UPDATE, written before the driver runs.
  asio::awaitable<H2Result<void>> write_preface() {
    std::vector<std::uint8_t> out;
    auto pulled = session_->pull_output(out, SIZE_MAX);
    if (!pulled) co_return std::unexpected(std::move(pulled.error()));
    auto wrote = co_await stream_->write(out);
    if (!wrote) co_return std::unexpected(H2Error{H2Error::Kind::Io, 0, wrote.error(), wrote.error().display()});
    auto flushed = co_await stream_->flush();
    if (!flushed) co_return std::unexpected(H2Error{H2Error::Kind::Io, 0, flushed.error(), flushed.error().display()});
    co_return H2Result<void>{};
  }

  // ---- H2ClientConnection

  asio::awaitable<H2Result<H2RequestStreamPtr>> open_stream(RequestHead head) override {
    auto op = on_strand(open_here(std::move(head)));
    co_return co_await std::move(op);
  }

  std::uint32_t remote_max_concurrent_streams() const override { return remote_max_.load(); }

  bool send_ping() override {
    if (closed_.load()) return false;
    asio::dispatch(strand_, [self = shared_from_this()] {
      if (self->ended_ || self->closing_) return;
      if (self->session_->ping()) self->kick_writer();
    });
    return true;
  }

  void set_events(ConnectionEvents events) override {
    asio::dispatch(strand_, [self = shared_from_this(), events = std::move(events)]() mutable {
      self->events_ = std::move(events);
    });
  }

  asio::awaitable<ConnectionEnd> run() override {
    auto op = on_strand(run_here());
    co_return co_await std::move(op);
  }

  void close() override {
    closed_.store(true);
    asio::dispatch(strand_, [self = shared_from_this()] { self->close_here(); });
  }

  bool is_closed() const override { return closed_.load(); }

  // ---- SessionObserver (on the strand, inside session calls)

  void on_stream_event(StreamRecord& stream) override {
    auto& s = static_cast<ShellStream&>(stream);
    s.reader.cancel();
    s.writer.cancel();
  }

  void on_connection_event() override {
    remote_max_.store(session_->remote_max_concurrent_streams());
    changed_.cancel();
  }

  void on_pong() override {
    if (events_.on_pong) events_.on_pong();
  }

  // ---- for RequestStream (on the strand)

  template <typename T>
  asio::awaitable<T> on_strand(asio::awaitable<T> op) {
    const auto here = co_await asio::this_coro::executor;
    if (here == strand_) co_return co_await std::move(op);
    auto hop = asio::co_spawn(strand_, std::move(op), asio::use_awaitable);
    co_return co_await std::move(hop);
  }

  const asio::any_io_executor& strand() const { return strand_; }
  ClientSession& session() { return *session_; }
  bool ended() const { return ended_; }

  void kick_writer() { write_wake_.cancel(); }

  // The reader may go on once enough was credited back.
  void after_release() {
    if (session_ && session_->unread_bytes() <= settings_.max_unread_bytes) read_wake_.cancel();
    kick_writer();
  }

  void forget(ShellStream& s) {
    if (!session_) return;
    session_->forget(s);
    after_release();
  }

 private:
  asio::awaitable<H2Result<H2RequestStreamPtr>> open_here(RequestHead head) {
    if (auto problem = request_head_problem(head)) {
      co_return std::unexpected(H2Error{H2Error::Kind::Protocol, 0, std::nullopt, "build req: " + *problem});
    }
    for (;;) {
      if (ended_ || closing_) co_return std::unexpected(end_error_ ? *end_error_ : closed_error());
      if (const auto& g = session_->goaway_received()) {
        co_return std::unexpected(H2Error{H2Error::Kind::GoAway, g->code, std::nullopt,
                                          "the server sent GOAWAY " + h2_error_code_name(g->code)});
      }
      if (session_->can_open()) break;
      co_await sleep_on(changed_);
    }
    auto record = std::make_shared<ShellStream>(strand_);
    auto submitted = session_->submit(head, record);
    if (!submitted) co_return std::unexpected(std::move(submitted.error()));
    kick_writer();
    co_return std::make_shared<RequestStream>(shared_from_this(), std::move(record));
  }

  asio::awaitable<ConnectionEnd> run_here() {
    auto self = shared_from_this();
    if (running_) {
      co_return ConnectionEnd{ConnectionEnd::Kind::Error, 0, "the connection is driven already", std::nullopt};
    }
    running_ = true;
    if (!ended_) {
      reading_ = writing_ = true;
      // The completion handlers keep the signals: a loop's frame may hold
      // the last reference to this connection, and its slot is cleared
      // after the frame is gone.
      asio::co_spawn(strand_, read_loop(self),
                     asio::bind_cancellation_slot(read_cancel_->slot(), [keep = read_cancel_](std::exception_ptr) {}));
      asio::co_spawn(
          strand_, write_loop(self),
          asio::bind_cancellation_slot(write_cancel_->slot(), [keep = write_cancel_](std::exception_ptr) {}));
    }
    try {
      while (!(ended_ && !reading_ && !writing_)) co_await sleep_on(finished_);
    } catch (const boost::system::system_error&) {
      // The driver's task was cancelled: that ends the connection.
      close_here();
      throw;
    }
    co_return end_.value_or(ConnectionEnd{});
  }

  // The first end wins: the streams still open fail with `stream_error`,
  // every waiter wakes, pending I/O below is cancelled.
  void end(ConnectionEnd how, H2Error stream_error) {
    if (ended_) return;
    ended_ = true;
    closed_.store(true);
    end_ = std::move(how);
    end_error_ = stream_error;
    if (session_) session_->fail_streams(stream_error);
    close_timer_.cancel();
    changed_.cancel();
    read_wake_.cancel();
    write_wake_.cancel();
    if (read_pending_) read_cancel_->emit(asio::cancellation_type::terminal);
    if (write_pending_) write_cancel_->emit(asio::cancellation_type::terminal);
    task_gone();
  }

  void task_gone() {
    if (ended_ && !reading_ && !writing_) {
      stream_.reset();  // closes the connection below, whoever still holds this one
      finished_.cancel();
    }
  }

  void close_here() {
    if (ended_ || closing_) return;
    closed_.store(true);
    if (!running_ || write_pending_ || !writing_) {
      end(ConnectionEnd{ConnectionEnd::Kind::Clean, 0, "closed", std::nullopt}, closed_error());
      return;
    }
    // The writer is idle: it sends a GOAWAY and then ends the connection;
    // a peer that does not take it gets a second at most.
    closing_ = true;
    session_->terminate(NGHTTP2_NO_ERROR);
    session_->fail_streams(closed_error());
    changed_.cancel();
    if (read_pending_) read_cancel_->emit(asio::cancellation_type::terminal);
    kick_writer();
    close_timer_.expires_after(kCloseFlush);
    close_timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (!ec) self->end(ConnectionEnd{ConnectionEnd::Kind::Clean, 0, "closed", std::nullopt}, closed_error());
    });
  }

  // How the connection ends when nghttp2 has nothing more to do, or the
  // server ended its side of the stream below.
  std::pair<ConnectionEnd, H2Error> natural_end(bool eof) const {
    if (closing_) return {ConnectionEnd{ConnectionEnd::Kind::Clean, 0, "closed", std::nullopt}, closed_error()};
    if (const auto& g = session_->goaway_received()) {
      return {ConnectionEnd{ConnectionEnd::Kind::GoAway, g->code, g->debug, std::nullopt},
              H2Error{H2Error::Kind::GoAway, g->code, std::nullopt,
                      "connection closed after GOAWAY " + h2_error_code_name(g->code)}};
    }
    if (const auto sent = session_->goaway_sent(); sent && *sent != 0) {
      std::string text = "HTTP/2 protocol error: " + h2_error_code_name(*sent);
      if (!session_->last_failure().empty()) text += " (" + session_->last_failure() + ")";
      return {ConnectionEnd{ConnectionEnd::Kind::Error, *sent, text, std::nullopt},
              H2Error{H2Error::Kind::Protocol, *sent, std::nullopt, text}};
    }
    if (eof && session_->open_streams() > 0) {
      IoError io(IoErrorKind::UnexpectedEof, "the server closed the connection with streams open");
      return {ConnectionEnd{ConnectionEnd::Kind::Error, 0, io.display(), io},
              H2Error{H2Error::Kind::Io, 0, io, io.display()}};
    }
    return {ConnectionEnd{ConnectionEnd::Kind::Clean, 0, eof ? "closed by the server" : "", std::nullopt},
            closed_error("connection closed by the server")};
  }

  void end_naturally(bool eof) {
    auto [how, error] = natural_end(eof);
    end(std::move(how), std::move(error));
  }

  void end_with_io(const IoError& io) {
    end(ConnectionEnd{ConnectionEnd::Kind::Error, 0, io.display(), io},
        H2Error{H2Error::Kind::Io, 0, io, io.display()});
  }

  void end_with(const H2Error& error) {
    end(ConnectionEnd{ConnectionEnd::Kind::Error, error.code, error.display(), error.io}, error);
  }

  static asio::awaitable<void> read_loop(std::shared_ptr<Connection> self) {
    std::vector<std::uint8_t> buf(kReadChunk);
    try {
      while (!self->ended_ && !self->closing_) {
        if (self->session_->unread_bytes() > self->settings_.max_unread_bytes) {
          // Readers are behind: the server waits in TCP until they catch up.
          co_await sleep_on(self->read_wake_);
          continue;
        }
        self->read_pending_ = true;
        auto op = self->stream_->read_some(std::span<std::uint8_t>(buf));
        auto got = co_await std::move(op);
        self->read_pending_ = false;
        if (self->ended_ || self->closing_) break;
        if (!got) {
          self->end_with_io(got.error());
          break;
        }
        if (*got == 0) {
          self->end_naturally(true);
          break;
        }
        if (self->events_.on_receive) self->events_.on_receive();
        auto fed = self->session_->feed(std::span<const std::uint8_t>(buf.data(), *got));
        if (!fed) {
          self->end_with(fed.error());
          break;
        }
        self->kick_writer();
        if (self->session_->done()) {
          self->end_naturally(false);
          break;
        }
        // nghttp2 ended the session (a GOAWAY of ours is on its way): the
        // writer ends the connection once it went.
        if (!self->session_->want_read()) break;
      }
    } catch (const std::exception&) {
      // Cancelled by end(), or a failure below: ending is all that is left.
      if (!self->ended_)
        self->end(ConnectionEnd{ConnectionEnd::Kind::Error, 0, "read failed", std::nullopt}, closed_error());
    }
    self->read_pending_ = false;
    self->reading_ = false;
    self->task_gone();
  }

  static asio::awaitable<void> write_loop(std::shared_ptr<Connection> self) {
    std::vector<std::uint8_t> out;
    bool wrote_any = false;
    try {
      while (!self->ended_) {
        out.clear();
        auto pulled = self->session_->pull_output(out, kWriteChunk);
        if (!pulled) {
          self->end_with(pulled.error());
          break;
        }
        if (out.empty()) {
          if (wrote_any) {
            // Streams that buffer get their bytes out before the writer rests.
            self->write_pending_ = true;
            auto flush = self->stream_->flush();
            auto flushed = co_await std::move(flush);
            self->write_pending_ = false;
            if (self->ended_) break;
            if (!flushed) {
              self->end_with_io(flushed.error());
              break;
            }
            wrote_any = false;
            continue;  // more may have been queued meanwhile
          }
          if (self->closing_) {
            self->end(ConnectionEnd{ConnectionEnd::Kind::Clean, 0, "closed", std::nullopt}, closed_error());
            break;
          }
          if (self->session_->done()) {
            self->end_naturally(false);
            break;
          }
          co_await sleep_on(self->write_wake_);
          continue;
        }
        self->write_pending_ = true;
        auto op = self->stream_->write(std::span<const std::uint8_t>(out));
        auto wrote = co_await std::move(op);
        self->write_pending_ = false;
        if (self->ended_) break;
        if (!wrote) {
          self->end_with_io(wrote.error());
          break;
        }
        wrote_any = true;
        if (self->events_.on_send) self->events_.on_send();
      }
    } catch (const std::exception&) {
      if (!self->ended_)
        self->end(ConnectionEnd{ConnectionEnd::Kind::Error, 0, "write failed", std::nullopt}, closed_error());
    }
    self->write_pending_ = false;
    self->writing_ = false;
    self->task_gone();
  }

  asio::any_io_executor strand_;
  stream::ProxyStreamPtr stream_;
  ClientSettings settings_;
  std::unique_ptr<ClientSession> session_;
  ConnectionEvents events_;
  std::atomic<bool> closed_{false};
  std::atomic<std::uint32_t> remote_max_;

  Timer changed_;     // open_stream waiters
  Timer write_wake_;  // the writer, idle
  Timer read_wake_;   // the reader, held by the unread bound
  Timer finished_;    // run(), until both tasks are gone
  Timer close_timer_;
  std::shared_ptr<asio::cancellation_signal> read_cancel_ = std::make_shared<asio::cancellation_signal>();
  std::shared_ptr<asio::cancellation_signal> write_cancel_ = std::make_shared<asio::cancellation_signal>();

  bool running_ = false;
  bool reading_ = false;
  bool writing_ = false;
  bool read_pending_ = false;
  bool write_pending_ = false;
  bool closing_ = false;
  bool ended_ = false;
  std::optional<ConnectionEnd> end_;
  std::optional<H2Error> end_error_;
};

// ---- RequestStream

RequestStream::~RequestStream() {
  asio::dispatch(connection_->strand(), [connection = connection_, record = record_] { connection->forget(*record); });
}

asio::awaitable<H2Result<ResponseHead>> RequestStream::response_here(std::shared_ptr<ShellStream> s) {
  for (;;) {
    if (s->response) co_return *s->response;
    if (s->error) co_return std::unexpected(*s->error);
    if (s->closed) co_return std::unexpected(closed_error("stream closed without a response"));
    co_await sleep_on(s->reader);
  }
}

asio::awaitable<H2Result<std::optional<std::vector<std::uint8_t>>>> RequestStream::next_data_here(
    std::shared_ptr<ShellStream> s) {
  for (;;) {
    if (!s->chunks.empty()) {
      std::vector<std::uint8_t> chunk = std::move(s->chunks.front());
      s->chunks.pop_front();
      co_return std::optional<std::vector<std::uint8_t>>(std::move(chunk));
    }
    // Only END_STREAM ends the body; a reset, also with NO_ERROR, or a lost
    // connection is the error the adapters judge.
    if (s->end_received) co_return std::optional<std::vector<std::uint8_t>>{};
    if (s->error) co_return std::unexpected(*s->error);
    if (s->closed) co_return std::unexpected(closed_error("stream closed before its end"));
    co_await sleep_on(s->reader);
  }
}

asio::awaitable<H2Result<std::size_t>> RequestStream::send_here(std::shared_ptr<Connection> c,
                                                                std::shared_ptr<ShellStream> s,
                                                                std::span<const std::uint8_t> data) {
  if (data.empty()) co_return std::size_t{0};
  for (;;) {
    if (s->error) co_return std::unexpected(*s->error);
    if (s->closed) co_return std::unexpected(closed_error("stream closed"));
    if (s->end_requested) {
      co_return std::unexpected(H2Error{H2Error::Kind::Protocol, 0, std::nullopt, "send after the end of the stream"});
    }
    if (s->local_reset) {
      co_return std::unexpected(H2Error{H2Error::Kind::Reset, *s->local_reset, std::nullopt, "stream reset"});
    }
    if (const std::size_t n = c->session().queue_send(*s, data); n > 0) {
      c->kick_writer();
      co_return n;
    }
    co_await sleep_on(s->writer);
  }
}

asio::awaitable<H2Result<void>> RequestStream::end_here(std::shared_ptr<Connection> c, std::shared_ptr<ShellStream> s) {
  if (s->end_requested) co_return H2Result<void>{};
  if (s->error) co_return std::unexpected(*s->error);
  if (s->closed) co_return std::unexpected(closed_error("stream closed"));
  c->session().end_stream(*s);
  c->kick_writer();
  co_return H2Result<void>{};
}

asio::awaitable<H2Result<void>> RequestStream::reset_here(std::shared_ptr<Connection> c, std::shared_ptr<ShellStream> s,
                                                          std::uint32_t code) {
  if (!s->closed) {
    c->session().reset(*s, code);
    c->kick_writer();
  }
  while (!s->closed) co_await sleep_on(s->writer);
  co_return H2Result<void>{};
}

asio::awaitable<H2Result<ResponseHead>> RequestStream::response() {
  auto op = connection_->on_strand(response_here(record_));
  co_return co_await std::move(op);
}

asio::awaitable<H2Result<std::optional<std::vector<std::uint8_t>>>> RequestStream::next_data() {
  auto op = connection_->on_strand(next_data_here(record_));
  co_return co_await std::move(op);
}

void RequestStream::release(std::size_t n) {
  if (n == 0) return;
  asio::dispatch(connection_->strand(), [connection = connection_, record = record_, n] {
    if (connection->ended()) return;
    connection->session().release(*record, n);
    connection->after_release();
  });
}

asio::awaitable<H2Result<std::size_t>> RequestStream::send_some(std::span<const std::uint8_t> data) {
  auto op = connection_->on_strand(send_here(connection_, record_, data));
  co_return co_await std::move(op);
}

asio::awaitable<H2Result<void>> RequestStream::end_stream() {
  auto op = connection_->on_strand(end_here(connection_, record_));
  co_return co_await std::move(op);
}

asio::awaitable<H2Result<void>> RequestStream::reset(std::uint32_t code) {
  auto op = connection_->on_strand(reset_here(connection_, record_, code));
  co_return co_await std::move(op);
}

}  // namespace

ClientSettings ClientSettings::defaults() { return ClientSettings{}; }

ClientSettings ClientSettings::grpc() {
  ClientSettings s;
  s.initial_window_size = 0x7fffffff;
  s.connection_window = 0x7fffffff;
  return s;
}

ClientSettings ClientSettings::xhttp() {
  ClientSettings s;
  s.initial_window_size = 16 * 1024 * 1024;
  s.connection_window = 0x7fffffff;
  return s;
}

asio::awaitable<H2Result<H2ClientConnectionPtr>> client_handshake(stream::ProxyStreamPtr stream,
                                                                  ClientSettings settings) {
  const auto executor = co_await asio::this_coro::executor;
  auto connection = std::make_shared<Connection>(executor, std::move(stream), std::move(settings));
  auto made = connection->init();
  if (!made) co_return std::unexpected(std::move(made.error()));
  auto wrote = co_await connection->write_preface();
  if (!wrote) co_return std::unexpected(std::move(wrote.error()));
  co_return H2ClientConnectionPtr(std::move(connection));
}

}  // namespace vexo::engine::proxy::transport::h2
