#include "engine/proxy/transport/xhttp/xhttp_stream.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/encoding/debug_text.hpp"
#include "engine/proxy/transport/h2_pool/pool_clock.hpp"

namespace vexo::engine::proxy::transport::xhttp {

namespace asio = boost::asio;
using session::IoError;
using session::IoErrorKind;
using session::IoResult;

std::string headers_text(const std::vector<h2::Header>& headers) {
  std::string out = "{";
  for (const auto& h : headers) {
    if (out.size() > 1) out += ", ";
    encoding::append_debug_quoted(out, h.name);
    out += ": ";
    encoding::append_debug_quoted(out, h.value);
  }
  out += "}";
  return out;
}

// ---- XhttpStreamReader

XhttpStreamReader::XhttpStreamReader(h2::H2RequestStreamPtr request, bool head_checked)
    : request_(std::move(request)), state_(head_checked ? State::Reading : State::AwaitingResponse) {}

IoResult<std::size_t> XhttpStreamReader::close_with(IoError error) {
  state_ = State::Closed;
  failure_ = error;
  return std::unexpected(std::move(error));
}

asio::awaitable<IoResult<std::size_t>> XhttpStreamReader::read_some(std::span<std::uint8_t> buf) {
  if (state_ == State::AwaitingResponse) {
    auto response = co_await request_->response();
    if (!response) co_return close_with(IoError(IoErrorKind::ConnectionReset, response.error().display()));
    if (response->status < 200 || response->status > 299) {
      co_return close_with(
          IoError(IoErrorKind::ConnectionRefused, fmt::format("xhttp: server returned non-2xx status: {} (headers: {})",
                                                              response->status, headers_text(response->headers))));
    }
    state_ = State::Reading;
  }
  if (state_ == State::Closed) co_return std::unexpected(*failure_);
  co_return co_await body_.read_some(*request_, buf);
}

// ---- XhttpStream

XhttpStream::XhttpStream(h2::H2RequestStreamPtr request, bool head_checked, RandomSource random,
                         h2::H2ClientConnectionPtr owned, h2::InnerFacts facts)
    : reader_(std::move(request), head_checked),
      random_(random ? std::move(random) : h2_pool::make_random_source()),
      owned_(std::move(owned)),
      facts_(std::move(facts)) {}

XhttpStream::~XhttpStream() {
  // The request's handle resets a request that is still open; the stream's
  // own connection goes with it.
  reader_ = XhttpStreamReader(nullptr, true);
  if (owned_) owned_->close();
}

asio::awaitable<IoResult<std::size_t>> XhttpStream::read_some(std::span<std::uint8_t> buf) {
  co_return co_await reader_.read_some(buf);
}

asio::awaitable<IoResult<void>> XhttpStream::write(std::span<const std::uint8_t> data) {
  if (end_sent_) co_return std::unexpected(IoError(IoErrorKind::BrokenPipe, "write after shutdown"));
  const auto& request = reader_.request();
  while (!data.empty()) {
    // Pieces of a random size, so the upload's DATA frames vary in length.
    const std::size_t size = h2_pool::random_below(random_, kMinUploadChunk, kMaxUploadChunk + 1);
    const auto piece = data.first(std::min(size, data.size()));
    auto sent = co_await request->send_some(piece);
    if (!sent) {
      if (sent.error().kind == h2::H2Error::Kind::Closed) {
        co_return std::unexpected(IoError(IoErrorKind::BrokenPipe, "h2 stream closed"));
      }
      co_return std::unexpected(IoError(IoErrorKind::BrokenPipe, sent.error().display()));
    }
    data = data.subspan(*sent);
  }
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<void>> XhttpStream::flush() { co_return IoResult<void>{}; }

asio::awaitable<IoResult<void>> XhttpStream::shutdown() {
  if (end_sent_) co_return IoResult<void>{};
  end_sent_ = true;
  auto ended = co_await reader_.request()->end_stream();
  if (!ended) co_return std::unexpected(IoError(IoErrorKind::BrokenPipe, ended.error().display()));
  co_return IoResult<void>{};
}

// ---- PacketUpQueue

asio::awaitable<bool> PacketUpQueue::push(std::span<const std::uint8_t> data) {
  // Under the mutex: whether the data can join the last chunk. The uploader
  // takes chunks whole from the front, so joining never races it.
  auto joins = [&] { return !chunks_.empty() && chunks_.back().size() + data.size() <= kMaxChunk; };
  auto room = stream::wait_until(mutex_, writers_, [&] { return closed_ || chunks_.size() < kCapacity || joins(); });
  co_await std::move(room);
  stream::WaitPoints::Wakeups wake;
  {
    std::lock_guard lock(mutex_);
    if (closed_) co_return false;
    // Only the uploader ran meanwhile, and it only makes room.
    if (joins()) {
      chunks_.back().insert(chunks_.back().end(), data.begin(), data.end());
    } else {
      chunks_.emplace_back(data.begin(), data.end());
    }
    wake = uploader_.take();
  }
  wake.run();
  co_return true;
}

asio::awaitable<std::optional<std::vector<std::uint8_t>>> PacketUpQueue::pop() {
  auto ready = stream::wait_until(mutex_, uploader_, [this] { return closed_ || !chunks_.empty(); });
  co_await std::move(ready);
  std::optional<std::vector<std::uint8_t>> out;
  stream::WaitPoints::Wakeups wake;
  {
    std::lock_guard lock(mutex_);
    if (chunks_.empty()) co_return out;
    out = std::move(chunks_.front());
    chunks_.pop_front();
    wake = writers_.take();
  }
  wake.run();
  co_return out;
}

void PacketUpQueue::close() {
  stream::WaitPoints::Wakeups a, b;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    a = writers_.take();
    b = uploader_.take();
  }
  a.run();
  b.run();
}

void PacketUpQueue::abandon() {
  stream::WaitPoints::Wakeups a, b;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    chunks_.clear();
    a = writers_.take();
    b = uploader_.take();
  }
  a.run();
  b.run();
}

bool PacketUpQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

// ---- UploaderEnd

void UploaderEnd::finish(IoResult<void> outcome) {
  stream::WaitPoints::Wakeups wake;
  {
    std::lock_guard lock(mutex_);
    if (outcome_) return;
    outcome_ = std::move(outcome);
    wake = waiters_.take();
  }
  wake.run();
}

asio::awaitable<IoResult<void>> UploaderEnd::wait() {
  auto done = stream::wait_until(mutex_, waiters_, [this] { return outcome_.has_value(); });
  co_await std::move(done);
  std::lock_guard lock(mutex_);
  co_return *outcome_;
}

bool UploaderEnd::finished() const {
  std::lock_guard lock(mutex_);
  return outcome_.has_value();
}

// ---- PacketUpStream

PacketUpStream::PacketUpStream(h2::H2RequestStreamPtr download, std::shared_ptr<PacketUpQueue> queue,
                               std::shared_ptr<UploaderEnd> uploader, h2::H2ClientConnectionPtr owned,
                               h2::InnerFacts facts)
    : download_(std::move(download), true),
      queue_(std::move(queue)),
      uploader_(std::move(uploader)),
      owned_(std::move(owned)),
      facts_(std::move(facts)) {}

PacketUpStream::~PacketUpStream() {
  // The uploader's pending request fails as the connection goes.
  queue_->abandon();
  download_ = XhttpStreamReader(nullptr, true);
  if (owned_) owned_->close();
}

asio::awaitable<IoResult<std::size_t>> PacketUpStream::read_some(std::span<std::uint8_t> buf) {
  co_return co_await download_.read_some(buf);
}

asio::awaitable<IoResult<void>> PacketUpStream::write(std::span<const std::uint8_t> data) {
  const IoError closed(IoErrorKind::BrokenPipe, "packet-up upload closed");
  if (queue_->closed()) co_return std::unexpected(closed);
  while (!data.empty()) {
    const auto piece = data.first(std::min(data.size(), PacketUpQueue::kMaxChunk));
    auto pushing = queue_->push(piece);
    if (!co_await std::move(pushing)) co_return std::unexpected(closed);
    data = data.subspan(piece.size());
  }
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<void>> PacketUpStream::flush() { co_return IoResult<void>{}; }

asio::awaitable<IoResult<void>> PacketUpStream::shutdown() {
  queue_->close();
  auto ended = uploader_->wait();
  co_return co_await std::move(ended);
}

}  // namespace vexo::engine::proxy::transport::xhttp
