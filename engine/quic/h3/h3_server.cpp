/*
 * Answers HTTP/3 requests on one QUIC connection through nghttp3 and sorts out the streams that
 * are not HTTP/3. A new request stream either goes straight to nghttp3 or, with a raw handler set,
 * has its first varint read to decide who gets it. The nghttp3 callbacks collect a request in
 * incoming_ and queue its id in ready_ at the end of the stream; after_read then runs the handler
 * and submits the response. H3Server is a handle whose destructor shuts the shared core down on
 * the core's executor.
 */
#include "engine/quic/h3/h3_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/quic/h3/h3_core.hpp"
#include "engine/quic/h3/h3_fields.hpp"

namespace vexo::engine::quic::h3 {

namespace asio = boost::asio;

namespace {

// A stream whose first bytes were read already: they come out first.
class ReplayStream final : public QuicStream {
 public:
  ReplayStream(QuicStreamPtr inner, Bytes head) : inner_(std::move(inner)), head_(std::move(head)) {}

  // Serves what is left of head_ before it touches the inner stream, and never mixes the two in
  // one read. With 5 bytes in head_ and a 3-byte buffer the reads give 3, then 2, then whatever
  // the inner stream has. An empty head_ forwards from the first call.
  asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    if (pos_ == head_.size()) return inner_->read_some(buf);
    const std::size_t n = std::min(buf.size(), head_.size() - pos_);
    std::copy_n(head_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    return ready(n);
  }
  asio::awaitable<IoResult<void>> write(std::span<const std::uint8_t> data) override { return inner_->write(data); }
  asio::awaitable<IoResult<void>> flush() override { return inner_->flush(); }
  asio::awaitable<IoResult<void>> shutdown() override { return inner_->shutdown(); }
  asio::awaitable<IoResult<std::size_t>> write_vectored(std::span<const stream::ConstBytes> slices) override {
    return inner_->write_vectored(slices);
  }
  bool is_write_vectored() const override { return inner_->is_write_vectored(); }
  // Counts only the rest of head_ while there is one, which is what the next read can draw from.
  std::size_t buffered_bytes() const override {
    return pos_ < head_.size() ? head_.size() - pos_ : inner_->buffered_bytes();
  }
  std::int64_t id() const override { return inner_->id(); }
  void reset(std::uint64_t app_error_code) override { inner_->reset(app_error_code); }

 private:
  static asio::awaitable<IoResult<std::size_t>> ready(std::size_t n) { co_return n; }

  QuicStreamPtr inner_;
  Bytes head_;
  std::size_t pos_ = 0;
};

std::size_t varint_size(std::uint8_t first) { return std::size_t{1} << (first >> 6); }

// The top two bits of the first byte hold the size, so they are masked off; the rest is
// big-endian. 0x44 0x01 gives 0x04, then (0x04 << 8) | 0x01 = 0x401. The span must hold at least
// one byte.
std::uint64_t varint_value(std::span<const std::uint8_t> bytes) {
  std::uint64_t value = bytes[0] & 0x3f;
  for (std::size_t i = 1; i < bytes.size(); ++i) value = (value << 8) | bytes[i];
  return value;
}

}  // namespace

bool is_h3_frame_type(std::uint64_t type) { return type <= 0x09 || type == 0x0d; }

class H3ServerCore final : public H3Core {
 public:
  H3ServerCore(QuicConnectionPtr conn, H3RequestHandler on_request, H3RawStreamHandler on_raw)
      : H3Core(std::move(conn)), on_request_(std::move(on_request)), on_raw_(std::move(on_raw)) {}

 private:
  // One request and its answer, kept under the stream id. The body lives here because nghttp3 is
  // given a pointer into it, not a copy. body_given marks it as handed over, and answered stops a
  // second run of the handler.
  struct Incoming {
    H3Request request;
    std::string body;
    bool body_given = false;
    bool answered = false;
  };

  void accept_request_stream(QuicStreamPtr stream) override {
    if (!on_raw_) {
      adopt(std::move(stream));
      return;
    }
    // The shared_ptr passed along keeps this core alive while peek waits for bytes.
    spawn(peek(std::move(stream), shared_from_this()));
  }

  // Reads the stream's first varint before any byte goes to nghttp3.
  asio::awaitable<void> peek(QuicStreamPtr stream, Keep) {
    Bytes head;
    std::array<std::uint8_t, 64> buf{};
    // The first byte tells how many are needed, so one byte must arrive before the size is known.
    // A read may bring up to 64 bytes and so run past the varint.
    while (head.empty() || head.size() < varint_size(head[0])) {
      auto n = co_await stream->read_some(buf);
      // A stream that ends before its first varint carries nothing for
      // either side; dropping it resets it.
      if (!n || *n == 0 || failure()) co_return;
      head.insert(head.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    const std::size_t size = varint_size(head[0]);
    const std::uint64_t type = varint_value(std::span<const std::uint8_t>(head.data(), size));
    if (is_h3_frame_type(type)) {
      // nghttp3 has to see the frame type itself, so the whole head goes along, varint included.
      adopt(std::move(stream), std::move(head));
      co_return;
    }
    // The handler gets the varint as a value, so only the bytes after it are replayed.
    head.erase(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(size));
    on_raw_(type, std::make_unique<ReplayStream>(std::move(stream), std::move(head)));
  }

  void set_callbacks(nghttp3_callbacks& cb) const override {
    cb.begin_headers = on_begin_headers;
    cb.recv_header = on_recv_header;
    cb.end_stream = on_end_stream;
  }
  void after_read() override {
    // The ids are moved out first, so that the loop does not walk a vector a callback could append
    // to.
    auto ready = std::move(ready_);
    ready_.clear();
    for (const std::int64_t id : ready) answer(id);
  }
  void request_read_failed(std::int64_t id, const IoError&) override { incoming_.erase(id); }
  void request_finished(std::int64_t) override {}
  void stream_closed(std::int64_t id) override { incoming_.erase(id); }
  IoError protocol_error(std::int64_t, int rv, bool) override {
    return IoError(IoErrorKind::InvalidData, std::string("HTTP/3 request stream error: ") + nghttp3_strerror(rv));
  }
  void fail_all(const IoError&) override {}

  void answer(std::int64_t id) {
    const auto it = incoming_.find(id);
    // The entry may be gone by now, as a failed read or a closed stream erases it.
    if (it == incoming_.end() || it->second.answered || failure()) return;
    Incoming& in = it->second;
    in.answered = true;
    H3Answer answer = on_request_(in.request);
    auto fields = response_fields(answer.status, std::move(answer.headers));
    // A reset wins over the response, and an answer whose fields cannot be sent becomes a reset
    // with H3_INTERNAL_ERROR.
    if (answer.reset_code || !fields) {
      nghttp3_conn_shutdown_stream_write(h3_, id);
      reset_stream(id, answer.reset_code.value_or(NGHTTP3_H3_INTERNAL_ERROR));
      return;
    }
    std::vector<nghttp3_nv> nva;
    nva.reserve(fields->size());
    for (const auto& field : *fields) nva.push_back(make_nv(field.name, field.value));
    // Must be in place before the submit, since read_body takes its pointer from in.body. An empty
    // body passes no reader, so the response ends with its headers.
    in.body = std::move(answer.body);
    const nghttp3_data_reader reader{read_body};
    if (nghttp3_conn_submit_response(h3_, id, nva.data(), nva.size(), in.body.empty() ? nullptr : &reader) != 0) {
      reset_stream(id, NGHTTP3_H3_INTERNAL_ERROR);
    }
  }

  // Hands over the whole body as one slice with the end flag set. A later call finds body_given
  // set and returns 0 slices, which with the flag means the end.
  static nghttp3_ssize read_body(nghttp3_conn*, std::int64_t id, nghttp3_vec* vec, std::size_t veccnt,
                                 std::uint32_t* flags, void* user, void*) {
    auto* self = static_cast<H3ServerCore*>(user);
    *flags |= NGHTTP3_DATA_FLAG_EOF;
    const auto it = self->incoming_.find(id);
    if (it == self->incoming_.end() || it->second.body_given || veccnt == 0) return 0;
    it->second.body_given = true;
    vec[0].base = reinterpret_cast<std::uint8_t*>(it->second.body.data());
    vec[0].len = it->second.body.size();
    return 1;
  }

  static int on_begin_headers(nghttp3_conn*, std::int64_t id, void* user, void*) {
    // Trailers begin no new request.
    static_cast<H3ServerCore*>(user)->incoming_.try_emplace(id);
    return 0;
  }
  static int on_recv_header(nghttp3_conn*, std::int64_t id, std::int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value,
                            std::uint8_t, void* user, void*) {
    auto* self = static_cast<H3ServerCore*>(user);
    const auto it = self->incoming_.find(id);
    // Fields that come after the answer was given are ignored.
    if (it == self->incoming_.end() || it->second.answered) return 0;
    H3Request& request = it->second.request;
    const std::string_view n = rcbuf_view(name);
    std::string v(rcbuf_view(value));
    if (n == ":method") request.method = std::move(v);
    else if (n == ":scheme") request.scheme = std::move(v);
    else if (n == ":authority") request.authority = std::move(v);
    else if (n == ":path") request.path = std::move(v);
    else if (!n.starts_with(':')) request.headers.push_back(H3Header{std::string(n), std::move(v)});
    return 0;
  }
  static int on_end_stream(nghttp3_conn*, std::int64_t id, void* user, void*) {
    // Answered after nghttp3 returns: it takes no response from inside.
    static_cast<H3ServerCore*>(user)->ready_.push_back(id);
    return 0;
  }

  H3RequestHandler on_request_;
  H3RawStreamHandler on_raw_;
  std::unordered_map<std::int64_t, Incoming> incoming_;
  std::vector<std::int64_t> ready_;
};

H3Server::H3Server(std::shared_ptr<H3ServerCore> core) : core_(std::move(core)) {}
H3Server::~H3Server() {
  // The lambda holds its own reference, so the core outlives this handle until shutdown has run on
  // its executor.
  asio::dispatch(core_->executor(), [core = core_] { core->shutdown(); });
}

asio::awaitable<IoResult<std::unique_ptr<H3Server>>> H3Server::start(QuicConnectionPtr conn,
                                                                     H3RequestHandler on_request,
                                                                     H3RawStreamHandler on_raw_stream) {
  auto core = std::make_shared<H3ServerCore>(std::move(conn), std::move(on_request), std::move(on_raw_stream));
  // The task is created here but runs on the core's executor, where the rest of the core's work is
  // done too.
  auto task = core->start(true);
  auto started = co_await asio::co_spawn(core->executor(), std::move(task), asio::use_awaitable);
  if (!started) co_return std::unexpected(started.error());
  co_return std::unique_ptr<H3Server>(new H3Server(std::move(core)));
}

}  // namespace vexo::engine::quic::h3
