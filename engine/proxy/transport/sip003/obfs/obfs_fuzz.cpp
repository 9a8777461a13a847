// libFuzzer target: the simple-obfs readers over hostile server bytes, fed
// in pieces the input chooses. The first byte picks the mode. Besides
// crashes and hangs it checks each reader against a plain reading of the
// whole input: the HTTP mode hands out exactly what follows the first
// header end within 8 KB, the TLS mode exactly the records' payloads, and
// the TLS mode ends cleanly only when the input ends between two records.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/proxy/transport/sip003/obfs/obfs.hpp"
#include "engine/testing/fuzz_support.hpp"
#include "engine/testing/stream_checks.hpp"

namespace {

namespace asio = boost::asio;
using namespace vexo::engine::proxy::transport::sip003::obfs;
using namespace vexo::engine::fuzz_support;
using vexo::engine::session::IoErrorKind;

asio::awaitable<void> http(asio::io_context& io, Bytes cuts, std::size_t step, Bytes script) {
  ObfsHttpStream stream(scripted_stream(io, script, std::move(cuts)), "example.com", 80);
  const auto reading = co_await vexo::engine::test_support::read_until_end(stream, step);
  const std::string_view text(reinterpret_cast<const char*>(script.data()), script.size());
  const std::size_t end = text.find("\r\n\r\n");
  if (end != std::string_view::npos && end + 4 <= kMaxResponseHead) {
    check(!reading.error);
    check(reading.bytes == Bytes(script.begin() + static_cast<std::ptrdiff_t>(end + 4), script.end()));
  } else {
    check(reading.error && reading.bytes.empty());
    check(reading.error->kind() == (end == std::string_view::npos && script.size() < kMaxResponseHead
                                        ? IoErrorKind::UnexpectedEof
                                        : IoErrorKind::InvalidData));
  }
}

asio::awaitable<void> tls(asio::io_context& io, Bytes cuts, std::size_t step, Bytes script) {
  ObfsTlsStream stream(scripted_stream(io, script, std::move(cuts)), "example.com");
  const auto reading = co_await vexo::engine::test_support::read_until_end(stream, step);
  // The plain reading: the flight, the first length, then records.
  Bytes payloads;
  bool clean = false;
  std::size_t at = kServerFlight;
  std::size_t header = 2;
  while (at + header <= script.size()) {
    const std::size_t length = static_cast<std::size_t>(script[at + header - 2]) << 8 | script[at + header - 1];
    at += header;
    if (at + length > script.size()) break;
    payloads.insert(payloads.end(), script.begin() + static_cast<std::ptrdiff_t>(at),
                    script.begin() + static_cast<std::ptrdiff_t>(at + length));
    at += length;
    header = 5;
    if (at == script.size()) clean = true;
  }
  if (clean) {
    check(!reading.error && reading.bytes == payloads);
  } else {
    check(reading.error && reading.error->kind() == IoErrorKind::UnexpectedEof);
    // What came before the cut record, and part of that record.
    check(reading.bytes.size() >= payloads.size() &&
          std::equal(payloads.begin(), payloads.end(), reading.bytes.begin()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const std::uint8_t pick = input.byte();
  Bytes cuts = input.field();
  const std::size_t step = input.u16();
  Bytes script = input.rest();
  asio::io_context io;
  if (pick % 2 == 0) {
    run(io, http(io, std::move(cuts), step, std::move(script)));
  } else {
    run(io, tls(io, std::move(cuts), step, std::move(script)));
  }
  return 0;
}
