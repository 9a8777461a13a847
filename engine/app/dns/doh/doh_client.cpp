/*
 * Runs DNS queries as HTTP/2 POST streams over one connection. connect_doh sets up a session on
 * its own strand and returns a connection object that forwards each query to that strand. There
 * run_query submits the request, records it in the stream map and sleeps on a timer; nghttp2
 * callbacks collect the status, content type and body, and the stream's close turns them into the
 * result that wakes the sleeper. Stream state has no lock and must stay on the strand, while the
 * alive flag and end reason can be read from other threads.
 */
#include "engine/app/dns/doh/doh_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <charconv>
#include <map>
#include <mutex>

#include "base/encoding/debug_text.hpp"
#include "base/log/log.hpp"
#include "engine/app/dns/doh/doh_request.hpp"
#include "engine/app/dns/doh/doh_session.hpp"
#include "engine/app/dns/doh/h2_peer.hpp"

namespace vexo::engine::dns {

namespace asio = boost::asio;

namespace doh {

namespace {

constexpr log::Logger kLog("vexo_wg_core::dns");

// Shared text of the Closed failures: a query started too late, one cut off by the end of the
// connection, and one the server refused to process.
constexpr std::string_view kReceiverCanceled = "receiver was canceled";
// Header bytes of one answer; far more than any DoH server sends.
constexpr std::size_t kMaxAnswerHeaders = 16 * 1024;

using QueryResult = std::expected<DnsMessage, QueryFailure>;

std::unexpected<QueryFailure> failure(QueryFailureKind kind, std::string text) {
  return std::unexpected(QueryFailure{kind, std::move(text)});
}

// One query in flight: its body, what the answer brought so far, and the
// wake-up of the task that waits for it.
struct PendingQuery {
  // The timer is used as an event, not a clock: its expiry is as far away as possible, so in
  // practice a wait ends through cancel() or through cancellation of the waiting task.
  explicit PendingQuery(const asio::any_io_executor& ex) : wake(ex) {
    wake.expires_at(asio::steady_timer::time_point::max());
  }
  OutgoingBody body;
  // Text of the content-length header, stored here so that it lives as long as the query does.
  std::string length_text;
  int status = 0;
  std::optional<std::string> content_type;
  std::size_t header_bytes = 0;
  Bytes answer;
  std::optional<QueryResult> result;
  asio::steady_timer wake;

  // The first result wins. After refuse_answer has failed a query, the close of the same stream
  // cannot replace that error. The result must be stored before the timer is cancelled, because
  // the woken task looks at it to tell an answer from a cancellation.
  void finish(QueryResult r) {
    if (result) return;
    result = std::move(r);
    wake.cancel();
  }
};

class DohClientSession final : public H2Peer {
 public:
  DohClientSession(asio::any_io_executor strand, stream::ProxyStreamPtr stream, DohClientOptions options,
                   std::size_t max_pending)
      : H2Peer(std::move(strand), std::move(stream)), options_(std::move(options)), max_pending_(max_pending) {}

  std::optional<std::string> open() {
    nghttp2_session_callbacks* raw = nullptr;
    if (nghttp2_session_callbacks_new(&raw) != 0) return "out of memory";
    // nghttp2 copies the callback table into the session, so this owner may free it when open()
    // returns, on the error paths too.
    CallbacksPtr callbacks(raw);
    nghttp2_session_callbacks_set_on_header_callback(raw, &on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(raw, &on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(raw, &on_stream_close);
    nghttp2_session_callbacks_set_on_frame_recv_callback(raw, &on_frame_recv);
    nghttp2_session* session = nullptr;
    if (const int rv = nghttp2_session_client_new(&session, raw, this); rv != 0) return nghttp2_strerror(rv);
    session_.reset(session);
    // Push is switched off because a pushed stream would match no query in streams_. The settings
    // are queued before start() so that they lead what the client sends.
    const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0}};
    if (const int rv = nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, 1); rv != 0) {
      return nghttp2_strerror(rv);
    }
    start();
    return std::nullopt;
  }

  // Frees the nghttp2 session while this class's own members still exist. Left to the base class,
  // that would happen after streams_ and the request bodies in it were gone.
  ~DohClientSession() override { session_.reset(); }

  // Static with an owning parameter, so the coroutine frame itself keeps the session alive while
  // it runs; run_query does the same.
  static asio::awaitable<std::optional<std::string>> open_on_strand(std::shared_ptr<DohClientSession> self) {
    co_return self->open();
  }

  bool alive() const { return alive_.load(); }
  std::string end_reason() const {
    std::lock_guard lock(mutex_);
    return end_reason_;
  }
  // Can be called from any thread: the work is posted to the strand, and the captured pointer
  // keeps the session alive until it has run.
  void close() {
    asio::post(executor(),
               [self = std::static_pointer_cast<DohClientSession>(shared_from_this())] { self->end(std::nullopt); });
  }

  static asio::awaitable<QueryResult> run_query(std::shared_ptr<DohClientSession> self, DnsMessage message) {
    // After a GOAWAY the session may still be finishing older streams, so ended() alone would not
    // stop a new query here.
    if (self->ended() || self->goaway_) co_return failure(QueryFailureKind::Closed, std::string(kReceiverCanceled));
    // A cancelled query counts until nghttp2 reports its stream closed. With a limit of 2 and two
    // streams in the map, a third query gets Busy at once and is not queued.
    if (self->streams_.size() >= self->max_pending_) {
      co_return failure(QueryFailureKind::Busy,
                        fmt::format("the connection is busy: {} queries are waiting", self->streams_.size()));
    }
    // Id 0 keeps the request cacheable (RFC 8484); the caller gets its own id back.
    const std::uint16_t id = message.header.id;
    // For example, a query with id 4660 travels with id 0, and its answer is given id 4660 again
    // before it is returned.
    message.header.id = 0;
    auto wire = encode_dns_message(message);
    if (!wire)
      co_return failure(QueryFailureKind::Other,
                        fmt::format("the query does not encode: {}", dns_error_text(wire.error())));
    // Shared between this coroutine and streams_: the body must outlive a cancelled caller, since
    // nghttp2 may still be reading from it until the stream closes.
    auto query = std::make_shared<PendingQuery>(self->executor());
    query->body.bytes = std::move(*wire);
    query->length_text = std::to_string(query->body.bytes.size());
    const nghttp2_nv headers[] = {
        make_header(":method", "POST"),
        make_header(":scheme", "https"),
        make_header(":authority", self->options_.authority),
        make_header(":path", self->options_.path),
        make_header("content-type", kDnsMessageType),
        make_header("accept", kDnsMessageType),
        make_header("content-length", query->length_text),
    };
    const auto provider = body_provider(query->body);
    const std::int32_t stream_id = nghttp2_submit_request(self->session_.get(), nullptr, headers, std::size(headers),
                                                          &provider, nullptr);
    // A negative value is an nghttp2 error code, not a stream id; nothing has been added to the
    // map yet, so there is nothing to undo.
    if (stream_id < 0) {
      co_return failure(QueryFailureKind::Other,
                        fmt::format("the query was not submitted: {}", nghttp2_strerror(stream_id)));
    }
    // Must come before sending, so that the callbacks for this stream find the query.
    self->streams_.emplace(stream_id, query);
    self->send_pending();

    // No wake-up can be lost: the result is checked and the wait is started on the same strand
    // without a suspension in between. as_tuple returns the timer's error as a value, since a
    // cancelled wait is the normal way to wake and must not throw.
    while (!query->result) {
      auto wait = query->wake.async_wait(asio::as_tuple(asio::use_awaitable));
      co_await std::move(wait);
      // The result is looked at before the cancellation state, so an answer that arrived together
      // with a cancellation is still delivered.
      if (query->result) break;
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) {
        // The caller gave up: the server is told to drop the stream.
        if (!self->ended()) {
          nghttp2_submit_rst_stream(self->session_.get(), NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_CANCEL);
          self->send_pending();
        }
        co_return failure(QueryFailureKind::Other, "the query was cancelled");
      }
    }
    auto result = std::move(*query->result);
    if (result) result->header.id = id;
    co_return result;
  }

 private:
  void on_end(const std::optional<std::string>& failure_text) override {
    {
      std::lock_guard lock(mutex_);
      end_reason_ = failure_text ? "the connection failed: " + *failure_text : "the connection closed";
      kLog.debug("DoH connection to {} ended: {}", options_.authority, end_reason_);
    }
    // The flag drops before the queries are failed, so a caller woken by its failure already sees
    // the connection as dead.
    alive_ = false;
    // The map is emptied first, so the loop walks a local copy that nothing else can change, and
    // the mutex is already released by then.
    auto streams = std::move(streams_);
    streams_.clear();
    for (auto& [id, query] : streams) query->finish(failure(QueryFailureKind::Closed, std::string(kReceiverCanceled)));
  }

  static DohClientSession& self_of(void* user_data) { return *static_cast<DohClientSession*>(user_data); }

  PendingQuery* query_of(std::int32_t stream_id) {
    const auto it = streams_.find(stream_id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  // Ends the stream with `error` and fails its query.
  void refuse_answer(std::int32_t stream_id, PendingQuery& query, std::string text) {
    // Finishing first makes the later header, data and close callbacks of this stream return
    // early. The reset is only queued, because this runs inside nghttp2 callbacks, where the
    // session must not be asked to send.
    query.finish(failure(QueryFailureKind::Other, std::move(text)));
    nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_CANCEL);
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    auto& self = self_of(user_data);
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      // No new stream may open; the DNS client makes a new connection.
      self.goaway_ = true;
      // Streams already open stay in the map and can still be answered; only new queries are
      // turned away. The reason is set if none exists yet, and on_end later replaces it with the
      // final one.
      self.alive_ = false;
      std::lock_guard lock(self.mutex_);
      if (self.end_reason_.empty()) self.end_reason_ = "the connection closed";
    }
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user_data) {
    auto& self = self_of(user_data);
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    PendingQuery* query = self.query_of(frame->hd.stream_id);
    if (!query || query->result) return 0;
    // Adds up over all header blocks of the stream, so trailers count towards the same limit.
    query->header_bytes += namelen + valuelen;
    if (query->header_bytes > kMaxAnswerHeaders) {
      self.refuse_answer(frame->hd.stream_id, *query, "the DoH answer's headers are too large");
      // Returning 0 keeps the connection going for the other queries; the refusal concerns this
      // stream alone.
      return 0;
    }
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status") {
      int status = 0;
      const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), status);
      // The whole value must be a number: "200" gives 200, while "20x" stops early and gives 0,
      // which answer_of reports as a bad status.
      query->status = ec == std::errc() && end == v.data() + v.size() ? status : 0;
    } else if (n == "content-type") {
      // The cut bounds what is stored and what an error text can repeat. The wanted type has 23
      // characters, so it fits with room for parameters.
      query->content_type = std::string(v.substr(0, 64));
    } else if (n == "content-length") {
      std::uint64_t length = 0;
      const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), length);
      // Refuses early, before any body is stored. A value that does not parse is passed over here,
      // because on_data_chunk limits the bytes that really arrive.
      if (ec == std::errc() && length > kMaxDnsMessage) {
        self.refuse_answer(frame->hd.stream_id, *query, "the DoH answer is larger than 65535 bytes");
      }
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                           std::size_t len, void* user_data) {
    auto& self = self_of(user_data);
    PendingQuery* query = self.query_of(stream_id);
    if (!query || query->result) return 0;
    // Checked before the copy, so the buffer never passes the limit: with 65000 bytes held, a
    // chunk of 600 would make 65600 and is refused.
    if (query->answer.size() + len > kMaxDnsMessage) {
      self.refuse_answer(stream_id, *query, "the DoH answer is larger than 65535 bytes");
      return 0;
    }
    query->answer.insert(query->answer.end(), data, data + len);
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* user_data) {
    auto& self = self_of(user_data);
    const auto it = self.streams_.find(stream_id);
    if (it == self.streams_.end()) return 0;
    // Copies the pointer, not the query, so that the query survives its removal from the map on
    // the next line.
    const auto query = it->second;
    self.streams_.erase(it);
    if (query->result) return 0;
    if (error_code == NGHTTP2_REFUSED_STREAM) {
      // Never processed (a GOAWAY's last stream was earlier): safe to retry elsewhere.
      query->finish(failure(QueryFailureKind::Closed, std::string(kReceiverCanceled)));
    } else if (error_code != NGHTTP2_NO_ERROR) {
      query->finish(failure(QueryFailureKind::Other,
                            fmt::format("the DoH stream was reset: {}", nghttp2_http2_strerror(error_code))));
    } else {
      query->finish(self.answer_of(*query));
    }
    return 0;
  }

  // Judges the answer once the stream has closed without error, so the body is complete. A status
  // that never came is still 0 and fails the first test.
  static QueryResult answer_of(const PendingQuery& query) {
    if (query.status != 200) {
      return failure(QueryFailureKind::Other, fmt::format("the DoH server answered HTTP status {}", query.status));
    }
    // The type is text from the server, so its control bytes are escaped before it goes into an
    // error message.
    if (!query.content_type || !is_dns_message_type(*query.content_type)) {
      return failure(QueryFailureKind::Other,
                     fmt::format("the DoH answer has content type {}",
                                 encoding::escape_control_bytes(query.content_type.value_or("none"))));
    }
    auto message = decode_dns_message(query.answer);
    if (!message) {
      return failure(QueryFailureKind::Other,
                     fmt::format("the DoH answer does not decode: {}", dns_error_text(message.error())));
    }
    return std::move(*message);
  }

  DohClientOptions options_;
  std::size_t max_pending_;
  // Queries by stream id, from submission until the stream closes or the connection ends. Its size
  // is what max_pending_ limits.
  std::map<std::int32_t, std::shared_ptr<PendingQuery>> streams_;
  bool goaway_ = false;
  std::atomic<bool> alive_{true};
  // Guards end_reason_, which is written on the strand and read by callers on other threads.
  mutable std::mutex mutex_;
  std::string end_reason_;
};

class DohConnection final : public DnsConnection {
 public:
  explicit DohConnection(std::shared_ptr<DohClientSession> session) : session_(std::move(session)) {}
  // Dropping the pointer alone would not end the session, because a running query owns it too.
  ~DohConnection() override { session_->close(); }

  asio::awaitable<QueryResult> query(DnsMessage message) override {
    // The session's work stays on its strand, whichever loop asks.
    auto op = asio::co_spawn(session_->executor(), DohClientSession::run_query(session_, std::move(message)),
                             asio::use_awaitable);
    co_return co_await std::move(op);
  }
  bool alive() const override { return session_->alive(); }
  std::string end_reason() const override { return session_->end_reason(); }
  void close() override { session_->close(); }

 private:
  std::shared_ptr<DohClientSession> session_;
};

}  // namespace

asio::awaitable<std::expected<DnsConnectionPtr, std::string>> connect_doh_session(stream::ProxyStreamPtr stream,
                                                                                  DohClientOptions options,
                                                                                  std::size_t max_pending) {
  auto ex = co_await asio::this_coro::executor;
  // The strand serializes the session even when several threads run the executor.
  auto session = std::make_shared<DohClientSession>(asio::make_strand(ex), std::move(stream), std::move(options),
                                                    max_pending);
  // The session is set up on its strand like all its later work.
  auto setup = asio::co_spawn(session->executor(), DohClientSession::open_on_strand(session), asio::use_awaitable);
  auto failed = co_await std::move(setup);
  if (failed) co_return std::unexpected("the HTTP/2 session did not start: " + *failed);
  co_return std::make_shared<DohConnection>(std::move(session));
}

}  // namespace doh

asio::awaitable<std::expected<DnsConnectionPtr, std::string>> connect_doh(stream::ProxyStreamPtr tls,
                                                                          DohClientOptions options) {
  // The limit passed here is the one at which run_query starts to answer Busy.
  auto op = doh::connect_doh_session(std::move(tls), std::move(options), doh::kMaxPendingQueries);
  co_return co_await std::move(op);
}

}  // namespace vexo::engine::dns
