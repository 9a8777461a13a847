/*
 * Sends HTTP/3 requests over one QUIC connection and turns nghttp3's callbacks into a response or
 * an error for the waiting caller. run_request submits the header fields, registers a Pending
 * under the stream's id and sleeps on its timer. The core's read tasks feed nghttp3, whose
 * callbacks fill that Pending until complete() removes it and wakes the sleeper. pending_ has no
 * lock and belongs to the connection's executor, which is why H3Client spawns or dispatches its
 * work there.
 */
#include "engine/quic/h3/h3_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>
#include <unordered_map>
#include <utility>

#include "engine/quic/h3/h3_core.hpp"
#include "engine/quic/h3/h3_fields.hpp"

namespace vexo::engine::quic::h3 {

namespace asio = boost::asio;

class H3ClientCore final : public H3Core {
 public:
  using H3Core::H3Core;

  asio::awaitable<IoResult<H3Response>> run_request(std::string method, std::string scheme, std::string authority,
                                                    std::string path, H3Headers headers, Keep keep);

 private:
  // One request in flight, shared by pending_ and the waiting coroutine, so it outlives its
  // removal from the map. wake is a signal, not a timeout: cancelling it wakes the waiter, and
  // done tells a real end from any other wake-up.
  struct Pending {
    explicit Pending(const asio::any_io_executor& ex) : wake(ex, asio::steady_timer::time_point::max()) {}
    H3Response response;
    bool headers_begun = false;
    bool done = false;
    std::optional<IoError> error;
    asio::steady_timer wake;
  };

  Pending* pending(std::int64_t id) {
    const auto it = pending_.find(id);
    return it == pending_.end() ? nullptr : it->second.get();
  }
  // The first outcome wins: the entry is taken out here, so a later call for the same id finds
  // nothing and returns. cancel() only queues the waiter, which resumes after this function.
  void complete(std::int64_t id, std::optional<IoError> error) {
    const auto it = pending_.find(id);
    if (it == pending_.end()) return;
    auto p = std::move(it->second);
    pending_.erase(it);
    p->done = true;
    p->error = std::move(error);
    p->wake.cancel();
  }

  void set_callbacks(nghttp3_callbacks& cb) const override {
    cb.begin_headers = on_begin_headers;
    cb.recv_header = on_recv_header;
    cb.end_headers = on_end_headers;
  }
  void request_read_failed(std::int64_t id, const IoError& error) override {
    if (error.kind() == IoErrorKind::ConnectionReset) {
      complete(id, IoError(IoErrorKind::ConnectionReset,
                           "HTTP/3 request stream was reset by the server (" + error.message() + ")"));
    } else {
      complete(id, IoError(error.kind(), "HTTP/3 request stream failed: " + error.message()));
    }
  }
  // Matters only while no final answer has come; after one the entry is gone and this does
  // nothing.
  void request_finished(std::int64_t id) override { complete(id, no_headers()); }
  void stream_closed(std::int64_t id) override { complete(id, no_headers()); }
  // Chooses the error only. H3Core::feed passes it to fail(), so every request pending on the
  // connection gets it, not just this stream's.
  IoError protocol_error(std::int64_t id, int rv, bool at_end) override {
    const Pending* p = pending(id);
    const std::string why = nghttp3_strerror(rv);
    switch (rv) {
      case NGHTTP3_ERR_H3_FRAME_UNEXPECTED:
        // A response that starts with a DATA frame gets the second text, a stream that ends before
        // any HEADERS the first. Without an entry the general text below is used.
        if (p != nullptr && !p->headers_begun) {
          if (at_end) return no_headers();
          return IoError(IoErrorKind::InvalidData, "HTTP/3 response did not begin with a HEADERS frame");
        }
        break;
      case NGHTTP3_ERR_MALFORMED_HTTP_HEADER:
      case NGHTTP3_ERR_MALFORMED_HTTP_MESSAGING:
        return IoError(IoErrorKind::InvalidData, "HTTP/3 response header block is malformed (" + why + ")");
      case NGHTTP3_ERR_QPACK_FATAL:
      case NGHTTP3_ERR_QPACK_DECOMPRESSION_FAILED:
      case NGHTTP3_ERR_QPACK_HEADER_TOO_LARGE:
        return IoError(IoErrorKind::InvalidData, "HTTP/3 response header block could not be decoded (" + why + ")");
      default:
        break;
    }
    return IoError(IoErrorKind::InvalidData, "HTTP/3 response stream error: " + why);
  }
  void request_abandoned(std::int64_t id, std::uint64_t code) override {
    if (code == NGHTTP3_H3_MESSAGE_ERROR) {
      complete(id, IoError(IoErrorKind::InvalidData, "HTTP/3 response header block is malformed"));
    } else {
      complete(id, IoError(IoErrorKind::InvalidData,
                           "HTTP/3 response stream abandoned (code " + std::to_string(code) + ")"));
    }
  }
  void fail_all(const IoError& error) override {
    while (!pending_.empty()) complete(pending_.begin()->first, error);
  }

  static IoError no_headers() {
    return IoError(IoErrorKind::InvalidData, "HTTP/3 response stream ended without response headers");
  }

  static int on_begin_headers(nghttp3_conn*, std::int64_t id, void* user, void*) {
    if (Pending* p = static_cast<H3ClientCore*>(user)->pending(id)) {
      p->headers_begun = true;
      // Drops what an informational answer left: after a 103 with its headers, the 200 that
      // follows starts from an empty response.
      p->response = H3Response{};
    }
    return 0;
  }
  static int on_recv_header(nghttp3_conn*, std::int64_t id, std::int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value,
                            std::uint8_t, void* user, void*) {
    Pending* p = static_cast<H3ClientCore*>(user)->pending(id);
    // The request may have ended already. Returning 0 skips the field, while another value would
    // make nghttp3 report a callback failure.
    if (p == nullptr) return 0;
    const std::string_view n = rcbuf_view(name);
    const std::string_view v = rcbuf_view(value);
    if (n == ":status") {
      // nghttp3 has checked it is three digits.
      std::from_chars(v.data(), v.data() + v.size(), p->response.status);
    } else if (!n.starts_with(':')) {
      p->response.headers.push_back(H3Header{std::string(n), std::string(v)});
    }
    return 0;
  }
  static int on_end_headers(nghttp3_conn*, std::int64_t id, int, void* user, void*) {
    auto* self = static_cast<H3ClientCore*>(user);
    Pending* p = self->pending(id);
    // An informational answer: the final one follows.
    if (p == nullptr || (p->response.status >= 100 && p->response.status < 200)) return 0;
    // The caller gets its answer when the final header block ends, without waiting for a body or
    // the end of the stream.
    self->complete(id, std::nullopt);
    return 0;
  }

  std::unordered_map<std::int64_t, std::shared_ptr<Pending>> pending_;
  friend class H3Client;
};

// The unnamed last parameter keeps the core in the coroutine's frame, so it lives until the
// request ends even if the H3Client goes first.
asio::awaitable<IoResult<H3Response>> H3ClientCore::run_request(std::string method, std::string scheme,
                                                                std::string authority, std::string path,
                                                                H3Headers headers, Keep) {
  if (failure()) co_return std::unexpected(*failure());
  auto fields = request_fields(method, scheme, authority, path, std::move(headers));
  if (!fields) co_return std::unexpected(fields.error());
  std::vector<nghttp3_nv> nva;
  nva.reserve(fields->size());
  for (const auto& field : *fields) nva.push_back(make_nv(field.name, field.value));

  auto stream = co_await conn_->open_bidi_stream();
  if (!stream) {
    co_return std::unexpected(
        IoError(stream.error().kind(), "HTTP/3 request stream could not be opened: " + stream.error().message()));
  }
  // Opening the stream suspends, and the connection may have failed meanwhile. fail_all runs once,
  // so an entry added after it would have nothing left to complete it.
  if (failure()) co_return std::unexpected(*failure());
  const std::int64_t id = (*stream)->id();
  const int rv = nghttp3_conn_submit_request(h3_, id, nva.data(), nva.size(), nullptr, nullptr);
  // Refuses this request alone: failure_ stays unset and requests already submitted go on.
  if (rv == NGHTTP3_ERR_CONN_CLOSING) {
    co_return std::unexpected(
        IoError(IoErrorKind::ConnectionAborted, "HTTP/3 connection is closing: the server takes no new requests"));
  }
  if (rv != 0) {
    co_return std::unexpected(
        IoError(IoErrorKind::InvalidInput,
                std::string("HTTP/3 request headers could not be encoded: ") + nghttp3_strerror(rv)));
  }
  auto p = std::make_shared<Pending>(executor());
  // Registered before the reader starts, so that callbacks for this id find the entry.
  pending_[id] = p;
  adopt(std::move(*stream));
  wake_writer();
  while (!p->done) {
    auto [ec] = co_await p->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }
  if (p->error) co_return std::unexpected(*p->error);
  co_return std::move(p->response);
}

H3Client::H3Client(std::shared_ptr<H3ClientCore> core) : core_(std::move(core)) {}
H3Client::~H3Client() {
  // The lambda's copy of core keeps it alive until shutdown() has run, which may be after this
  // object is gone.
  asio::dispatch(core_->executor(), [core = core_] { core->shutdown(); });
}

asio::awaitable<IoResult<std::unique_ptr<H3Client>>> H3Client::start(QuicConnectionPtr conn) {
  auto core = std::make_shared<H3ClientCore>(std::move(conn));
  auto task = core->start(false);
  auto started = co_await asio::co_spawn(core->executor(), std::move(task), asio::use_awaitable);
  // start() spawns its tasks after its last failure point, so an error leaves none to cancel.
  if (!started) co_return std::unexpected(started.error());
  co_return std::unique_ptr<H3Client>(new H3Client(std::move(core)));
}

asio::awaitable<IoResult<H3Response>> H3Client::request(std::string_view method, std::string_view scheme,
                                                        std::string_view authority, std::string_view path,
                                                        std::span<const H3Header> headers) {
  auto task = core_->run_request(std::string(method), std::string(scheme), std::string(authority), std::string(path),
                                 H3Headers(headers.begin(), headers.end()), core_);
  co_return co_await asio::co_spawn(core_->executor(), std::move(task), asio::use_awaitable);
}

}  // namespace vexo::engine::quic::h3
