#include "engine/proxy/transport/ws/ws_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/websocket/error.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "base/encoding/base64.hpp"

namespace vexo::engine::proxy::transport::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using namespace asio::experimental::awaitable_operators;
using session::IoErrorKind;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Room a frame header or a whole control frame needs at the read buffer's end.
constexpr std::size_t kControlRoom = kMaxFrameHeader + kMaxControlPayload;
// A masked frame goes below in pieces of at least this much.
constexpr std::size_t kMinWritePiece = 64;

IoError broken_pipe() { return IoError(IoErrorKind::BrokenPipe, "ws broken pipe"); }
IoError no_memory() { return IoError(IoErrorKind::Other, "ws: out of memory"); }

// "15" for whole seconds, "0.2" for a test's shorter deadline.
std::string seconds_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000);
  return fmt::format("{}", static_cast<double>(limit.count()) / 1000.0);
}

IoError invalid(websocket::error e) { return IoError(IoErrorKind::InvalidData, make_error_code(e).message()); }

bool cancelled(const asio::cancellation_state& cs) { return cs.cancelled() != asio::cancellation_type::none; }

void random_bytes(std::span<std::uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    // The generator failed: a fixed mask still frames correctly, the
    // masking is there against caches in between, not for secrecy.
    std::fill(out.begin(), out.end(), std::uint8_t{0x5a});
  }
}

// The answer the server must give to `key` (RFC 6455 section 4.2.2).
std::string accept_of(std::string_view key) {
  static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string text(key);
  text += kGuid;
  std::uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha1(), nullptr) != 1) return {};
  return encoding::base64_encode(std::span<const std::uint8_t>(digest, len));
}

// Beast's checks of a client's upgrade answer, in its order and with its texts.
std::optional<IoError> check_response(const http::response<http::empty_body>& res, std::string_view key,
                                      IoError declined) {
  if (res.result() != http::status::switching_protocols) return declined;
  if (res.version() != 11) return invalid(websocket::error::bad_http_version);
  if (auto it = res.find(http::field::connection); it == res.end()) {
    return invalid(websocket::error::no_connection);
  } else if (!http::token_list{it->value()}.exists("upgrade")) {
    return invalid(websocket::error::no_connection_upgrade);
  }
  if (auto it = res.find(http::field::upgrade); it == res.end()) {
    return invalid(websocket::error::no_upgrade);
  } else if (!http::token_list{it->value()}.exists("websocket")) {
    return invalid(websocket::error::no_upgrade_websocket);
  }
  auto it = res.find(http::field::sec_websocket_accept);
  if (it == res.end()) return invalid(websocket::error::no_sec_accept);
  if (accept_of(key) != std::string_view(it->value())) return invalid(websocket::error::bad_sec_accept);
  return std::nullopt;
}

}  // namespace

WsStream::WsStream(asio::any_io_executor executor, ProxyStreamPtr inner, WsProtocolSettings settings,
                   std::chrono::milliseconds close_wait)
    : inner_(std::move(inner)),
      settings_(settings),
      close_wait_(close_wait),
      sender_free_(executor, asio::steady_timer::time_point::max()),
      read_done_(executor, asio::steady_timer::time_point::max()) {}

asio::awaitable<IoResult<void>> WsStream::handshake(const UpgradeRequest& request, IoError declined) {
  std::uint8_t nonce[16];
  random_bytes(nonce);
  const std::string key = encoding::base64_encode(nonce);
  std::string head = "GET " + request.target + " HTTP/1.1\r\n";
  for (const auto& [name, value] : request.headers) {
    head += name;
    head += ": ";
    head += name == kKeyHeader ? key : value;
    head += "\r\n";
  }
  head += "\r\n";
  auto wrote = co_await inner_->write(std::span(reinterpret_cast<const std::uint8_t*>(head.data()), head.size()));
  if (wrote) wrote = co_await inner_->flush();
  if (!wrote) co_return std::unexpected(std::move(wrote.error()));

  // What follows the answer's header is the server's first frames: it
  // stays in the read buffer.
  http::response_parser<http::empty_body> parser;
  for (;;) {
    if (!rd_.empty()) {
      beast::error_code ec;
      const std::size_t used = parser.put(asio::buffer(rd_.data().data(), rd_.size()), ec);
      if (ec && ec != http::error::need_more)
        co_return std::unexpected(IoError(IoErrorKind::InvalidData, ec.message()));
      if (!ec) {
        rd_.consume(used);
        if (parser.is_header_done()) break;
        continue;
      }
    }
    if (rd_.room().empty() && !rd_.grow()) rd_.compact();
    if (rd_.room().empty()) {
      co_return std::unexpected(
          IoError(IoErrorKind::InvalidData, make_error_code(http::error::header_limit).message()));
    }
    auto got = co_await fill();
    if (!got) co_return std::unexpected(std::move(got.error()));
    if (!*got) {
      const auto e = rd_.empty() && !parser.got_some() ? http::error::end_of_stream : http::error::partial_message;
      co_return std::unexpected(IoError(IoErrorKind::InvalidData, make_error_code(e).message()));
    }
  }
  if (auto refused = check_response(parser.get(), key, std::move(declined))) co_return std::unexpected(*refused);
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<bool>> WsStream::fill() {
  // Nothing left over after a short read: the peer paused, so wait on the
  // small area rather than hold the large block.
  if (rd_.empty() && last_read_short_) rd_.shrink();
  if (rd_.room().size() < kControlRoom) {
    rd_.compact();
    if (rd_.room().size() < kControlRoom) rd_.grow();
  }
  const auto room = rd_.room();
  auto got = co_await inner_->read_some(room);
  if (!got) co_return std::unexpected(std::move(got.error()));
  if (*got == 0) co_return false;
  rd_.commit(*got);
  last_read_short_ = *got < rd_.large_capacity() / 4;
  // A read that filled the small area starts a burst.
  if (*got == room.size() && !rd_.on_heap()) rd_.grow();
  co_return true;
}

IoError WsStream::fail_read() {
  broken_ = true;
  return broken_pipe();
}

asio::awaitable<IoResult<std::size_t>> WsStream::read_some(std::span<std::uint8_t> buf) {
  if (read_ended_) co_return 0;
  if (broken_) co_return std::unexpected(broken_pipe());
  reading_ = true;
  struct Leave {
    WsStream* self;
    ~Leave() {
      self->reading_ = false;
      self->read_done_.cancel();
    }
  } leave{this};

  // What a failed or ended read below means: the end of our own closing
  // handshake, or a broken stream.
  auto below_ended = [this]() -> IoResult<std::size_t> {
    if (closing_) {
      read_ended_ = true;
      return 0;
    }
    return std::unexpected(fail_read());
  };

  std::size_t got = 0;
  for (;;) {
    if (remain_ > 0) {
      if (!rd_.empty()) {
        const std::size_t n = std::min(
            {static_cast<std::size_t>(std::min<std::uint64_t>(remain_, rd_.size())), buf.size() - got});
        std::memcpy(buf.data() + got, rd_.data().data(), n);
        rd_.consume(n);
        remain_ -= n;
        got += n;
        if (got == buf.size()) co_return got;
        continue;
      }
      if (got > 0) co_return got;
      if (remain_ >= buf.size()) {
        // The frame fills the caller's buffer: read it there, no copy.
        auto direct = co_await inner_->read_some(buf);
        if (read_ended_) co_return 0;  // shutdown gave up meanwhile
        if (!direct || *direct == 0) co_return below_ended();
        remain_ -= *direct;
        co_return *direct;
      }
      auto more = co_await fill();
      if (read_ended_) co_return 0;
      if (!more || !*more) co_return below_ended();
      continue;
    }

    const ParsedHeader parsed = parse_server_header(rd_.data());
    if (parsed.fault) {
      if (got > 0) co_return got;
      co_return std::unexpected(fail_read());
    }
    const bool control = parsed.header && static_cast<std::uint8_t>(parsed.header->opcode) >= 0x8;
    if (!parsed.header || (control && rd_.size() < parsed.header->header_size + parsed.header->payload_size)) {
      if (got > 0) co_return got;
      auto more = co_await fill();
      if (read_ended_) co_return 0;
      if (!more || !*more) co_return below_ended();
      continue;
    }
    const FrameHeader& h = *parsed.header;
    if (control) {
      // What came before a close is handed out first.
      if (h.opcode == WsOpcode::Close && got > 0) co_return got;
      bool ended = false;
      auto handled = co_await on_control(h, ended);
      if (!handled) co_return std::unexpected(std::move(handled.error()));
      if (ended) co_return got;
      continue;
    }
    if (got > 0 && h.opcode == WsOpcode::Text) co_return got;
    if (h.opcode == WsOpcode::Text) {
      broken_ = true;
      co_return std::unexpected(IoError(IoErrorKind::InvalidData, "ws invalid message type"));
    }
    // A continuation belongs to an open message, a new message waits for
    // the end of the one before.
    if ((h.opcode == WsOpcode::Continuation) != in_message_) {
      if (got > 0) co_return got;
      co_return std::unexpected(fail_read());
    }
    message_size_ = (h.opcode == WsOpcode::Continuation ? message_size_ : 0) + h.payload_size;
    if (settings_.max_message_size > 0 && message_size_ > settings_.max_message_size) {
      if (got > 0) co_return got;
      co_return std::unexpected(fail_read());
    }
    in_message_ = !h.fin;
    rd_.consume(h.header_size);
    remain_ = h.payload_size;
  }
}

std::size_t WsStream::buffered_bytes() const {
  if (read_ended_ || broken_) return 0;
  if (remain_ > 0) return static_cast<std::size_t>(std::min<std::uint64_t>(remain_, rd_.size()));
  const ParsedHeader parsed = parse_server_header(rd_.data());
  if (!parsed.header) return 0;
  const FrameHeader& h = *parsed.header;
  if (h.opcode != WsOpcode::Binary && h.opcode != WsOpcode::Continuation) return 0;
  if ((h.opcode == WsOpcode::Continuation) != in_message_) return 0;
  if (settings_.max_message_size > 0) return 0;  // the limit is checked by the read itself
  const std::size_t here = rd_.size() - std::min(rd_.size(), h.header_size);
  return static_cast<std::size_t>(std::min<std::uint64_t>(h.payload_size, here));
}

asio::awaitable<IoResult<void>> WsStream::on_control(const FrameHeader& h, bool& ended) {
  std::array<std::uint8_t, kMaxControlPayload> payload{};
  const std::size_t size = static_cast<std::size_t>(h.payload_size);
  std::memcpy(payload.data(), rd_.data().data() + h.header_size, size);
  rd_.consume(h.header_size + size);
  switch (h.opcode) {
    case WsOpcode::Ping: {
      if (closing_) co_return IoResult<void>{};
      // The latest ping is the one answered (RFC 6455 section 5.5.3).
      pong_ = payload;
      pong_size_ = size;
      // A write under way sends it once its frame is out.
      if (sending_) co_return IoResult<void>{};
      const bool took = co_await take_sender();
      if (took) {
        auto sent = co_await send_pending_pong();
        release_sender();
        if (!sent) co_return std::unexpected(fail_read());
      }
      co_return IoResult<void>{};
    }
    case WsOpcode::Close: {
      read_ended_ = true;
      ended = true;
      read_done_.cancel();
      if (!sent_close_) {
        closing_ = true;
        const bool took = co_await take_sender();
        if (took) {
          // The answer carries the server's code back.
          auto sent = co_await send_frame(WsOpcode::Close,
                                          std::span<const std::uint8_t>(payload).first(std::min<std::size_t>(size, 2)));
          if (sent) sent = co_await inner_->flush();
          sent_close_ = true;
          release_sender();
        }
      }
      // The closing handshake is over: our sending side ends below as well.
      (void)co_await inner_->shutdown();
      co_return IoResult<void>{};
    }
    default:
      co_return IoResult<void>{};  // a pong
  }
}

asio::awaitable<bool> WsStream::take_sender() {
  while (sending_) {
    (void)co_await sender_free_.async_wait(kTuple);
    const auto cs = co_await asio::this_coro::cancellation_state;
    if (cancelled(cs)) co_return false;
  }
  sending_ = true;
  co_return true;
}

void WsStream::release_sender() {
  sending_ = false;
  sender_free_.cancel();
}

asio::awaitable<IoResult<void>> WsStream::send_frame(WsOpcode opcode, std::span<const std::uint8_t> payload) {
  MaskKey key;
  random_bytes(key);
  std::array<std::uint8_t, kMaxFrameHeader> header;
  const std::size_t header_size = write_client_header(opcode, payload.size(), key, header);
  const std::size_t piece = std::max(settings_.write_buffer_size, kMinWritePiece);
  const std::size_t need = std::min(piece, header_size + payload.size());
  if (wcap_ < need) {
    // Grows by doubling up to the piece size, so that a run of growing
    // writes allocates only a few times.
    const std::size_t cap = std::min(piece, std::max(need, 2 * wcap_));
    std::unique_ptr<std::uint8_t[]> block(new (std::nothrow) std::uint8_t[cap]);
    if (!block) co_return std::unexpected(no_memory());
    wbuf_ = std::move(block);
    wcap_ = cap;
  }
  std::memcpy(wbuf_.get(), header.data(), header_size);
  std::size_t done = std::min(payload.size(), need - header_size);
  mask_copy(payload.first(done), wbuf_.get() + header_size, key, 0);
  auto wrote = co_await inner_->write(std::span<const std::uint8_t>(wbuf_.get(), header_size + done));
  while (wrote && done < payload.size()) {
    const std::size_t n = std::min(piece, payload.size() - done);
    mask_copy(payload.subspan(done, n), wbuf_.get(), key, done % 4);
    done += n;
    wrote = co_await inner_->write(std::span<const std::uint8_t>(wbuf_.get(), n));
  }
  co_return wrote;
}

asio::awaitable<IoResult<void>> WsStream::send_pending_pong() {
  if (!pong_) co_return IoResult<void>{};
  const auto payload = *pong_;
  pong_.reset();
  auto sent = co_await send_frame(WsOpcode::Pong, std::span<const std::uint8_t>(payload).first(pong_size_));
  if (sent) sent = co_await inner_->flush();
  co_return sent;
}

asio::awaitable<IoResult<void>> WsStream::write(std::span<const std::uint8_t> data) {
  if (data.empty()) co_return IoResult<void>{};
  if (closing_ || read_ended_ || send_broken_) co_return std::unexpected(broken_pipe());
  const bool took = co_await take_sender();
  if (!took) co_return std::unexpected(IoError(IoErrorKind::Interrupted, "write cancelled"));
  if (closing_ || send_broken_) {
    release_sender();
    co_return std::unexpected(broken_pipe());
  }
  auto sent = co_await send_frame(WsOpcode::Binary, data);
  if (sent) sent = co_await inner_->flush();
  if (sent) sent = co_await send_pending_pong();
  // A frame cut short leaves nothing the server could read on: the
  // sending side is over.
  if (!sent) send_broken_ = true;
  release_sender();
  co_return sent;
}

asio::awaitable<void> WsStream::await_server_close() {
  // Only the payload's end is looked for: the bytes are dropped.
  std::array<std::uint8_t, 2048> scratch;
  for (;;) {
    if (read_ended_ || broken_) co_return;
    if (reading_) {
      // The read under way sees the server's close.
      (void)co_await read_done_.async_wait(kTuple);
      const auto cs = co_await asio::this_coro::cancellation_state;
      if (cancelled(cs)) co_return;
      continue;
    }
    auto got = co_await read_some(scratch);
    if (!got || *got == 0) co_return;
  }
}

asio::awaitable<IoResult<void>> WsStream::shutdown() {
  if (closing_ || read_ended_) co_return IoResult<void>{};
  closing_ = true;
  const bool took = co_await take_sender();
  if (!took) co_return std::unexpected(IoError(IoErrorKind::Interrupted, "shutdown cancelled"));
  static constexpr std::uint8_t kNormal[] = {0x03, 0xe8};  // 1000
  auto sent = co_await send_frame(WsOpcode::Close, kNormal);
  if (sent) sent = co_await inner_->flush();
  sent_close_ = true;
  release_sender();
  if (!sent) co_return sent;

  asio::steady_timer timer(co_await asio::this_coro::executor, close_wait_);
  auto answer = await_server_close();
  auto expiry = timer.async_wait(kTuple);
  auto raced = co_await (std::move(answer) || std::move(expiry));
  // A server that never answers: our sending side has ended either way,
  // and nothing more is read.
  if (raced.index() == 1) read_ended_ = true;
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<std::unique_ptr<WsStream>>> ws_client_handshake(ProxyStreamPtr inner, UpgradeRequest request,
                                                                         WsProtocolSettings settings,
                                                                         IoError declined) {
  auto executor = co_await asio::this_coro::executor;
  auto ws = std::make_unique<WsStream>(std::move(executor), std::move(inner), settings);
  auto opened = co_await ws->handshake(request, std::move(declined));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  co_return ws;
}

WsEarlyDataStream::WsEarlyDataStream(asio::any_io_executor executor, ProxyStreamPtr inner, UpgradeRequest request,
                                     std::uint32_t max_early_data, WsProtocolSettings settings,
                                     std::chrono::milliseconds deadline)
    : executor_(std::move(executor)),
      inner_(std::move(inner)),
      request_(std::move(request)),
      max_early_data_(max_early_data),
      settings_(settings),
      deadline_(deadline),
      wake_(executor_, asio::steady_timer::time_point::max()),
      chain_(inner_->chain()),
      handle_(inner_->shared_handle()),
      chain_flag_(inner_->chain_flag()) {}

void WsEarlyDataStream::wake() { wake_.cancel(); }

asio::awaitable<IoResult<std::size_t>> WsEarlyDataStream::read_some(std::span<std::uint8_t> buf) {
  for (;;) {
    if (ws_) co_return co_await ws_->read_some(buf);
    if (failure_) co_return std::unexpected(*failure_);
    if (ended_) co_return 0;
    auto [ec] = co_await wake_.async_wait(kTuple);
    (void)ec;
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
      co_return std::unexpected(IoError(IoErrorKind::Interrupted, "read cancelled"));
    }
  }
}

asio::awaitable<IoResult<std::unique_ptr<WsStream>>> WsEarlyDataStream::upgrade(UpgradeRequest request) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline_);
  IoError declined(IoErrorKind::Other, "msg: websocket early data handshake failed");
  auto handshake = ws_client_handshake(std::move(inner_), std::move(request), settings_, std::move(declined));
  auto expiry = timer.async_wait(kTuple);
  auto race = std::move(handshake) || std::move(expiry);
  auto raced = co_await std::move(race);
  if (raced.index() == 1) {
    // The pending handshake was cancelled and dropped with its connection.
    co_return std::unexpected(
        IoError(IoErrorKind::TimedOut,
                fmt::format("websocket early data handshake did not finish within {} s of the first write",
                            seconds_text(deadline_))));
  }
  co_return std::move(std::get<0>(raced));
}

asio::awaitable<IoResult<void>> WsEarlyDataStream::write(std::span<const std::uint8_t> data) {
  if (ws_) co_return co_await ws_->write(data);
  if (failure_) co_return std::unexpected(*failure_);
  if (!request_) co_return std::unexpected(broken_pipe());  // shut down before any write
  if (data.empty()) co_return IoResult<void>{};

  UpgradeRequest request = std::move(*request_);
  request_.reset();
  const std::size_t early = std::min<std::size_t>(data.size(), max_early_data_);
  set_early_data(request, data.first(early));
  early_sent_ = early;
  auto upgrading = upgrade(std::move(request));
  auto upgraded = co_await std::move(upgrading);
  if (!upgraded) {
    failure_ = upgraded.error();
    wake();
    co_return std::unexpected(std::move(upgraded.error()));
  }
  ws_ = std::move(*upgraded);
  wake();
  if (early < data.size()) co_return co_await ws_->write(data.subspan(early));
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<void>> WsEarlyDataStream::flush() {
  if (ws_) co_return co_await ws_->flush();
  if (failure_) co_return std::unexpected(*failure_);
  // Before the first write nothing waits to be sent.
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<void>> WsEarlyDataStream::shutdown() {
  if (ws_) co_return co_await ws_->shutdown();
  if (failure_) co_return std::unexpected(*failure_);
  if (ended_) co_return IoResult<void>{};
  ended_ = true;
  request_.reset();
  wake();
  co_return co_await inner_->shutdown();
}

}  // namespace vexo::engine::proxy::transport::ws
