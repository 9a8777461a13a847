// libFuzzer target: the HTTP upgrade layer over hostile bytes. The first
// byte picks the part: the response reader fed a server's bytes in pieces
// the input chooses, or the request built from texts of the input. Besides
// crashes and hangs it checks that the reader stops where its cap says,
// that it hands out exactly the bytes after the header block that it read,
// that its verdict is the one the header block alone gets, and that a built
// request is well-formed lines, whatever the configured texts hold.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/proxy/transport/httpupgrade/httpupgrade.hpp"
#include "engine/testing/fuzz_support.hpp"

namespace {

namespace asio = boost::asio;
using namespace vexo::engine::proxy::transport::httpupgrade;
using namespace vexo::engine::fuzz_support;

std::string_view as_text(const Bytes& bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

asio::awaitable<void> response(asio::io_context& io, Bytes cuts, Bytes script) {
  auto stream = scripted_stream(io, script, std::move(cuts));
  auto read = co_await read_http_upgrade_response(*stream);
  const std::string_view text = as_text(script);
  const std::size_t end = text.find("\r\n\r\n");
  if (read) {
    check(end != std::string_view::npos && end + 4 <= kMaxResponseHead + kReadStep);
    const std::string_view head = text.substr(0, end + 4);
    check(check_http_upgrade_response(head).has_value());
    // What came after the head in the last read, and no more.
    const std::string_view rest = text.substr(end + 4);
    check(read->size() < kReadStep && rest.starts_with(as_text(*read)));
    co_return;
  }
  const auto& message = read.error().message();
  if (message == "httpupgrade: response headers exceed 8 KB") {
    check(end == std::string_view::npos || end + 4 > kMaxResponseHead + 1);
  } else if (message == "httpupgrade: server closed connection during handshake") {
    check(end == std::string_view::npos && script.size() <= kMaxResponseHead + kReadStep);
  } else {
    check(end != std::string_view::npos);
    auto verdict = check_http_upgrade_response(text.substr(0, end + 4));
    check(!verdict && verdict.error() == read.error());
  }
}

std::string take_text(FuzzInput& input) {
  const Bytes bytes = input.field();
  return std::string(as_text(bytes));
}

void request(FuzzInput& input) {
  HttpUpgradeOptions options;
  options.path = take_text(input);
  options.host = take_text(input);
  const std::size_t count = input.byte() % 4;
  for (std::size_t i = 0; i < count; ++i) {
    std::string name = take_text(input);
    options.headers[name] = take_text(input);
  }
  auto built = build_http_upgrade_request(options);
  if (!built) return;
  const std::string_view text = *built;
  check(text.starts_with("GET /") && text.ends_with("\r\n\r\n"));
  // Every CR starts a line end, every LF ends one: no text made a line of
  // its own.
  std::size_t lines = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') check(i + 1 < text.size() && text[i + 1] == '\n');
    if (text[i] == '\n') {
      check(i > 0 && text[i - 1] == '\r');
      ++lines;
    }
  }
  check(lines <= 5 + options.headers.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  if (input.byte() % 2 == 0) {
    Bytes cuts = input.field();
    Bytes script = input.rest();
    asio::io_context io;
    run(io, response(io, std::move(cuts), std::move(script)));
  } else {
    request(input);
  }
  return 0;
}
