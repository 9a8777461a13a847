// libFuzzer target: the HTTP inbound's message handling over hostile bytes.
// The first byte picks the part: the head parsers on a buffer, or a client
// (requests) or origin (responses) stream read message by message through
// the buffered reader, with each body relayed as framed. Besides crashes it
// checks that a parsed request head written out again parses the same, that
// a relayed body of known length is exactly that long, and that a body sent
// on chunked is valid chunking that relays again unchanged.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/proxy/http/http_message.hpp"
#include "engine/testing/fuzz_support.hpp"

namespace {

namespace asio = boost::asio;
using namespace vexo::engine::proxy::http;
using namespace vexo::engine::fuzz_support;

std::string_view as_text(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

std::string write_request_head(const RequestHead& head) {
  std::string out = head.method + " " + head.target + " " + head.version;
  for (const auto& h : head.headers) out += "\r\n" + h.name + ": " + h.value;
  return out;
}

void heads(const Bytes& bytes) {
  const auto text = as_text(bytes);
  if (auto request = parse_request_head(text)) {
    (void)request_body_framing(*request);
    (void)header_has_token(request->headers, "connection", "close");
    auto again = parse_request_head(write_request_head(*request));
    check(again.has_value());
    check(again->method == request->method && again->target == request->target && again->version == request->version &&
          again->headers == request->headers);
  }
  if (auto response = parse_response_head(text)) {
    (void)response_body_framing(*response, "GET");
    (void)response_body_framing(*response, "HEAD");
    (void)find_header(response->headers, "content-length");
  }
}

// Relays one body of `framing` from `reader` into a sink and answers what
// the sink received; none when the relay failed.
asio::awaitable<std::optional<Bytes>> relay_to_sink(asio::io_context& io, BufferedReader& reader, BodyFraming framing,
                                                    BodyOut out) {
  auto answers = std::make_shared<Answers>();
  auto sink = scripted_stream(io, {}, {}, answers);
  auto relayed = co_await relay_body(reader, *sink, framing, out);
  sink.reset();
  Bytes got = co_await all_answers(answers);
  if (!relayed) co_return std::nullopt;
  co_return got;
}

// A chunked body as it went out is valid chunking of its own, ends where
// the framing says, and goes out again unchanged.
asio::awaitable<void> check_own_chunking(asio::io_context& io, Bytes framed) {
  auto in = scripted_stream(io, framed);
  BufferedReader reader(*in);
  auto again = co_await relay_to_sink(io, reader, BodyFraming{BodyKind::Chunked, 0}, BodyOut::Same);
  check(again.has_value() && *again == framed);
  auto more = co_await reader.wait_for_data();
  check(more.has_value() && !*more);
}

asio::awaitable<void> messages(asio::io_context& io, bool requests, std::uint8_t flags, Bytes cuts, Bytes script) {
  auto client = scripted_stream(io, std::move(script), std::move(cuts));
  BufferedReader reader(*client);
  // A small head limit reaches the refusal without a large input.
  const std::size_t limit = (flags & 0x10) ? 64 + (flags >> 5) * 32 : kMaxHeadBytes;
  const auto out = static_cast<BodyOut>((flags >> 2) % 3);
  for (int i = 0; i < 8; ++i) {
    auto head_text = co_await reader.read_head(limit);
    if (!head_text || !*head_text) co_return;
    IoResult<BodyFraming> framing;
    if (requests) {
      auto head = parse_request_head(**head_text);
      if (!head) co_return;
      framing = request_body_framing(*head);
    } else {
      auto head = parse_response_head(**head_text);
      if (!head) co_return;
      framing = response_body_framing(*head, (flags & 1) ? "HEAD" : "GET");
    }
    if (!framing) co_return;
    (void)reader.buffered_bytes();
    auto body = co_await relay_to_sink(io, reader, *framing, out);
    if (!body) co_return;
    if (framing->kind == BodyKind::Length) check(body->size() == framing->length);
    const bool goes_chunked = (framing->kind == BodyKind::Chunked && out != BodyOut::Raw) ||
                              (framing->kind == BodyKind::UntilClose && out == BodyOut::Chunked);
    if (goes_chunked) co_await check_own_chunking(io, std::move(*body));
    if (framing->kind == BodyKind::UntilClose) co_return;
  }
  (void)reader.take_buffered();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const std::uint8_t mode = input.byte();
  if (mode % 3 == 0) {
    heads(input.rest());
    return 0;
  }
  const std::uint8_t flags = input.byte();
  Bytes cuts = input.take(2);
  asio::io_context io;
  run(io, messages(io, mode % 3 == 1, flags, std::move(cuts), input.rest()));
  return 0;
}
