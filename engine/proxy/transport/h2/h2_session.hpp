#pragma once
// The client side of one HTTP/2 connection without I/O: an nghttp2 session
// that is fed the bytes read from the server and asked for the bytes to
// write, with its request streams as plain records. Flow control is manual:
// received DATA is credited back only through release(), so a reader that
// falls behind holds the server back instead of filling memory. Nothing
// here waits; the asynchronous shell (h2_client.cpp) reads, writes and
// wakes the tasks an observer call names. Not thread-safe: one strand.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/proxy/transport/h2/h2_client.hpp"

struct nghttp2_session;

namespace vexo::engine::proxy::transport::h2 {

// One request stream as the session keeps it. The shell derives from it to
// keep its waiters beside the state.
struct StreamRecord {
  virtual ~StreamRecord() = default;

  std::int32_t id = -1;

  // The response head once complete; 1xx heads are skipped.
  std::optional<ResponseHead> response;
  ResponseHead partial;
  std::size_t header_bytes = 0;  // of the header block being received

  // Received DATA not yet taken out, in arrival order.
  std::deque<std::vector<std::uint8_t>> chunks;
  std::size_t unreleased = 0;  // received bytes not yet credited back
  bool end_received = false;   // END_STREAM from the server

  // Closed: the session forgot the stream; `error` says how it ended when
  // that was not a clean close.
  bool closed = false;
  std::optional<H2Error> error;
  std::optional<std::uint32_t> peer_reset;   // RST_STREAM code from the server
  std::optional<std::uint32_t> local_reset;  // RST_STREAM code we sent

  // Send side: bytes handed to nghttp2's data provider, not yet framed.
  std::vector<std::uint8_t> out;
  std::size_t out_sent = 0;
  bool end_requested = false;
  bool dropped = false;  // the handle is gone

  bool out_drained() const { return out_sent == out.size(); }
};
using StreamRecordPtr = std::shared_ptr<StreamRecord>;

// What the session reports while it is fed or asked for output.
class SessionObserver {
 public:
  virtual ~SessionObserver() = default;
  // The stream's response, data, end, close or send room changed.
  virtual void on_stream_event(StreamRecord& stream) = 0;
  // SETTINGS, GOAWAY or a closed stream: whether a stream may open changed.
  virtual void on_connection_event() = 0;
  virtual void on_pong() = 0;
};

struct GoAwayInfo {
  std::uint32_t code = 0;
  std::int32_t last_stream_id = 0;
  std::string debug;
};

class ClientSession {
 public:
  // Response header blocks beyond this (names, values and 32 bytes a field,
  // as HPACK counts) reset their stream.
  static constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
  // DATA bytes one send takes at most.
  static constexpr std::size_t kMaxSendBatch = 64 * 1024;

  // The session with its SETTINGS (and the connection WINDOW_UPDATE) queued.
  static H2Result<std::unique_ptr<ClientSession>> create(const ClientSettings& settings, SessionObserver& observer);
  ~ClientSession();
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;

  // Hands bytes read from the server to nghttp2. An error is fatal for the
  // connection.
  H2Result<void> feed(std::span<const std::uint8_t> bytes);
  // Appends what nghttp2 has to send to `out`, until it has nothing more or
  // `out` holds at least `limit` bytes.
  H2Result<void> pull_output(std::vector<std::uint8_t>& out, std::size_t limit);
  bool want_read() const;
  bool want_write() const;
  // Nothing more to read or write: the connection is done.
  bool done() const { return !want_read() && !want_write(); }

  // Whether a new stream may open now: no GOAWAY, none sent, fewer streams
  // open than the server allows.
  bool can_open() const;
  // Queues the request's HEADERS with the body left open.
  H2Result<void> submit(const RequestHead& head, const StreamRecordPtr& stream);
  // DATA bytes the stream may queue now (0 while earlier bytes wait, when
  // a window is spent or the stream cannot send).
  std::size_t send_room(const StreamRecord& stream) const;
  // Queues up to send_room() bytes of `data`; answers how many.
  std::size_t queue_send(StreamRecord& stream, std::span<const std::uint8_t> data);
  // Ends the request body (DATA with END_STREAM once queued bytes went).
  void end_stream(StreamRecord& stream);
  void reset(StreamRecord& stream, std::uint32_t code);
  // Credits `n` taken-out bytes back to the server (at most what is unreleased).
  void release(StreamRecord& stream, std::size_t n);
  // The handle is gone: an open stream is reset with CANCEL, and whatever
  // it still held is credited back.
  void forget(StreamRecord& stream);
  bool ping();
  // Queues GOAWAY with `code`; the session then winds down.
  void terminate(std::uint32_t code);
  // The connection is gone: every open stream ends with `error`.
  void fail_streams(const H2Error& error);

  // DATA received and not yet credited back, over all streams.
  std::size_t unread_bytes() const { return unread_; }
  std::size_t open_streams() const { return streams_.size(); }
  std::uint32_t remote_max_concurrent_streams() const;
  const std::optional<GoAwayInfo>& goaway_received() const { return goaway_; }
  // The code of a GOAWAY we sent, when one went out.
  std::optional<std::uint32_t> goaway_sent() const { return goaway_sent_; }
  // The last failure nghttp2 reported (a malformed frame, ...), for logs.
  const std::string& last_failure() const { return last_failure_; }

 private:
  struct Callbacks;
  friend struct Callbacks;

  ClientSession(const ClientSettings& settings, SessionObserver& observer);
  StreamRecord* find(std::int32_t id) const;
  void close_record(StreamRecord& stream, std::uint32_t error_code);
  void notify_all_senders();

  nghttp2_session* session_ = nullptr;
  SessionObserver& observer_;
  std::unordered_map<std::int32_t, StreamRecordPtr> streams_;
  std::size_t unread_ = 0;
  std::uint32_t streams_before_settings_;
  bool settings_received_ = false;
  std::optional<GoAwayInfo> goaway_;
  std::optional<std::uint32_t> goaway_sent_;
  std::string last_failure_;
};

}  // namespace vexo::engine::proxy::transport::h2
