/*
 * Runs the client side of one HTTP/2 connection on an nghttp2 session and does no I/O itself:
 * received bytes go in through feed, and bytes to send come out through pull_output. While these
 * run, nghttp2 calls back, and the callbacks update the StreamRecord found in streams_ and notify
 * the SessionObserver. A sender hands over one batch with queue_send, which leaves when
 * pull_output makes nghttp2 call read_body. Received data stays counted in unreleased and unread_
 * until release returns the credit. Submits, resets and pings are only queued, so pull_output has
 * to follow them.
 */
#include "engine/proxy/transport/h2/h2_session.hpp"

#include <nghttp2/nghttp2.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <string_view>

namespace vexo::engine::proxy::transport::h2 {

namespace {

// The largest flow-control window HTTP/2 allows, 2^31-1. Wanted sizes are cut to it, as a larger
// value in SETTINGS is a protocol violation.
constexpr std::uint32_t kMaxWindow = 0x7fffffff;
constexpr std::uint32_t kInitialConnectionWindow = 65535;
// Received DATA is kept in chunks of up to this much.
constexpr std::size_t kChunkBytes = 16 * 1024;
// Debug text in a GOAWAY is chosen by the peer and can be long; this much of it is kept.
constexpr std::size_t kMaxFailureText = 256;

// Borrows the memory. In the callbacks it belongs to nghttp2 and is valid only until they return,
// so whatever is kept must be copied.
std::string_view view(const std::uint8_t* data, std::size_t len) { return {reinterpret_cast<const char*>(data), len}; }

const std::uint8_t* bytes_of(std::string_view text) { return reinterpret_cast<const std::uint8_t*>(text.data()); }

// The const_cast only fits the pointer types of nghttp2_nv; nothing is written through them. The
// texts have to live until the submit call returns.
nghttp2_nv header(std::string_view name, std::string_view value) {
  // nghttp2 copies both (no NO_COPY flags).
  return nghttp2_nv{const_cast<std::uint8_t*>(bytes_of(name)), const_cast<std::uint8_t*>(bytes_of(value)), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

bool is_scheme(std::string_view s) {
  // The casts are needed because std::isalpha and std::isalnum are undefined for negative char
  // values. "https" and "a+b" pass, while "1http" and an empty text fail.
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s.front()))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

// Headers that belong to one HTTP/1.1 hop and are malformed in HTTP/2.
bool is_connection_specific(std::string_view name, std::string_view value) {
  // For "te" the value decides; the other names are refused whatever their value is.
  if (name == "te") return value != "trailers";
  return name == "connection" || name == "keep-alive" || name == "proxy-connection" || name == "transfer-encoding" ||
         name == "upgrade";
}

}  // namespace

// The code is the index into the table, so the order of the names must not change: 8 gives CANCEL.
// Codes from 14 on have no entry and come out in hex, 14 as "0xe".
std::string h2_error_code_name(std::uint32_t code) {
  static constexpr std::array<const char*, 14> kNames = {"NO_ERROR",
                                                         "PROTOCOL_ERROR",
                                                         "INTERNAL_ERROR",
                                                         "FLOW_CONTROL_ERROR",
                                                         "SETTINGS_TIMEOUT",
                                                         "STREAM_CLOSED",
                                                         "FRAME_SIZE_ERROR",
                                                         "REFUSED_STREAM",
                                                         "CANCEL",
                                                         "COMPRESSION_ERROR",
                                                         "CONNECT_ERROR",
                                                         "ENHANCE_YOUR_CALM",
                                                         "INADEQUATE_SECURITY",
                                                         "HTTP_1_1_REQUIRED"};
  if (code < kNames.size()) return kNames[code];
  return fmt::format("0x{:x}", code);
}

// Only a stored I/O error survives the conversion. For the other kinds the caller's fallback
// becomes the message, and neither the code nor the text is carried over.
session::IoError H2Error::to_io_error(std::string_view fallback) const {
  if (io) return *io;
  return session::IoError::other(std::string(fallback));
}

std::string H2Error::display() const {
  // A specific text wins over the generic wording below, which serves errors made from a kind and
  // code alone.
  if (!text.empty()) return text;
  switch (kind) {
    case Kind::Io:
      return io ? io->display() : "h2 io error";
    case Kind::GoAway:
      return "GOAWAY " + h2_error_code_name(code);
    case Kind::Reset:
      return "stream reset: " + h2_error_code_name(code);
    case Kind::Protocol:
      return "HTTP/2 protocol error";
    case Kind::Closed:
      return "connection closed";
  }
  return "h2 error";
}

std::string ConnectionEnd::display() const {
  switch (kind) {
    case Kind::Clean:
      return reason.empty() ? "connection closed" : reason;
    case Kind::GoAway:
      // Code 0 without a reason gives "GOAWAY NO_ERROR"; code 1 with the reason "bad" gives
      // "GOAWAY PROTOCOL_ERROR: bad".
      return reason.empty() ? "GOAWAY " + h2_error_code_name(code)
                            : "GOAWAY " + h2_error_code_name(code) + ": " + reason;
    case Kind::Error:
      if (!reason.empty()) return reason;
      return io ? io->display() : "h2 error";
  }
  return reason;
}

// Checks in a fixed order and returns the first problem found, or nothing when the head can be
// sent. The nghttp2 checks return 0 for a text that is not valid.
std::optional<std::string> request_head_problem(const RequestHead& head) {
  if (head.method.empty() || nghttp2_check_method(bytes_of(head.method), head.method.size()) == 0) {
    return "invalid :method";
  }
  if (!is_scheme(head.scheme)) return "invalid :scheme";
  if (head.authority.empty()) return "empty :authority";
  if (nghttp2_check_authority(bytes_of(head.authority), head.authority.size()) == 0) return "invalid :authority";
  if (head.path.empty()) return "empty :path";
  // Valid characters are not enough: the path must also start with a slash. "x" is refused, and
  // "*" passes for OPTIONS alone.
  if (nghttp2_check_path(bytes_of(head.path), head.path.size()) == 0 ||
      (head.path.front() != '/' && !(head.method == "OPTIONS" && head.path == "*"))) {
    return "invalid :path";
  }
  for (const auto& h : head.headers) {
    if (h.name.empty() || nghttp2_check_header_name(bytes_of(h.name), h.name.size()) == 0) {
      return "invalid header name";
    }
    // This variant of the check also refuses a space or tab at either end of the value, so " x" is
    // a problem.
    if (nghttp2_check_header_value_rfc9113(bytes_of(h.value), h.value.size()) == 0) {
      return "invalid value of header " + h.name;
    }
    if (is_connection_specific(h.name, h.value)) return "connection-specific header " + h.name;
  }
  return std::nullopt;
}

// The nghttp2 callbacks; user_data is the ClientSession.
struct ClientSession::Callbacks {
  static ClientSession& self(void* user_data) { return *static_cast<ClientSession*>(user_data); }

  // Runs at the start of each header block, so an informational head, the final head and the
  // trailers are each collected from scratch and each get the full size limit.
  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    if (StreamRecord* s = self(user_data).find(frame->hd.stream_id)) {
      s->partial = ResponseHead{};
      s->header_bytes = 0;
    }
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user_data) {
    StreamRecord* s = self(user_data).find(frame->hd.stream_id);
    if (!s) return 0;
    // The 32 is the overhead per field with which HTTP/2 measures a header list. ":status" with
    // "200" counts 7 + 3 + 32 = 42, so many tiny headers reach the limit too.
    s->header_bytes += namelen + valuelen + 32;
    if (s->header_bytes > kMaxHeaderBytes) {
      // nghttp2 resets the stream; the record keeps why.
      if (!s->error) {
        s->error = H2Error{H2Error::Kind::Protocol, 0, std::nullopt, "response headers exceed 64 KiB"};
      }
      // This return value costs only the one stream, and the connection goes on. When
      // on_stream_close follows, close_record finds the error set above and keeps it.
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    const auto n = view(name, namelen);
    const auto v = view(value, valuelen);
    if (n == ":status") {
      int status = 0;
      const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), status);
      // The number is taken only if the whole text was read, so "20x" leaves the status at its
      // default.
      if (ec == std::errc{} && end == v.data() + v.size()) s->partial.status = status;
    } else if (!n.empty() && n.front() != ':') {
      s->partial.headers.push_back(Header{std::string(n), std::string(v)});
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    ClientSession& session = self(user_data);
    switch (frame->hd.type) {
      case NGHTTP2_HEADERS: {
        StreamRecord* s = session.find(frame->hd.stream_id);
        if (!s) break;
        if (!s->response) {
          // With a 103 followed by a 200, the first head is thrown away and the second becomes the
          // response. Waiters are notified for both and have to look at `response` again.
          if (s->partial.status >= 100 && s->partial.status < 200) {
            s->partial = ResponseHead{};  // informational: the final head follows
          } else {
            s->response = std::move(s->partial);
            s->partial = ResponseHead{};
          }
        }  // else trailers: the body's end is all they mean here
        if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) s->end_received = true;
        session.observer_.on_stream_event(*s);
        break;
      }
      case NGHTTP2_DATA:
        if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
          if (StreamRecord* s = session.find(frame->hd.stream_id)) {
            // nghttp2 delivers the payload through on_data_chunk_recv before it reports the frame,
            // so the last bytes are in `chunks` by the time the end is marked.
            s->end_received = true;
            session.observer_.on_stream_event(*s);
          }
        }
        break;
      case NGHTTP2_RST_STREAM:
        // Only the code is noted here. nghttp2 closes the stream next, and close_record turns the
        // code into the stream's error and notifies the observer.
        if (StreamRecord* s = session.find(frame->hd.stream_id)) s->peer_reset = frame->rst_stream.error_code;
        break;
      case NGHTTP2_SETTINGS:
        if (!(frame->hd.flags & NGHTTP2_FLAG_ACK)) {
          session.settings_received_ = true;
          // New settings can change the send window of each open stream, so waiting writers have
          // to ask send_room again. The connection event is for those waiting to open a stream, as
          // the limit may have changed too.
          session.notify_all_senders();
          session.observer_.on_connection_event();
        }
        break;
      case NGHTTP2_WINDOW_UPDATE:
        // Credit for stream 0 is shared, so any blocked writer may now continue; credit for one
        // stream concerns only that stream.
        if (frame->hd.stream_id == 0) {
          session.notify_all_senders();
        } else if (StreamRecord* s = session.find(frame->hd.stream_id)) {
          session.observer_.on_stream_event(*s);
        }
        break;
      case NGHTTP2_GOAWAY: {
        const auto& g = frame->goaway;
        std::string debug(reinterpret_cast<const char*>(g.opaque_data),
                          std::min<std::size_t>(g.opaque_data_len, kMaxFailureText));
        // Stored before nghttp2 closes the streams above last_stream_id, so close_record can
        // already tell a refused stream from a broken one. A later GOAWAY replaces the earlier
        // one.
        session.goaway_ = GoAwayInfo{g.error_code, g.last_stream_id, std::move(debug)};
        session.observer_.on_connection_event();
        break;
      }
      case NGHTTP2_PING:
        // Only the answer to a ping of this side counts as a pong; nghttp2 answers the peer's own
        // pings by itself.
        if (frame->hd.flags & NGHTTP2_FLAG_ACK) session.observer_.on_pong();
        break;
      default:
        break;
    }
    return 0;
  }

  static int on_data_chunk_recv(nghttp2_session* ng, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                                std::size_t len, void* user_data) {
    ClientSession& session = self(user_data);
    StreamRecord* s = session.find(stream_id);
    if (!s || s->dropped) {
      // Nobody reads it: credit it back at once.
      nghttp2_session_consume(ng, stream_id, len);
      return 0;
    }
    // Small DATA pieces are joined so that they don't cost one allocation each. With 10,000 bytes
    // in the last chunk, 5,000 more are appended, while 7,000 would pass 16,384 and start a new
    // chunk. A piece is never split.
    if (!s->chunks.empty() && s->chunks.back().size() + len <= kChunkBytes) {
      s->chunks.back().insert(s->chunks.back().end(), data, data + len);
    } else {
      s->chunks.emplace_back(data, data + len);
    }
    s->unreleased += len;
    // The same length goes into both counters, and release takes it out of both, so unread_ stays
    // the sum of the unreleased bytes of the streams.
    session.unread_ += len;
    session.observer_.on_stream_event(*s);
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* user_data) {
    ClientSession& session = self(user_data);
    const auto it = session.streams_.find(stream_id);
    if (it == session.streams_.end()) return 0;
    // This copy keeps the record alive after the erase. The erase comes first so that an observer
    // asking can_open during the events below already sees the free slot.
    const StreamRecordPtr s = it->second;
    session.streams_.erase(it);
    session.close_record(*s, error_code);
    session.observer_.on_connection_event();
    return 0;
  }

  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    ClientSession& session = self(user_data);
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      // Also catches a GOAWAY that nghttp2 sends on its own after a protocol error, so that new
      // streams and pings are refused then as well.
      session.goaway_sent_ = frame->goaway.error_code;
    } else if (frame->hd.type == NGHTTP2_HEADERS) {
      // The stream exists in nghttp2 from now on: its window counts.
      if (StreamRecord* s = session.find(frame->hd.stream_id)) session.observer_.on_stream_event(*s);
    }
    return 0;
  }

  static int on_frame_not_send(nghttp2_session*, const nghttp2_frame* frame, int lib_error_code, void* user_data) {
    ClientSession& session = self(user_data);
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    const auto it = session.streams_.find(frame->hd.stream_id);
    if (it == session.streams_.end()) return 0;
    const StreamRecordPtr s = it->second;
    // The request never left, so the record is taken out by hand. Should on_stream_close still
    // come for this id, it finds no record and does nothing.
    session.streams_.erase(it);
    if (!s->error) {
      const std::string why = std::string("request not sent: ") + nghttp2_strerror(lib_error_code);
      // A GOAWAY from the server gives the error that kind, so the caller can tell a refused
      // request from a connection closing for another reason.
      s->error = session.goaway_ ? H2Error{H2Error::Kind::GoAway, session.goaway_->code, std::nullopt, why}
                                 : H2Error{H2Error::Kind::Closed, 0, std::nullopt, why};
    }
    session.close_record(*s, 0);
    session.observer_.on_connection_event();
    return 0;
  }

  static int on_error(nghttp2_session*, int, const char* msg, std::size_t len, void* user_data) {
    // Replaces the previous text; feed appends it to the bare nghttp2 error, which often says
    // less.
    self(user_data).last_failure_.assign(msg, std::min(len, kMaxFailureText));
    return 0;
  }

  // Hands nghttp2 the next part of the batch. With 20,000 bytes in `out` and a length of 16,384,
  // the first call gives 16,384 and the second the remaining 3,616.
  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* data_flags, nghttp2_data_source* source, void* user_data) {
    auto* s = static_cast<StreamRecord*>(source->ptr);
    const std::size_t left = s->out.size() - s->out_sent;
    if (left == 0) {
      if (s->end_requested) {
        *data_flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
      }
      // nghttp2 stops asking for this stream until nghttp2_session_resume_data is called, which
      // queue_send and end_stream do.
      return NGHTTP2_ERR_DEFERRED;
    }
    const std::size_t n = std::min(length, left);
    std::memcpy(buf, s->out.data() + s->out_sent, n);
    s->out_sent += n;
    if (s->out_drained()) {
      s->out.clear();
      s->out_sent = 0;
      // If the end was already requested, END_STREAM goes on the last data frame. Otherwise a
      // later end_stream sends it on an empty one.
      if (s->end_requested) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
      // The empty buffer makes room for the next batch, so the writer is woken here.
      self(user_data).observer_.on_stream_event(*s);
    }
    return static_cast<ssize_t>(n);
  }
};

ClientSession::ClientSession(const ClientSettings& settings, SessionObserver& observer)
    : observer_(observer), streams_before_settings_(settings.streams_before_settings) {}

ClientSession::~ClientSession() {
  // The pointer is null when create failed before the nghttp2 session existed.
  if (session_) nghttp2_session_del(session_);
}

H2Result<std::unique_ptr<ClientSession>> ClientSession::create(const ClientSettings& settings,
                                                               SessionObserver& observer) {
  auto fail = [](int rv) {
    return std::unexpected(H2Error{H2Error::Kind::Protocol, 0, std::nullopt,
                                   std::string("HTTP/2 session set-up failed: ") + nghttp2_strerror(rv)});
  };
  std::unique_ptr<ClientSession> out(new ClientSession(settings, observer));

  nghttp2_session_callbacks* callbacks = nullptr;
  if (const int rv = nghttp2_session_callbacks_new(&callbacks); rv != 0) return fail(rv);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Callbacks::on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &Callbacks::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Callbacks::on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Callbacks::on_data_chunk_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Callbacks::on_stream_close);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &Callbacks::on_frame_send);
  nghttp2_session_callbacks_set_on_frame_not_send_callback(callbacks, &Callbacks::on_frame_not_send);
  nghttp2_session_callbacks_set_error_callback2(callbacks, &Callbacks::on_error);

  nghttp2_option* option = nullptr;
  if (const int rv = nghttp2_option_new(&option); rv != 0) {
    // The callbacks object is a plain C allocation, so this early return has to free it by hand.
    nghttp2_session_callbacks_del(callbacks);
    return fail(rv);
  }
  // Credit goes back only as the reader takes bytes out.
  nghttp2_option_set_no_auto_window_update(option, 1);
  nghttp2_option_set_peer_max_concurrent_streams(option, settings.streams_before_settings);
  // nghttp2 keeps the raw address as user_data. The object stays at that address on the heap while
  // the unique_ptr is moved around.
  const int made = nghttp2_session_client_new2(&out->session_, callbacks, out.get(), option);
  // nghttp2 has copied what it needs from both objects. They are freed before the result is
  // checked, so a failure leaks neither.
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (made != 0) return fail(made);

  const nghttp2_settings_entry entries[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, settings.enable_push ? 1u : 0u},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, std::min(settings.initial_window_size, kMaxWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(kMaxHeaderBytes)},
  };
  if (const int rv = nghttp2_submit_settings(out->session_, NGHTTP2_FLAG_NONE, entries, std::size(entries)); rv != 0) {
    return fail(rv);
  }
  // The connection window starts at 65535 whatever SETTINGS say; the
  // increment is the difference to the wanted size (2^31-1 at most, so an
  // increment past the limit is never sent).
  const std::uint32_t window = std::min(settings.connection_window, kMaxWindow);
  // A wanted size of 65535 or less sends nothing, as a WINDOW_UPDATE can only add. A wanted
  // 1,048,576 gives an increment of 983,041.
  if (window > kInitialConnectionWindow) {
    const auto increment = static_cast<std::int32_t>(window - kInitialConnectionWindow);
    if (const int rv = nghttp2_submit_window_update(out->session_, NGHTTP2_FLAG_NONE, 0, increment); rv != 0) {
      return fail(rv);
    }
  }
  return out;
}

// Returns null for an id that is unknown or already closed, so each callback has to test it. The
// pointer holds no ownership and is good only while the record is in streams_.
StreamRecord* ClientSession::find(std::int32_t id) const {
  const auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

// Marks the stream closed and picks the most telling reason for it. An error set earlier wins, and
// a stream that received its end and closed with code 0 gets none.
void ClientSession::close_record(StreamRecord& s, std::uint32_t error_code) {
  s.closed = true;
  if (!s.error) {
    if (s.peer_reset) {
      // A reset with NO_ERROR lands here too, as kind Reset with code 0, so readers have to look
      // at the code to treat it as a normal end.
      s.error = H2Error{H2Error::Kind::Reset, *s.peer_reset, std::nullopt,
                        "stream reset by the server: " + h2_error_code_name(*s.peer_reset)};
    } else if (goaway_ && s.id > goaway_->last_stream_id) {
      // With last_stream_id 3, stream 5 was not processed by the server and gets the kind GoAway;
      // stream 3 goes on to the cases below.
      s.error = H2Error{H2Error::Kind::GoAway, goaway_->code, std::nullopt,
                        "stream refused by GOAWAY " + h2_error_code_name(goaway_->code)};
    } else if (s.local_reset) {
      s.error = H2Error{H2Error::Kind::Reset, *s.local_reset, std::nullopt,
                        "stream reset: " + h2_error_code_name(*s.local_reset)};
    } else if (error_code != 0) {
      s.error = H2Error{H2Error::Kind::Protocol, error_code, std::nullopt,
                        "stream closed with " + h2_error_code_name(error_code)};
    } else if (!s.end_received) {
      s.error = H2Error{H2Error::Kind::Closed, 0, std::nullopt, "stream closed before its end"};
    }
  }
  observer_.on_stream_event(s);
}

void ClientSession::notify_all_senders() {
  // Copied: a woken waiter never runs inside this call, but stay safe
  // should an observer close a stream.
  std::vector<StreamRecordPtr> all;
  all.reserve(streams_.size());
  for (const auto& [id, s] : streams_) all.push_back(s);
  for (const auto& s : all) observer_.on_stream_event(*s);
}

// The whole span is consumed on success, as no callback here pauses the session. A negative result
// concerns the connection and not just one stream.
H2Result<void> ClientSession::feed(std::span<const std::uint8_t> bytes) {
  const auto rv = nghttp2_session_mem_recv(session_, bytes.data(), bytes.size());
  if (rv < 0) {
    std::string text = std::string("HTTP/2 error: ") + nghttp2_strerror(static_cast<int>(rv));
    if (!last_failure_.empty()) text += " (" + last_failure_ + ")";
    return std::unexpected(H2Error{H2Error::Kind::Protocol, 0, std::nullopt, std::move(text)});
  }
  return {};
}

// Appends to `out` and tests the limit only before each pull, so the result can pass it by one
// piece: with a limit of 16,384 and 16,000 bytes present, one more whole frame is still added.
H2Result<void> ClientSession::pull_output(std::vector<std::uint8_t>& out, std::size_t limit) {
  while (out.size() < limit) {
    const std::uint8_t* data = nullptr;
    const auto n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) {
      return std::unexpected(H2Error{H2Error::Kind::Protocol, 0, std::nullopt,
                                     std::string("HTTP/2 error: ") + nghttp2_strerror(static_cast<int>(n))});
    }
    if (n == 0) break;
    // Copied at once because the memory belongs to nghttp2 and is valid only until its next send
    // call.
    out.insert(out.end(), data, data + n);
  }
  return {};
}

bool ClientSession::want_read() const { return nghttp2_session_want_read(session_) != 0; }
bool ClientSession::want_write() const { return nghttp2_session_want_write(session_) != 0; }

std::uint32_t ClientSession::remote_max_concurrent_streams() const {
  if (!settings_received_) return streams_before_settings_;
  return nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
}

bool ClientSession::can_open() const {
  // streams_ also holds requests that are queued but not yet sent, so several opens in a row
  // cannot pass the limit.
  return !goaway_ && !goaway_sent_ && streams_.size() < remote_max_concurrent_streams();
}

// On an error nothing is queued and the record stays untouched. The stream limit is not checked
// here; can_open answers that.
H2Result<void> ClientSession::submit(const RequestHead& head, const StreamRecordPtr& stream) {
  if (auto problem = request_head_problem(head)) {
    return std::unexpected(H2Error{H2Error::Kind::Protocol, 0, std::nullopt, "build req: " + *problem});
  }
  if (goaway_) {
    return std::unexpected(H2Error{H2Error::Kind::GoAway, goaway_->code, std::nullopt,
                                   "the server sent GOAWAY " + h2_error_code_name(goaway_->code)});
  }
  if (goaway_sent_) return std::unexpected(H2Error{H2Error::Kind::Closed, 0, std::nullopt, "connection closing"});
  std::vector<nghttp2_nv> nva;
  nva.reserve(4 + head.headers.size());
  // HTTP/2 requires the pseudo-headers to come before the regular ones.
  nva.push_back(header(":method", head.method));
  nva.push_back(header(":scheme", head.scheme));
  nva.push_back(header(":authority", head.authority));
  nva.push_back(header(":path", head.path));
  for (const auto& h : head.headers) nva.push_back(header(h.name, h.value));
  nghttp2_data_provider provider{};
  provider.source.ptr = stream.get();
  // A provider is passed even for a request without a body, so the head goes out without
  // END_STREAM and the request side stays open until end_stream.
  provider.read_callback = &Callbacks::read_body;
  const std::int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), &provider, stream.get());
  if (id < 0) {
    // Client ids are odd and cannot go past 2^31-1, so a very long-lived connection runs out of
    // them; further requests need a new one.
    if (id == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE) {
      return std::unexpected(H2Error{H2Error::Kind::Closed, 0, std::nullopt, "no stream id left on the connection"});
    }
    return std::unexpected(
        H2Error{H2Error::Kind::Protocol, 0, std::nullopt, std::string("request not queued: ") + nghttp2_strerror(id)});
  }
  stream->id = id;
  streams_[id] = stream;
  return {};
}

// Says how many bytes queue_send would take now. It is 0 until the previous batch has left, which
// keeps at most one batch per stream in memory.
std::size_t ClientSession::send_room(const StreamRecord& s) const {
  if (s.closed || s.error || s.end_requested || s.local_reset || s.id <= 0 || !s.out_drained()) return 0;
  const std::int32_t stream_window = nghttp2_session_get_stream_remote_window_size(session_, s.id);
  const std::int32_t connection_window = nghttp2_session_get_remote_window_size(session_);
  // Tested while still signed: nghttp2 gives -1 for a stream whose head has not been sent, and
  // cast to size_t that would be a huge window.
  if (stream_window <= 0 || connection_window <= 0) return 0;
  return std::min(
      {static_cast<std::size_t>(stream_window), static_cast<std::size_t>(connection_window), kMaxSendBatch});
}

// Takes as much as fits and returns the count, which may be 0. The caller sends the rest after the
// next stream event; the accepted bytes are copied, so its buffer is free again on return.
std::size_t ClientSession::queue_send(StreamRecord& s, std::span<const std::uint8_t> data) {
  const std::size_t n = std::min(send_room(s), data.size());
  if (n == 0) return 0;
  s.out.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
  s.out_sent = 0;
  // Wakes the provider when it answered "deferred"; harmless otherwise.
  nghttp2_session_resume_data(session_, s.id);
  return n;
}

// Bytes still in `out` go first; read_body sets the end flag after the last of them. A second call
// does nothing.
void ClientSession::end_stream(StreamRecord& s) {
  if (s.end_requested || s.closed || s.id <= 0) return;
  s.end_requested = true;
  nghttp2_session_resume_data(session_, s.id);
}

void ClientSession::reset(StreamRecord& s, std::uint32_t code) {
  if (s.closed || s.local_reset || s.id <= 0) return;
  // The first code stays. The record is not closed here: that happens in on_stream_close, where
  // close_record uses this code for the error.
  s.local_reset = code;
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, code);
}

void ClientSession::release(StreamRecord& s, std::size_t n) {
  // Releasing too much is cut to what is outstanding, so no byte is credited twice: 1,500 with
  // 1,000 unreleased gives back 1,000.
  n = std::min(n, s.unreleased);
  if (n == 0) return;
  s.unreleased -= n;
  unread_ -= n;
  // Of a stream nghttp2 already forgot, only the connection's share counts.
  nghttp2_session_consume(session_, s.id, n);
}

// Once `dropped` is set, data that still arrives is credited straight back in on_data_chunk_recv.
// Bytes held so far are released here, because otherwise they would stay taken from the connection
// window that the other streams share.
void ClientSession::forget(StreamRecord& s) {
  s.dropped = true;
  s.chunks.clear();
  release(s, s.unreleased);
  if (!s.closed) reset(s, NGHTTP2_CANCEL);
}

// True means queued, not answered; the answer comes through on_pong.
bool ClientSession::ping() {
  if (goaway_sent_) return false;
  return nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr) == 0;
}

void ClientSession::terminate(std::uint32_t code) {
  if (goaway_sent_) return;
  // Set now and not when the frame leaves, so can_open, submit and ping refuse from this moment.
  // The first code stays, and a second call changes nothing.
  goaway_sent_ = code;
  nghttp2_session_terminate_session(session_, code);
}

void ClientSession::fail_streams(const H2Error& error) {
  // The map is moved out first, so observers called in the loop see no open streams and cannot
  // disturb the iteration. A moved-from map has no guaranteed content, hence the clear.
  auto all = std::move(streams_);
  streams_.clear();
  for (auto& [id, s] : all) {
    s->closed = true;
    // A stream that already knows a more exact reason keeps it; the others take the connection's
    // error.
    if (!s->error) s->error = error;
    observer_.on_stream_event(*s);
  }
}

}  // namespace vexo::engine::proxy::transport::h2
