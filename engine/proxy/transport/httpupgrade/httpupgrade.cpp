#include "engine/proxy/transport/httpupgrade/httpupgrade.hpp"

#include <array>

#include "base/encoding/debug_text.hpp"
#include "base/encoding/text.hpp"
#include "base/encoding/utf8.hpp"
#include "engine/proxy/transport/http_fields.hpp"
#include "engine/stream/prefixed_stream.hpp"

namespace vexo::engine::proxy::transport::httpupgrade {

namespace asio = boost::asio;
using session::IoErrorKind;

namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";

IoError invalid_data(std::string message) { return IoError(IoErrorKind::InvalidData, std::move(message)); }
IoError invalid_input(std::string message) {
  return IoError(IoErrorKind::InvalidInput, "httpupgrade: " + std::move(message));
}

bool is_own_header(std::string_view name) {
  return encoding::ascii_iequals(name, "host") || encoding::ascii_iequals(name, "connection") ||
         encoding::ascii_iequals(name, "upgrade");
}

// "HTTP/1.1 101" or "HTTP/1.0 101", as the whole code ("HTTP/1.1 1010" is
// not a 101).
bool is_switching_status(std::string_view line) {
  if (!line.starts_with("HTTP/1.1 101") && !line.starts_with("HTTP/1.0 101")) return false;
  return line.size() == 12 || line[12] == ' ';
}

std::string lower_trimmed(std::string_view text) { return encoding::ascii_lower(encoding::trim_white_space(text)); }

}  // namespace

IoResult<std::string> build_http_upgrade_request(const HttpUpgradeOptions& options) {
  if (!is_http_request_path(options.path)) {
    return std::unexpected(invalid_input("invalid path " + encoding::debug_quoted(options.path)));
  }
  if (!is_http_field_value(options.host)) {
    return std::unexpected(invalid_input("invalid host " + encoding::debug_quoted(options.host)));
  }
  std::string request = "GET " + request_path(options.path) + " HTTP/1.1\r\nHost: " + uri_host(options.host) +
                        "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n";
  for (const auto& [name, value] : options.headers) {
    if (auto checked = check_request_header("httpupgrade", name, value); !checked) {
      return std::unexpected(checked.error());
    }
    if (is_own_header(name)) continue;
    request += name;
    request += ": ";
    request += value;
    request += "\r\n";
  }
  request += "\r\n";
  return request;
}

IoResult<void> check_http_upgrade_response(std::string_view head) {
  if (!encoding::is_valid_utf8(head)) return std::unexpected(invalid_data("httpupgrade: response not utf-8"));
  const std::size_t first_end = head.find("\r\n");
  const std::string_view first = head.substr(0, first_end);
  if (first.empty()) return std::unexpected(invalid_data("httpupgrade: empty response"));
  if (!is_switching_status(first)) {
    return std::unexpected(
        invalid_data("httpupgrade: expected `101 Switching Protocols`, got: " + encoding::escape_control_bytes(first)));
  }
  bool connection = false;
  bool upgrade = false;
  std::size_t at = first_end == std::string_view::npos ? head.size() : first_end + 2;
  while (at < head.size()) {
    std::size_t end = head.find("\r\n", at);
    if (end == std::string_view::npos) end = head.size();
    const std::string_view line = head.substr(at, end - at);
    at = end + 2;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = lower_trimmed(line.substr(0, colon));
    const std::string value = lower_trimmed(line.substr(colon + 1));
    if (name == "connection" && value.find("upgrade") != std::string::npos) connection = true;
    if (name == "upgrade" && value == "websocket") upgrade = true;
  }
  if (!connection || !upgrade) {
    return std::unexpected(invalid_data("httpupgrade: response missing Connection: upgrade or Upgrade: websocket"));
  }
  return {};
}

asio::awaitable<IoResult<std::vector<std::uint8_t>>> read_http_upgrade_response(stream::ProxyStream& stream) {
  std::vector<std::uint8_t> buffer;
  buffer.reserve(512);
  std::array<std::uint8_t, kReadStep> area{};
  std::size_t scan = 0;  // the end cannot start before here
  std::size_t head_size = 0;
  for (;;) {
    const auto* begin = reinterpret_cast<const char*>(buffer.data());
    const std::string_view seen(begin, buffer.size());
    if (const std::size_t end = seen.find(kHeadEnd, scan); end != std::string_view::npos) {
      head_size = end + kHeadEnd.size();
      break;
    }
    scan = buffer.size() >= kHeadEnd.size() - 1 ? buffer.size() - (kHeadEnd.size() - 1) : 0;
    if (buffer.size() > kMaxResponseHead) {
      co_return std::unexpected(invalid_data("httpupgrade: response headers exceed 8 KB"));
    }
    auto got = co_await stream.read_some(area);
    if (!got) co_return std::unexpected(std::move(got.error()));
    if (*got == 0) {
      co_return std::unexpected(
          IoError(IoErrorKind::UnexpectedEof, "httpupgrade: server closed connection during handshake"));
    }
    buffer.insert(buffer.end(), area.begin(), area.begin() + static_cast<std::ptrdiff_t>(*got));
  }
  const std::string_view head(reinterpret_cast<const char*>(buffer.data()), head_size);
  if (auto checked = check_http_upgrade_response(head); !checked) co_return std::unexpected(checked.error());
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(head_size));
  buffer.shrink_to_fit();
  co_return buffer;
}

asio::awaitable<IoResult<std::size_t>> HttpUpgradeStream::read_some(std::span<std::uint8_t> buf) {
  if (at_ < leftover_.size()) co_return stream::hand_out_held(leftover_, at_, buf);
  co_return co_await inner_->read_some(buf);
}

asio::awaitable<IoResult<void>> HttpUpgradeStream::write(std::span<const std::uint8_t> data) {
  co_return co_await inner_->write(data);
}

asio::awaitable<IoResult<void>> HttpUpgradeStream::flush() { co_return co_await inner_->flush(); }

asio::awaitable<IoResult<void>> HttpUpgradeStream::shutdown() { co_return co_await inner_->shutdown(); }

asio::awaitable<IoResult<std::size_t>> HttpUpgradeStream::write_vectored(std::span<const stream::ConstBytes> slices) {
  co_return co_await inner_->write_vectored(slices);
}

std::size_t HttpUpgradeStream::buffered_bytes() const {
  if (at_ < leftover_.size()) return leftover_.size() - at_;
  return inner_->buffered_bytes();
}

asio::awaitable<IoResult<ProxyStreamPtr>> httpupgrade_connect(HttpUpgradeOptions options, ProxyStreamPtr inner) {
  auto request = build_http_upgrade_request(options);
  if (!request) co_return std::unexpected(std::move(request.error()));
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(request->data()), request->size());
  auto wrote = co_await inner->write(bytes);
  if (wrote) wrote = co_await inner->flush();
  if (!wrote) co_return std::unexpected(std::move(wrote.error()));
  auto leftover = co_await read_http_upgrade_response(*inner);
  if (!leftover) co_return std::unexpected(std::move(leftover.error()));
  if (leftover->empty()) co_return inner;
  ProxyStreamPtr upgraded = std::make_unique<HttpUpgradeStream>(std::move(inner), std::move(*leftover));
  co_return upgraded;
}

asio::awaitable<IoResult<ProxyStreamPtr>> HttpUpgradeTransport::proxy_stream(ProxyStreamPtr inner) const {
  auto connect = httpupgrade_connect(options_, std::move(inner));
  co_return co_await std::move(connect);
}

StreamTransportPtr make_http_upgrade_transport(HttpUpgradeOptions options) {
  return std::make_shared<HttpUpgradeTransport>(std::move(options));
}

}  // namespace vexo::engine::proxy::transport::httpupgrade
