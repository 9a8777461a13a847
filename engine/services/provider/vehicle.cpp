/*
 * Reads a provider's content into one string, from a local file or over HTTP, and turns each
 * failure into an IoError. An HTTP read sends its request, checks the status, then collects the
 * body chunk by chunk, with the inactivity limit applied afresh to each wait. Both sources share
 * the kMaxProviderContent limit. Nothing here writes the cache file; its path is only worked out
 * and stored.
 */
#include "engine/services/provider/vehicle.hpp"

#include <fmt/format.h>

#include <functional>
#include <vector>

#include "engine/stream/task_timeout.hpp"
#include "platform/files.hpp"

namespace vexo::engine::provider {

namespace asio = boost::asio;

namespace {

// Keeps fractions and drops trailing zeros: 30 s gives "30s" and 1500 ms gives "1.5s".
std::string seconds_text(std::chrono::nanoseconds d) {
  return fmt::format("{:g}s", std::chrono::duration<double>(d).count());
}

}  // namespace

// The file is read without suspending, so the executor's thread is held until it is done.
asio::awaitable<IoResult<std::string>> FileVehicle::read() {
  auto text = platform::read_regular_text(path_, kMaxProviderContent, platform::FileLinks::Follow);
  if (!text) {
    co_return std::unexpected(IoError::from_error_code(std::error_code(text.error().code, std::generic_category())));
  }
  co_return std::move(*text);
}

// The vehicle must stay alive until this finishes, because inactivity_ is read again after each
// suspension.
asio::awaitable<IoResult<std::string>> HttpVehicle::read() {
  http::HttpRequest request;
  request.uri = url_;
  request.headers.emplace_back("User-Agent", std::string(http::kUserAgent));
  auto client = client_;
  std::function<asio::awaitable<IoResult<http::HttpResponse>>()> send =
      [client, request]() -> asio::awaitable<IoResult<http::HttpResponse>> {
    co_return co_await http::http_download(*client, request);
  };
  auto answered = co_await stream::with_timeout(std::move(send), inactivity_);
  // Two layers of failure: the outer one means the time ran out, the inner one that the request
  // itself failed.
  if (!answered) {
    co_return std::unexpected(
        IoError(session::IoErrorKind::TimedOut, fmt::format("no answer within {}", seconds_text(inactivity_))));
  }
  if (!*answered) co_return std::unexpected(std::move(answered->error()));
  auto response = std::make_shared<http::HttpResponse>(std::move(**answered));
  if (response->status() < 200 || response->status() > 299) {
    co_return std::unexpected(IoError::other(fmt::format("server answered {}", response->status_text())));
  }

  std::string body;
  // Shared with the read operation, which thus owns its buffer and response for as long as it
  // exists.
  auto chunk = std::make_shared<std::vector<std::uint8_t>>(64 * 1024);
  for (;;) {
    std::function<asio::awaitable<IoResult<std::size_t>>()> read_some =
        [response, chunk]() -> asio::awaitable<IoResult<std::size_t>> {
      co_return co_await response->read_some(*chunk);
    };
    auto got = co_await stream::with_timeout(std::move(read_some), inactivity_);
    if (!got) {
      co_return std::unexpected(
          IoError(session::IoErrorKind::TimedOut, fmt::format("no data for {}", seconds_text(inactivity_))));
    }
    if (!*got) co_return std::unexpected(std::move(got->error()));
    if (**got == 0) break;
    // Checked before appending, so the body never grows past the limit; exactly 67108864 bytes
    // still pass.
    if (body.size() + **got > kMaxProviderContent) {
      co_return std::unexpected(IoError(session::IoErrorKind::InvalidData,
                                        fmt::format("response body exceeds {} bytes", kMaxProviderContent)));
    }
    body.append(reinterpret_cast<const char*>(chunk->data()), **got);
  }
  co_return body;
}

IoResult<std::shared_ptr<HttpVehicle>> build_provider_http_client(
    std::string url, const std::string& path, const std::optional<std::filesystem::path>& working_dir,
    stream::ResolverPtr resolver) {
  auto client = http::create_download_client(std::move(resolver));
  if (!client) return std::unexpected(std::move(client.error()));
  // An absolute path replaces working_dir altogether, as the path operator does.
  std::filesystem::path cache = working_dir ? *working_dir / path : std::filesystem::path(path);
  return std::make_shared<HttpVehicle>(std::move(url), std::move(cache), std::move(*client));
}

}  // namespace vexo::engine::provider
