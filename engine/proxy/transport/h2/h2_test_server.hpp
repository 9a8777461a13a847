#pragma once
// For tests: the server side of one HTTP/2 connection on nghttp2 over any
// ProxyStream (a memory stream, or an accepted TCP socket), played by the
// test: it records the requests, their bodies and every frame the client
// sent, and answers as told (response heads, DATA, trailers, RST_STREAM,
// GOAWAY, a lost connection). Runs on one executor (a strand, or a context
// run by one thread); its hooks and actions are called there. Header-only.

#include <nghttp2/nghttp2.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/proxy/transport/h2/h2_client.hpp"
#include "engine/stream/memory_stream.hpp"
#include "engine/stream/proxy_stream.hpp"

namespace vexo::engine::proxy::transport::h2 {

struct H2TestServerOptions {
  std::uint32_t max_concurrent_streams = 100;
  std::uint32_t initial_window_size = 65535;
  // Bytes of output per write to the stream below.
  std::size_t write_chunk = 16 * 1024;
};

class H2TestServer : public std::enable_shared_from_this<H2TestServer> {
 public:
  using Bytes = std::vector<std::uint8_t>;
  using Options = H2TestServerOptions;

  struct Request {
    std::int32_t id = 0;
    std::string method, scheme, authority, path;
    std::vector<Header> headers;
    Bytes body;
    bool ended = false;                  // END_STREAM from the client
    std::optional<std::uint32_t> reset;  // RST_STREAM code from the client
    bool closed = false;

    const std::string* header(std::string_view name) const {
      for (const auto& h : headers) {
        if (h.name == name) return &h.value;
      }
      return nullptr;
    }
  };

  // A frame the client sent: its type, flags, stream and length, and for
  // RST_STREAM and GOAWAY the error code, for WINDOW_UPDATE the increment.
  struct Frame {
    std::uint8_t type = 0;
    std::uint8_t flags = 0;
    std::int32_t stream = 0;
    std::size_t length = 0;
    std::uint32_t value = 0;
  };

  // Hooks, called on the server's executor.
  std::function<void(H2TestServer&, Request&)> on_request;  // a request head arrived
  std::function<void(H2TestServer&, Request&, std::span<const std::uint8_t>)> on_data;
  std::function<void(H2TestServer&, Request&)> on_end;    // END_STREAM from the client
  std::function<void(H2TestServer&, Request&)> on_close;  // the stream closed (reset included)

  static std::shared_ptr<H2TestServer> create(boost::asio::any_io_executor executor, stream::ProxyStreamPtr stream,
                                              Options options = {}) {
    return std::shared_ptr<H2TestServer>(new H2TestServer(std::move(executor), std::move(stream), options));
  }
  ~H2TestServer() {
    if (session_) nghttp2_session_del(session_);
  }

  // Sends the SETTINGS and starts reading; set the hooks before.
  void start() {
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, &cb_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cb, &cb_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &cb_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &cb_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, &cb_stream_close);
    nghttp2_session_server_new(&session_, cb, this);
    nghttp2_session_callbacks_del(cb);
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, options_.max_concurrent_streams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, options_.initial_window_size},
    };
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 2);
    // The connection window grows with the streams' one, so that it never
    // is the tighter of the two.
    if (options_.initial_window_size > 65535) {
      nghttp2_submit_window_update(session_, NGHTTP2_FLAG_NONE, 0,
                                   static_cast<std::int32_t>(options_.initial_window_size - 65535));
    }
    auto self = shared_from_this();
    reading_ = writing_ = true;
    boost::asio::co_spawn(
        executor_, read_loop(self),
        boost::asio::bind_cancellation_slot(read_cancel_->slot(), [k = read_cancel_](std::exception_ptr) {}));
    boost::asio::co_spawn(
        executor_, write_loop(self),
        boost::asio::bind_cancellation_slot(write_cancel_->slot(), [k = write_cancel_](std::exception_ptr) {}));
  }

  // ---- actions

  // The response head; the body stays open unless `end` (then no body).
  void respond(std::int32_t id, int status, std::vector<Header> headers = {}, bool end = false) {
    if (ended_) return;
    const std::string status_text = std::to_string(status);
    std::vector<nghttp2_nv> nva{nv(":status", status_text)};
    for (const auto& h : headers) nva.push_back(nv(h.name, h.value));
    if (end) {
      nghttp2_submit_response(session_, id, nva.data(), nva.size(), nullptr);
    } else {
      out_[id];
      nghttp2_data_provider provider{};
      provider.source.ptr = this;
      provider.read_callback = &cb_read_body;
      nghttp2_submit_response(session_, id, nva.data(), nva.size(), &provider);
    }
    kick();
  }

  // Response body bytes (after respond); `end` ends the body after them.
  void send(std::int32_t id, std::span<const std::uint8_t> bytes, bool end = false) {
    if (ended_) return;
    auto& o = out_[id];
    o.bytes.insert(o.bytes.end(), bytes.begin(), bytes.end());
    o.queued += bytes.size();
    o.end = o.end || end;
    nghttp2_session_resume_data(session_, id);
    kick();
  }

  // A DATA frame of no bytes (without END_STREAM) after what is queued.
  void send_empty_frame(std::int32_t id) {
    if (ended_) return;
    auto& o = out_[id];
    o.empty_at.push_back(o.queued);
    nghttp2_session_resume_data(session_, id);
    kick();
  }

  // Trailers that end the body once its bytes went.
  void trailers(std::int32_t id, std::vector<Header> headers) {
    if (ended_) return;
    auto& o = out_[id];
    o.trailers = std::move(headers);
    o.end = true;
    nghttp2_session_resume_data(session_, id);
    kick();
  }

  void reset(std::int32_t id, std::uint32_t code) {
    if (ended_) return;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, code);
    kick();
  }

  // GOAWAY naming `last_stream_id` (-1: the last stream the server saw).
  void goaway(std::uint32_t code, std::int32_t last_stream_id = -1, std::string_view debug = {}) {
    if (ended_) return;
    const std::int32_t last = last_stream_id < 0 ? nghttp2_session_get_last_proc_stream_id(session_) : last_stream_id;
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, last, code, reinterpret_cast<const std::uint8_t*>(debug.data()),
                          debug.size());
    kick();
  }

  // The connection is lost at once: nothing more is read or written.
  void drop() { finish(); }

  // Drops the connection once what is queued went out.
  void close_after_output() {
    close_after_output_ = true;
    kick();
  }

  // ---- what it saw

  std::map<std::int32_t, Request>& requests() { return requests_; }
  Request* request(std::int32_t id) {
    auto it = requests_.find(id);
    return it == requests_.end() ? nullptr : &it->second;
  }
  const std::vector<Frame>& frames() const { return frames_; }
  // The client's first SETTINGS, id to value.
  const std::map<std::uint16_t, std::uint32_t>& client_settings() const { return client_settings_; }
  // Response body bytes handed to nghttp2 so far, over all streams.
  std::size_t body_bytes_sent() const { return provided_; }
  bool ended() const { return ended_; }
  std::optional<std::string> failure() const { return failure_; }

  // Completes once `ready()` holds; checked again after every event.
  template <typename Ready>
  boost::asio::awaitable<void> wait_until(Ready ready) {
    while (!ready()) {
      auto wait = changed_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      co_await std::move(wait);
    }
  }

 private:
  struct Outgoing {
    Bytes bytes;
    std::size_t offset = 0;
    bool end = false;
    std::optional<std::vector<Header>> trailers;
    // Body bytes queued and handed out since the start; empty frames go out
    // where handed-out reaches their position.
    std::size_t queued = 0;
    std::size_t handed = 0;
    std::deque<std::size_t> empty_at;
  };

  H2TestServer(boost::asio::any_io_executor executor, stream::ProxyStreamPtr stream, Options options)
      : executor_(std::move(executor)),
        stream_(std::move(stream)),
        options_(options),
        changed_(executor_, boost::asio::steady_timer::time_point::max()),
        write_wake_(executor_, boost::asio::steady_timer::time_point::max()) {}

  static nghttp2_nv nv(std::string_view name, std::string_view value) {
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                      NGHTTP2_NV_FLAG_NONE};
  }

  void changed() { changed_.cancel(); }
  void kick() {
    write_wake_.cancel();
    changed();
  }

  void finish(std::optional<std::string> failure = std::nullopt) {
    if (ended_) return;
    ended_ = true;
    if (failure && !failure_) failure_ = std::move(failure);
    if (read_pending_) read_cancel_->emit(boost::asio::cancellation_type::terminal);
    if (write_pending_) write_cancel_->emit(boost::asio::cancellation_type::terminal);
    write_wake_.cancel();
    gone();
    changed();
  }

  void gone() {
    if (ended_ && !reading_ && !writing_) stream_.reset();
  }

  static H2TestServer& self_of(void* user) { return *static_cast<H2TestServer*>(user); }

  static int cb_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      self_of(user).requests_[frame->hd.stream_id].id = frame->hd.stream_id;
    }
    return 0;
  }

  static int cb_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    Request* r = self_of(user).request(frame->hd.stream_id);
    if (!r) return 0;
    const std::string n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") r->method = std::move(v);
    else if (n == ":scheme") r->scheme = std::move(v);
    else if (n == ":authority") r->authority = std::move(v);
    else if (n == ":path") r->path = std::move(v);
    else r->headers.push_back(Header{n, std::move(v)});
    return 0;
  }

  static int cb_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    H2TestServer& s = self_of(user);
    Frame f{frame->hd.type, frame->hd.flags, frame->hd.stream_id, frame->hd.length, 0};
    if (frame->hd.type == NGHTTP2_RST_STREAM) f.value = frame->rst_stream.error_code;
    if (frame->hd.type == NGHTTP2_GOAWAY) f.value = frame->goaway.error_code;
    if (frame->hd.type == NGHTTP2_WINDOW_UPDATE)
      f.value = static_cast<std::uint32_t>(frame->window_update.window_size_increment);
    s.frames_.push_back(f);
    if (frame->hd.type == NGHTTP2_SETTINGS && !(frame->hd.flags & NGHTTP2_FLAG_ACK) && !s.settings_seen_) {
      s.settings_seen_ = true;
      for (std::size_t i = 0; i < frame->settings.niv; ++i) {
        s.client_settings_[static_cast<std::uint16_t>(frame->settings.iv[i].settings_id)] = frame->settings.iv[i].value;
      }
    }
    Request* r = s.request(frame->hd.stream_id);
    if (r && frame->hd.type == NGHTTP2_RST_STREAM) r->reset = frame->rst_stream.error_code;
    if (r && frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST && s.on_request) {
      s.on_request(s, *r);
    }
    if (r && (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      r->ended = true;
      if (s.on_end) s.on_end(s, *r);
    }
    s.changed();
    return 0;
  }

  static int cb_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                           void* user) {
    H2TestServer& s = self_of(user);
    Request* r = s.request(id);
    if (!r) return 0;
    r->body.insert(r->body.end(), data, data + len);
    if (s.on_data) s.on_data(s, *r, std::span<const std::uint8_t>(data, len));
    s.changed();
    return 0;
  }

  static int cb_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
    H2TestServer& s = self_of(user);
    s.out_.erase(id);
    if (Request* r = s.request(id)) {
      r->closed = true;
      if (s.on_close) s.on_close(s, *r);
    }
    s.changed();
    return 0;
  }

  static ssize_t cb_read_body(nghttp2_session* session, std::int32_t id, std::uint8_t* buf, std::size_t length,
                              std::uint32_t* flags, nghttp2_data_source*, void* user) {
    H2TestServer& s = self_of(user);
    auto it = s.out_.find(id);
    if (it == s.out_.end()) return NGHTTP2_ERR_DEFERRED;
    Outgoing& o = it->second;
    if (!o.empty_at.empty() && o.empty_at.front() == o.handed) {
      o.empty_at.pop_front();
      return 0;
    }
    std::size_t n = std::min(length, o.bytes.size() - o.offset);
    if (!o.empty_at.empty()) n = std::min(n, o.empty_at.front() - o.handed);
    if (n > 0) std::memcpy(buf, o.bytes.data() + o.offset, n);
    o.offset += n;
    o.handed += n;
    s.provided_ += n;
    if (o.offset == o.bytes.size()) {
      o.bytes.clear();
      o.offset = 0;
      if (!o.empty_at.empty()) {
        // An empty frame is still due here: the end waits for it.
        if (n == 0) return NGHTTP2_ERR_DEFERRED;
      } else if (o.end) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        if (o.trailers) {
          *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
          std::vector<nghttp2_nv> nva;
          for (const auto& h : *o.trailers) nva.push_back(nv(h.name, h.value));
          nghttp2_submit_trailer(session, id, nva.data(), nva.size());
        }
      } else if (n == 0) {
        return NGHTTP2_ERR_DEFERRED;
      }
    } else if (o.offset > (1u << 20)) {
      o.bytes.erase(o.bytes.begin(), o.bytes.begin() + static_cast<std::ptrdiff_t>(o.offset));
      o.offset = 0;
    }
    s.changed();
    return static_cast<ssize_t>(n);
  }

  static boost::asio::awaitable<void> read_loop(std::shared_ptr<H2TestServer> self) {
    Bytes buf(16 * 1024);
    try {
      while (!self->ended_) {
        self->read_pending_ = true;
        auto op = self->stream_->read_some(std::span<std::uint8_t>(buf));
        auto got = co_await std::move(op);
        self->read_pending_ = false;
        if (self->ended_) break;
        if (!got || *got == 0) {
          self->finish(got ? std::nullopt : std::optional<std::string>(got.error().display()));
          break;
        }
        const auto rv = nghttp2_session_mem_recv(self->session_, buf.data(), *got);
        if (rv < 0) {
          self->finish(std::string("server: ") + nghttp2_strerror(static_cast<int>(rv)));
          break;
        }
        self->kick();
      }
    } catch (const std::exception&) {
    }
    self->read_pending_ = false;
    self->reading_ = false;
    self->finish();
    self->gone();
  }

  static boost::asio::awaitable<void> write_loop(std::shared_ptr<H2TestServer> self) {
    Bytes out;
    try {
      while (!self->ended_) {
        out.clear();
        while (out.size() < self->options_.write_chunk) {
          const std::uint8_t* data = nullptr;
          const auto n = nghttp2_session_mem_send(self->session_, &data);
          if (n <= 0) break;
          out.insert(out.end(), data, data + n);
        }
        if (out.empty()) {
          if (self->close_after_output_ ||
              (nghttp2_session_want_read(self->session_) == 0 && nghttp2_session_want_write(self->session_) == 0)) {
            self->finish();
            break;
          }
          auto wait = self->write_wake_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
          co_await std::move(wait);
          continue;
        }
        self->write_pending_ = true;
        auto op = self->stream_->write(std::span<const std::uint8_t>(out));
        auto wrote = co_await std::move(op);
        self->write_pending_ = false;
        if (!wrote) {
          self->finish(wrote.error().display());
          break;
        }
        self->changed();
      }
    } catch (const std::exception&) {
    }
    self->write_pending_ = false;
    self->writing_ = false;
    self->finish();
    self->gone();
  }

  boost::asio::any_io_executor executor_;
  stream::ProxyStreamPtr stream_;
  Options options_;
  nghttp2_session* session_ = nullptr;
  boost::asio::steady_timer changed_;
  boost::asio::steady_timer write_wake_;
  // Held by the tasks' completion handlers too: a task's frame may hold the
  // last reference to the server.
  std::shared_ptr<boost::asio::cancellation_signal> read_cancel_ = std::make_shared<boost::asio::cancellation_signal>();
  std::shared_ptr<boost::asio::cancellation_signal> write_cancel_ =
      std::make_shared<boost::asio::cancellation_signal>();
  std::map<std::int32_t, Request> requests_;
  std::map<std::int32_t, Outgoing> out_;
  std::vector<Frame> frames_;
  std::map<std::uint16_t, std::uint32_t> client_settings_;
  std::size_t provided_ = 0;
  bool settings_seen_ = false;
  bool reading_ = false;
  bool writing_ = false;
  bool read_pending_ = false;
  bool write_pending_ = false;
  bool ended_ = false;
  bool close_after_output_ = false;
  std::optional<std::string> failure_;
};

// A client connection to a test server over a memory stream pair, both on
// the caller's executor, the client's driver running: `setup` sets the
// server's hooks before it starts; `end` holds how the driver ended.
struct TestConnection {
  std::shared_ptr<H2TestServer> server;
  H2ClientConnectionPtr client;
  std::shared_ptr<std::optional<ConnectionEnd>> end = std::make_shared<std::optional<ConnectionEnd>>();
};

inline boost::asio::awaitable<TestConnection> connect_test_server(ClientSettings settings = ClientSettings::defaults(),
                                                                  H2TestServer::Options options = {},
                                                                  std::function<void(H2TestServer&)> setup = {}) {
  const auto executor = co_await boost::asio::this_coro::executor;
  auto [near, far] = stream::make_memory_stream_pair(executor);
  TestConnection out;
  out.server = H2TestServer::create(executor, std::move(far), options);
  if (setup) setup(*out.server);
  out.server->start();
  auto handshake = client_handshake(std::move(near), std::move(settings));
  auto made = co_await std::move(handshake);
  if (!made) throw std::runtime_error("client handshake failed: " + made.error().display());
  out.client = *made;
  boost::asio::co_spawn(
      executor,
      [client = out.client, end = out.end]() -> boost::asio::awaitable<void> { *end = co_await client->run(); },
      boost::asio::detached);
  co_return out;
}

}  // namespace vexo::engine::proxy::transport::h2
