// The HTTP/3 side of a DoH3 connection: nghttp3 over the QUIC streams,
// the request heads and bodies it hands over, and the responses.

#include <string_view>

#include "base/log/log.hpp"
#include "engine/app/dns/doh3/doh3_connection.hpp"
#include "engine/quic/h3/nghttp3_fields.hpp"

namespace vexo::engine::dns {

namespace {

// Debug lines from this half and from the listener share one logger name, so a refused request
// shows up beside the connection it came on.
constexpr log::Logger kLog("vexo_wg_core::dns");

// Bytes of names and values a request head may carry; DoH requests need
// a few hundred.
constexpr std::size_t kMaxHeadBytes = 16 * 1024;

using quic::h3::make_nv;
using quic::h3::rcbuf_view;

}  // namespace

// Creates the nghttp3 session and the three unidirectional streams an HTTP/3 server must open:
// control, QPACK encoder and QPACK decoder. Each has to be opened in ngtcp2 before its ID can be
// bound in nghttp3. A client that allows fewer than three such streams makes the chain stop and
// the result false.
bool Doh3Connection::setup_h3() {
  if (h3_) return true;
  static const nghttp3_callbacks callbacks = [] {
    nghttp3_callbacks cb{};
    cb.acked_stream_data = h3_acked_stream_data;
    cb.stream_close = h3_stream_close;
    cb.recv_data = h3_recv_data;
    cb.deferred_consume = h3_deferred_consume;
    cb.begin_headers = h3_begin_headers;
    cb.recv_header = h3_recv_header;
    cb.stop_sending = h3_stop_sending;
    cb.end_stream = h3_end_stream;
    cb.reset_stream = h3_reset_stream;
    return cb;
  }();
  nghttp3_settings settings;
  nghttp3_settings_default(&settings);
  // This value is only announced to the client. h3_recv_header keeps its own count and does the
  // refusing.
  settings.max_field_section_size = kMaxHeadBytes;
  settings.qpack_max_dtable_capacity = 4096;
  settings.qpack_blocked_streams = 16;
  // The connection itself is the user pointer, which the static callbacks cast back to reach its
  // state.
  if (nghttp3_conn_server_new(&h3_, &callbacks, &settings, nghttp3_mem_default(), this) != 0) {
    h3_ = nullptr;
    return false;
  }
  nghttp3_conn_set_max_client_streams_bidi(h3_, settings_->limits.max_streams);
  std::int64_t control = -1, encoder = -1, decoder = -1;
  return ngtcp2_conn_open_uni_stream(conn_, &control, nullptr) == 0 &&
         nghttp3_conn_bind_control_stream(h3_, control) == 0 &&
         ngtcp2_conn_open_uni_stream(conn_, &encoder, nullptr) == 0 &&
         ngtcp2_conn_open_uni_stream(conn_, &decoder, nullptr) == 0 &&
         nghttp3_conn_bind_qpack_streams(h3_, encoder, decoder) == 0;
}

// Null means the stream is unknown or already closed. The pointer stays good until h3_stream_close
// erases the entry; other insertions do not move it, as unordered_map keeps its elements in place.
Doh3Connection::Request* Doh3Connection::find_request(std::int64_t stream_id) {
  const auto it = requests_.find(stream_id);
  return it == requests_.end() ? nullptr : &it->second;
}

// Requests are looked at after the packet that completed them, outside the
// libraries' callbacks, where responses may be submitted.
void Doh3Connection::process_requests() {
  // Taking the list first lets a stream queued during the loop land in a fresh one instead of
  // disturbing the iteration. The clear is needed because a moved-from vector has no promised
  // content.
  auto ready = std::move(ready_);
  ready_.clear();
  for (const std::int64_t stream_id : ready) {
    if (state_ != State::Open) return;
    Request* request = find_request(stream_id);
    // A stream may have closed between being queued and being looked at, and one already
    // dispatched or answered must not be handled twice.
    if (!request || request->dispatched || request->responded) continue;
    if (request->oversized) {
      // Two bounds share the oversized flag, so the byte count tells them apart: a head of 16385
      // counted bytes gives 431, while a small head with too long a body gives 413.
      const bool head = request->head_bytes > kMaxHeadBytes;
      respond(stream_id, *request, head ? 431 : 413, {});
      // The rest of the body is not wanted.
      ngtcp2_conn_shutdown_stream_read(conn_, stream_id, NGHTTP3_H3_NO_ERROR);
      // Both libraries are told: ngtcp2 asks the client to stop sending, and nghttp3 ignores what
      // is still on its way.
      nghttp3_conn_shutdown_stream_read(h3_, stream_id);
      continue;
    }
    doh::DohRequestRules rules;
    rules.hostname = settings_->hostname;
    auto accepted = doh::check_doh_head(request->head, rules);
    if (!accepted) {
      kLog.debug("DoH3 request from {} refused with status {}: {}", remote_.address().to_string(),
                 accepted.error().status, accepted.error().reason);
      respond(stream_id, *request, accepted.error().status, {});
      continue;
    }
    // A GET carries its DNS message in the query string, already decoded by the head check; a POST
    // carries it in the collected body.
    const bool get = accepted->method == doh::DohMethod::Get;
    auto message = doh::decode_doh_message(get ? std::span<const std::uint8_t>(accepted->get_message)
                                               : std::span<const std::uint8_t>(request->body));
    if (!message) {
      respond(stream_id, *request, message.error().status, {});
      continue;
    }
    // From here the answer comes back through answer(), perhaps much later. The body has been
    // decoded, so its memory is released while the handler works.
    request->dispatched = true;
    request->body = Bytes();
    host_.dispatch(shared_from_this(), stream_id,
                   DnsServerRequest{std::move(*message), DnsTransport::H3,
                                    session::SocketAddr{remote_.address(), remote_.port()}});
  }
}

// Submits the response but sends nothing itself; packets go out with the next write_packets. The
// first response wins, and later calls for the same request do nothing.
void Doh3Connection::respond(std::int64_t stream_id, Request& request, int status, Bytes body) {
  if (request.responded) return;
  request.responded = true;
  // nghttp3 fetches the body later through h3_read_body, so the bytes must live in the request and
  // not in this call's argument.
  request.response = std::move(body);
  // The header entries hold bare pointers, so both numbers need named strings that last until the
  // submit call.
  const std::string status_text = std::to_string(status);
  const std::string length = std::to_string(request.response.size());
  nghttp3_nv headers[3];
  std::size_t count = 0;
  headers[count++] = make_nv(":status", status_text);
  headers[count++] = make_nv("content-length", length);
  if (!request.response.empty()) headers[count++] = make_nv("content-type", "application/dns-message");
  const nghttp3_data_reader reader{h3_read_body};
  // Without a reader the response ends with its headers, as an error status does: a 404 goes out
  // with content-length 0 and no content type. If nghttp3 refuses the response, the stream is
  // ended in both directions so that the client does not wait for it.
  if (nghttp3_conn_submit_response(h3_, stream_id, headers, count, request.response.empty() ? nullptr : &reader) != 0) {
    ngtcp2_conn_shutdown_stream(conn_, stream_id, NGHTTP3_H3_INTERNAL_ERROR);
  }
}

// Called from the handler's coroutine rather than while a datagram is read, so it has to write the
// packets itself.
void Doh3Connection::answer(std::int64_t stream_id, std::optional<DnsMessage> message) {
  // Holds a reference to the end of the call, whatever write_packets brings about.
  auto self = shared_from_this();
  if (state_ != State::Open) return;
  Request* request = find_request(stream_id);
  if (!request) return;  // the client gave up on it
  // Starting from an error lets a missing message and one that cannot be encoded take the same
  // path to status 500.
  std::expected<Bytes, DnsError> wire = std::unexpected(DnsError::truncated);
  if (message) wire = encode_dns_message(*message);
  if (wire) respond(stream_id, *request, 200, *std::move(wire));
  else respond(stream_id, *request, 500, {});
  write_packets();
}

// ---------------------------------------------------------------- callbacks

int Doh3Connection::h3_acked_stream_data(nghttp3_conn*, std::int64_t, std::uint64_t, void*, void*) {
  // The response stays with its request until the stream closes.
  return 0;
}

// Erasing the request also frees its response bytes and ends the pointer given to nghttp3 in
// h3_begin_headers. An answer that arrives afterwards finds no request and is dropped.
int Doh3Connection::h3_stream_close(nghttp3_conn*, std::int64_t stream_id, std::uint64_t, void* user, void*) {
  static_cast<Doh3Connection*>(user)->requests_.erase(stream_id);
  return 0;
}

int Doh3Connection::h3_begin_headers(nghttp3_conn* h3, std::int64_t stream_id, void* user, void*) {
  auto* self = static_cast<Doh3Connection*>(user);
  // Trailers begin no new request.
  if (self->requests_.contains(stream_id)) return 0;
  auto& request = self->requests_[stream_id];
  // The address can be handed out because rehashing the map does not move its elements.
  // h3_read_body gets it back as its last argument.
  nghttp3_conn_set_stream_user_data(h3, stream_id, &request);
  return 0;
}

int Doh3Connection::h3_recv_header(nghttp3_conn*, std::int64_t stream_id, std::int32_t, nghttp3_rcbuf* name_buf,
                                   nghttp3_rcbuf* value_buf, std::uint8_t, void* user, void*) {
  auto* self = static_cast<Doh3Connection*>(user);
  Request* request = self->find_request(stream_id);
  if (!request || request->oversized) return 0;
  const std::string_view name = rcbuf_view(name_buf);
  const std::string_view value = rcbuf_view(value_buf);
  // Names count as well as values: ":method" with "POST" adds 11. Exactly 16384 bytes still pass;
  // one more marks the request, and its later fields are skipped. The refusal goes out once
  // h3_end_stream has queued the stream.
  request->head_bytes += name.size() + value.size();
  if (request->head_bytes > kMaxHeadBytes) {
    request->oversized = true;
    return 0;
  }
  doh::DohRequestHead& head = request->head;
  // Pseudo-header fields come before ordinary ones in HTTP/3, so "host" fills the authority only
  // when the client sent no ":authority".
  if (name == ":method") head.method = value;
  else if (name == ":path") head.path = value;
  else if (name == ":scheme") head.scheme = value;
  else if (name == ":authority") head.authority = value;
  else if (name == "host" && head.authority.empty()) head.authority = value;
  else if (name == "content-type") head.content_type = std::string(value);
  else if (name == "accept") {
    // Several Accept fields count as one list.
    head.accept = head.accept ? *head.accept + ", " + std::string(value) : std::string(value);
  }
  return 0;
}

int Doh3Connection::h3_recv_data(nghttp3_conn*, std::int64_t stream_id, const std::uint8_t* data, std::size_t len,
                                 void* user, void*) {
  auto* self = static_cast<Doh3Connection*>(user);
  // Body bytes leave the connection's window at once; the stream's own
  // window is not widened, so no request carries more than one message.
  ngtcp2_conn_extend_max_offset(self->conn_, len);
  Request* request = self->find_request(stream_id);
  if (!request || request->oversized) return 0;
  // The test comes before the bytes are stored, so the body never grows past the bound. The stream
  // is queued at once, and the 413 need not wait for the client to finish.
  if (request->body.size() + len > doh::kMaxDnsMessage) {
    request->oversized = true;
    request->body = Bytes();
    if (!request->queued) {
      request->queued = true;
      self->ready_.push_back(stream_id);
    }
    return 0;
  }
  request->body.insert(request->body.end(), data, data + len);
  return 0;
}

// Bytes that nghttp3 held back, for instance while a head waited for QPACK entries, are given back
// to both windows once it has used them. Without this the client would slowly run out of credit.
int Doh3Connection::h3_deferred_consume(nghttp3_conn*, std::int64_t stream_id, std::size_t consumed, void* user,
                                        void*) {
  auto* self = static_cast<Doh3Connection*>(user);
  ngtcp2_conn_extend_max_stream_offset(self->conn_, stream_id, consumed);
  ngtcp2_conn_extend_max_offset(self->conn_, consumed);
  return 0;
}

int Doh3Connection::h3_end_stream(nghttp3_conn*, std::int64_t stream_id, void* user, void*) {
  auto* self = static_cast<Doh3Connection*>(user);
  Request* request = self->find_request(stream_id);
  // A stream refused for its body is already queued. The flag keeps its end from queueing it a
  // second time.
  if (request && !request->queued) {
    request->queued = true;
    self->ready_.push_back(stream_id);
  }
  return 0;
}

int Doh3Connection::h3_stop_sending(nghttp3_conn*, std::int64_t stream_id, std::uint64_t code, void* user, void*) {
  auto* self = static_cast<Doh3Connection*>(user);
  // A failure here makes nghttp3 abort the call in progress, so the error reaches whoever was
  // driving it.
  if (ngtcp2_conn_shutdown_stream_read(self->conn_, stream_id, code) != 0) return NGHTTP3_ERR_CALLBACK_FAILURE;
  return 0;
}

int Doh3Connection::h3_reset_stream(nghttp3_conn*, std::int64_t stream_id, std::uint64_t code, void* user, void*) {
  auto* self = static_cast<Doh3Connection*>(user);
  if (ngtcp2_conn_shutdown_stream_write(self->conn_, stream_id, code) != 0) return NGHTTP3_ERR_CALLBACK_FAILURE;
  return 0;
}

// Hands over the whole response as one piece, with the end flag set in the same call. nghttp3 does
// not copy the bytes and may need them again for lost packets, which is why they stay in the
// request until the stream closes.
nghttp3_ssize Doh3Connection::h3_read_body(nghttp3_conn*, std::int64_t, nghttp3_vec* vec, std::size_t veccnt,
                                           std::uint32_t* flags, void*, void* user_request) {
  auto* request = static_cast<Request*>(user_request);
  *flags |= NGHTTP3_DATA_FLAG_EOF;
  if (!request || request->response_given || request->response.empty() || veccnt == 0) return 0;
  request->response_given = true;
  vec[0].base = request->response.data();
  vec[0].len = request->response.size();
  return 1;
}

}  // namespace vexo::engine::dns
