#include "engine/proxy/vless/vless_stream.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/encoding/debug_text.hpp"
#include "base/log/log.hpp"

namespace vexo::engine::proxy::vless {

namespace asio = boost::asio;
using session::IoErrorKind;

namespace {

constexpr log::Logger kLog("vexo_wg_core::vless");
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

long long millis_since(std::chrono::steady_clock::time_point then) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - then).count();
}

}  // namespace

VlessStream::VlessStream(const asio::any_io_executor& executor, ProxyStreamPtr inner, VlessStreamSetup setup)
    : inner_(std::move(inner)), setup_(std::move(setup)), wake_(executor, asio::steady_timer::time_point::max()) {}

std::string VlessStream::context(const IoError* error) const {
  std::string out = fmt::format("outbound {}, {}destination {}", encoding::debug_quoted(setup_.outbound_name),
                                setup_.udp ? "UDP " : "", session::socks_addr_display(setup_.destination));
  if (request_sent_at_) out += fmt::format(", {} ms after the request", millis_since(*request_sent_at_));
  std::string suffix;
  if (local_closed_at_) {
    suffix = fmt::format("the local side had closed {} ms before", millis_since(*local_closed_at_));
  } else if ((error == nullptr || error->kind() == IoErrorKind::UnexpectedEof) && setup_.over_shared_connection) {
    // The HTTP/2 layer hands a connection's end on as an I/O error of its
    // own kind; an early end is this stream's alone.
    suffix = "only this stream ended, its shared connection stayed up";
  }
  if (!suffix.empty()) out += "; " + suffix;
  return out;
}

IoError VlessStream::early_end(std::string_view what) const {
  const std::string text = fmt::format("{} ({})", what, context(nullptr));
  if (local_closed_at_) {
    kLog.debug(text);
  } else {
    kLog.error(text);
  }
  return IoError(IoErrorKind::UnexpectedEof, text);
}

asio::awaitable<IoResult<void>> VlessStream::send_request(std::span<const std::uint8_t> data) {
  kLog.debug("VLESS handshake starting for destination: {}", session::socks_addr_display(setup_.destination));
  Bytes request;
  request.reserve(64 + data.size());
  if (auto built = append_request_header(request, setup_.user_id, setup_.flow, setup_.udp, setup_.destination);
      !built) {
    co_return std::unexpected(std::move(built.error()));
  }
  request.insert(request.end(), data.begin(), data.end());
  request_queued_ = true;
  request_sent_at_ = Clock::now();
  kLog.debug("VLESS handshake sent with {} bytes of data", data.size());
  // A read waiting for the first write goes on to the response now.
  wake_.cancel();
  auto wrote = co_await inner_->write(request);
  if (!wrote) {
    kLog.error("Failed to send VLESS handshake: {} ({})", wrote.error().display(), context(&wrote.error()));
    co_return std::unexpected(std::move(wrote.error()));
  }
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<bool>> VlessStream::await_request() {
  while (!request_queued_ && !local_closed_at_) {
    wake_.expires_after(setup_.server_first_delay);
    auto [ec] = co_await wake_.async_wait(kTuple);
    if (request_queued_ || local_closed_at_) break;
    if (ec) {
      // Only the caller's cancellation ends the wait early.
      co_return std::unexpected(IoError(IoErrorKind::Interrupted, "read cancelled"));
    }
    kLog.debug(
        "VLESS request sent without data: nothing was written within {} ms, and the server may be the one "
        "to speak first",
        setup_.server_first_delay.count());
    Bytes header;
    if (auto built = append_request_header(header, setup_.user_id, setup_.flow, setup_.udp, setup_.destination);
        !built) {
      co_return std::unexpected(std::move(built.error()));
    }
    request_queued_ = true;
    request_sent_at_ = Clock::now();
    header_in_flight_ = true;
    auto wrote = co_await inner_->write(header);
    header_in_flight_ = false;
    // A write that waited for the header goes on.
    wake_.cancel();
    if (!wrote) {
      kLog.error("Failed to send VLESS handshake: {} ({})", wrote.error().display(), context(&wrote.error()));
      header_error_ = wrote.error();
      co_return std::unexpected(std::move(wrote.error()));
    }
  }
  co_return request_queued_;
}

asio::awaitable<IoResult<void>> VlessStream::await_header_sent() {
  while (header_in_flight_) {
    wake_.expires_at(asio::steady_timer::time_point::max());
    auto [ec] = co_await wake_.async_wait(kTuple);
    (void)ec;
    auto cs = co_await asio::this_coro::cancellation_state;
    if (header_in_flight_ && cs.cancelled() != asio::cancellation_type::none) {
      co_return std::unexpected(IoError(IoErrorKind::Interrupted, "write cancelled"));
    }
  }
  if (header_error_) co_return std::unexpected(*header_error_);
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<void>> VlessStream::write(std::span<const std::uint8_t> data) {
  if (!request_queued_) co_return co_await send_request(data);
  if (auto sent = co_await await_header_sent(); !sent) co_return sent;
  co_return co_await inner_->write(data);
}

stream::TcpStream* VlessStream::plain_tcp() {
  // UDP frames its packets; a header still on its way, or a response not
  // read, must go through this stream's own calls.
  if (setup_.udp || !request_queued_ || header_in_flight_ || header_error_ || !response_done_) return nullptr;
  return inner_->plain_tcp();
}

asio::awaitable<IoResult<void>> VlessStream::flush() {
  if (auto sent = co_await await_header_sent(); !sent) co_return sent;
  co_return co_await inner_->flush();
}

asio::awaitable<IoResult<void>> VlessStream::shutdown() {
  if (!local_closed_at_) local_closed_at_ = Clock::now();
  // A read waiting for the first write: none will come.
  if (!request_queued_) wake_.cancel();
  if (auto sent = co_await await_header_sent(); !sent) co_return sent;
  co_return co_await inner_->shutdown();
}

asio::awaitable<IoResult<void>> VlessStream::read_response() {
  while (response_bytes_read_ < response_header_.size()) {
    const std::span<std::uint8_t> rest = std::span(response_header_).subspan(response_bytes_read_);
    auto got = co_await inner_->read_some(rest);
    if (!got) {
      kLog.error("Failed to read VLESS response: {} ({})", got.error().display(), context(&got.error()));
      co_return std::unexpected(std::move(got.error()));
    }
    if (*got == 0) co_return std::unexpected(early_end("connection closed before the VLESS response"));
    response_bytes_read_ += *got;
    if (response_bytes_read_ == response_header_.size()) {
      if (response_header_[0] != 0) {
        kLog.error("Invalid VLESS response version: {}", response_header_[0]);
        co_return std::unexpected(
            IoError(IoErrorKind::InvalidData, fmt::format("invalid VLESS response version: {}", response_header_[0])));
      }
      addons_remaining_ = response_header_[1];
    }
  }
  std::array<std::uint8_t, 255> scratch{};
  while (addons_remaining_ > 0) {
    const std::span<std::uint8_t> part = std::span(scratch).first(addons_remaining_);
    auto got = co_await inner_->read_some(part);
    if (!got) {
      kLog.error("Failed to read VLESS additional info: {} ({})", got.error().display(), context(&got.error()));
      co_return std::unexpected(std::move(got.error()));
    }
    if (*got == 0) co_return std::unexpected(early_end("connection closed inside the VLESS response"));
    addons_remaining_ -= *got;
  }
  response_done_ = true;
  kLog.debug("VLESS handshake completed successfully");
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<std::size_t>> VlessStream::read_some(std::span<std::uint8_t> buf) {
  if (!response_done_) {
    if (!request_queued_) {
      auto requested = co_await await_request();
      if (!requested) co_return std::unexpected(std::move(requested.error()));
      // Shut down without a request: the server owes no response.
      if (!*requested) co_return co_await inner_->read_some(buf);
    }
    if (auto read = co_await read_response(); !read) co_return std::unexpected(std::move(read.error()));
  }
  co_return co_await inner_->read_some(buf);
}

}  // namespace vexo::engine::proxy::vless
