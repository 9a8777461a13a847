#include "engine/app/dns/doh/doh_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>
#include <exception>
#include <map>

#include "base/log/log.hpp"
#include "engine/app/dns/doh/doh_request.hpp"
#include "engine/app/dns/doh/doh_session.hpp"
#include "engine/app/dns/doh/h2_peer.hpp"

namespace vexo::engine::dns {

namespace asio = boost::asio;

namespace doh {

namespace {

constexpr log::Logger kLog("vexo_wg_core::dns");

// Header bytes of one request (names and values, 32 more per field as
// HPACK counts them); a GET's "dns" parameter fits many times.
constexpr std::size_t kMaxRequestHeaders = 16 * 1024;
constexpr std::uint32_t kMaxConcurrentStreams = 100;
// Requests of one connection whose handler still runs; beyond this the
// client was answered but its stream reset, over and over.
constexpr std::size_t kMaxHandlersInFlight = 256;

struct RequestState {
  DohRequestHead head;
  std::string host;  // the "host" header, for requests without ":authority"
  std::size_t header_bytes = 0;
  bool headers_too_large = false;
  bool head_done = false;
  bool complete = false;  // the client ended its side
  bool answered = false;
  std::optional<DohAccepted> accepted;
  Bytes body;
  std::size_t discarded = 0;  // body bytes that came after the answer
  bool reset = false;
  std::string status_text;
  std::string length_text;
  OutgoingBody response;
};

class DohServerSession final : public H2Peer {
 public:
  DohServerSession(asio::any_io_executor strand, stream::ProxyStreamPtr stream, session::SocketAddr client,
                   DohServerOptions options, DnsRequestHandler handler, std::string scheme)
      : H2Peer(std::move(strand), std::move(stream)),
        client_(client),
        timeout_(options.request_timeout),
        rules_{std::move(options.hostname), std::move(options.path), std::move(scheme)},
        handler_(std::move(handler)),
        deadline_(executor()) {}
  ~DohServerSession() override { session_.reset(); }

  static asio::awaitable<void> serve(std::shared_ptr<DohServerSession> self) {
    if (auto failed = self->open()) {
      kLog.debug("DoH session for {} did not start: {}", session::to_string(self->client_), *failed);
      co_return;
    }
    try {
      co_await self->wait_finished();
    } catch (const std::exception&) {
      // Cancelled by the listener: the tasks end on their own.
      self->end(std::nullopt);
    }
  }

 private:
  std::optional<std::string> open() {
    nghttp2_session_callbacks* raw = nullptr;
    if (nghttp2_session_callbacks_new(&raw) != 0) return "out of memory";
    CallbacksPtr callbacks(raw);
    nghttp2_session_callbacks_set_on_begin_headers_callback(raw, &on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(raw, &on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(raw, &on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(raw, &on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(raw, &on_stream_close);
    nghttp2_option* option = nullptr;
    if (nghttp2_option_new(&option) != 0) return "out of memory";
    nghttp2_option_set_no_closed_streams(option, 1);
    nghttp2_session* session = nullptr;
    const int rv = nghttp2_session_server_new2(&session, raw, this, option);
    nghttp2_option_del(option);
    if (rv != 0) return nghttp2_strerror(rv);
    session_.reset(session);
    const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams}};
    if (const int s = nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, 1); s != 0) {
      return nghttp2_strerror(s);
    }
    deadline_.expires_after(timeout_);
    start();
    asio::co_spawn(executor(), watch_deadline(std::static_pointer_cast<DohServerSession>(shared_from_this())),
                   asio::detached);
    return std::nullopt;
  }

  void on_end(const std::optional<std::string>& failure) override {
    if (failure) kLog.debug("DoH connection from {} failed: {}", session::to_string(client_), *failure);
    deadline_.cancel();
  }

  // Each complete request and each answer gives the connection another
  // full time-out.
  void extend_deadline() {
    if (!ended()) deadline_.expires_after(timeout_);
  }

  static asio::awaitable<void> watch_deadline(std::shared_ptr<DohServerSession> self) {
    try {
      while (!self->ended()) {
        auto wait = self->deadline_.async_wait(asio::as_tuple(asio::use_awaitable));
        co_await std::move(wait);
        if (self->ended()) break;
        if (self->deadline_.expiry() <= asio::steady_timer::clock_type::now()) {
          kLog.debug("DoH connection from {} completed no request within {} ms, closing it",
                     session::to_string(self->client_), self->timeout_.count());
          self->end(std::nullopt);
          break;
        }
      }
    } catch (const std::exception&) {
    }
  }

  static DohServerSession& self_of(void* user_data) { return *static_cast<DohServerSession*>(user_data); }

  RequestState* request_of(std::int32_t stream_id) {
    const auto it = streams_.find(stream_id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  void respond(std::int32_t stream_id, RequestState& request, int status, Bytes body = {}) {
    request.answered = true;
    request.status_text = std::to_string(status);
    request.response.bytes = std::move(body);
    request.length_text = std::to_string(request.response.bytes.size());
    nghttp2_nv headers[3];
    std::size_t count = 0;
    headers[count++] = make_header(":status", request.status_text);
    if (status == 200) headers[count++] = make_header("content-type", kDnsMessageType);
    headers[count++] = make_header("content-length", request.length_text);
    const auto provider = body_provider(request.response);
    const int rv = nghttp2_submit_response(session_.get(), stream_id, headers, count,
                                           request.response.bytes.empty() ? nullptr : &provider);
    if (rv != 0) {
      nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_INTERNAL_ERROR);
    }
    extend_deadline();
    send_pending();
  }

  void refuse(std::int32_t stream_id, RequestState& request, const DohRefusal& refusal) {
    kLog.debug("DoH request from {} refused with {}: {}", session::to_string(client_), refusal.status, refusal.reason);
    respond(stream_id, request, refusal.status);
  }

  void dispatch(std::int32_t stream_id, RequestState& request) {
    if (!request.complete || request.answered || !request.accepted) return;
    const std::span<const std::uint8_t> bytes = request.accepted->method == DohMethod::Post
                                                    ? std::span<const std::uint8_t>(request.body)
                                                    : std::span<const std::uint8_t>(request.accepted->get_message);
    auto message = decode_doh_message(bytes);
    if (!message) return refuse(stream_id, request, message.error());
    if (in_flight_ >= kMaxHandlersInFlight) return refuse(stream_id, request, {503, "too many requests in flight"});
    ++in_flight_;
    extend_deadline();
    asio::co_spawn(
        executor(),
        run_handler(std::static_pointer_cast<DohServerSession>(shared_from_this()), stream_id, std::move(*message)),
        asio::detached);
  }

  static asio::awaitable<void> run_handler(std::shared_ptr<DohServerSession> self, std::int32_t stream_id,
                                           DnsMessage message) {
    std::optional<DnsMessage> answer;
    try {
      auto op = self->handler_(DnsServerRequest{std::move(message), DnsTransport::Https, self->client_});
      answer = co_await std::move(op);
    } catch (const std::exception& e) {
      kLog.debug("DoH request handler failed: {}", e.what());
    }
    --self->in_flight_;
    if (self->ended()) co_return;
    RequestState* request = self->request_of(stream_id);
    if (!request || request->answered) co_return;  // the client reset the stream meanwhile
    if (!answer) co_return self->respond(stream_id, *request, 500);
    auto wire = encode_dns_message(*answer);
    if (!wire) {
      kLog.debug("DoH answer does not encode: {}", dns_error_text(wire.error()));
      co_return self->respond(stream_id, *request, 500);
    }
    self->respond(stream_id, *request, 200, std::move(*wire));
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      self_of(user_data).streams_.try_emplace(frame->hd.stream_id, std::make_unique<RequestState>());
    }
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user_data) {
    auto& self = self_of(user_data);
    RequestState* request = self.request_of(frame->hd.stream_id);
    if (!request || request->head_done || request->headers_too_large) return 0;
    request->header_bytes += namelen + valuelen + 32;
    if (request->header_bytes > kMaxRequestHeaders) {
      request->headers_too_large = true;
      return 0;
    }
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    auto& head = request->head;
    if (n == ":method") head.method = v;
    else if (n == ":scheme") head.scheme = v;
    else if (n == ":authority") head.authority = v;
    else if (n == ":path") head.path = v;
    else if (n == "host") request->host = v;
    else if (n == "content-type") {
      if (!head.content_type) head.content_type = std::string(v);
    } else if (n == "accept") {
      // Several Accept fields make one list.
      head.accept = head.accept ? *head.accept + "," + std::string(v) : std::string(v);
    } else if (n == "content-length") {
      std::uint64_t length = 0;
      const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), length);
      // nghttp2 refuses a malformed length itself; an oversized one is ours.
      head.content_length = ec == std::errc() ? length : UINT64_MAX;
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    auto& self = self_of(user_data);
    const std::int32_t stream_id = frame->hd.stream_id;
    RequestState* request = self.request_of(stream_id);
    if (!request) return 0;
    const bool ends = (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
                      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (ends) request->complete = true;
    // A call into nghttp2 (a refusal's response) may close the stream and
    // drop its state: nothing below touches `request` after one.
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      request->head_done = true;
      if (request->head.authority.empty()) request->head.authority = request->host;
      if (request->headers_too_large) {
        self.refuse(stream_id, *request, {431, "request headers too large"});
        return 0;
      }
      auto accepted = check_doh_head(request->head, self.rules_);
      if (!accepted) {
        self.refuse(stream_id, *request, accepted.error());
        return 0;
      }
      request->accepted = std::move(*accepted);
    }
    if (ends) self.dispatch(stream_id, *request);
    return 0;
  }

  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                           std::size_t len, void* user_data) {
    auto& self = self_of(user_data);
    RequestState* request = self.request_of(stream_id);
    if (!request) return 0;
    if (request->answered) {
      // A client still sending after its answer (a refusal before the end
      // of the body) is let finish a message's worth, then told to stop.
      // Stopping it at once would be allowed, but some clients then drop
      // the answer they already have.
      request->discarded += len;
      if (request->discarded > kMaxDnsMessage && !request->reset) {
        request->reset = true;
        nghttp2_submit_rst_stream(self.session_.get(), NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_NO_ERROR);
        self.send_pending();
      }
      return 0;
    }
    if (request->body.size() + len > kMaxDnsMessage) {
      self.refuse(stream_id, *request, {413, "message too large"});
      return 0;
    }
    request->body.insert(request->body.end(), data, data + len);
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user_data) {
    self_of(user_data).streams_.erase(stream_id);
    return 0;
  }

  session::SocketAddr client_;
  std::chrono::milliseconds timeout_;
  DohRequestRules rules_;
  DnsRequestHandler handler_;
  asio::steady_timer deadline_;
  std::map<std::int32_t, std::unique_ptr<RequestState>> streams_;
  std::size_t in_flight_ = 0;
};

}  // namespace

asio::awaitable<void> serve_doh_session(stream::ProxyStreamPtr stream, session::SocketAddr client,
                                        DohServerOptions options, DnsRequestHandler handler, std::string scheme) {
  auto ex = co_await asio::this_coro::executor;
  auto session = std::make_shared<DohServerSession>(asio::make_strand(ex), std::move(stream), client,
                                                    std::move(options), std::move(handler), std::move(scheme));
  auto op = asio::co_spawn(session->executor(), DohServerSession::serve(session), asio::use_awaitable);
  co_await std::move(op);
}

}  // namespace doh

asio::awaitable<void> serve_doh_connection(stream::ProxyStreamPtr tls, session::SocketAddr client,
                                           DohServerOptions options, DnsRequestHandler handler) {
  auto op = doh::serve_doh_session(std::move(tls), client, std::move(options), std::move(handler), "https");
  co_await std::move(op);
}

}  // namespace vexo::engine::dns
