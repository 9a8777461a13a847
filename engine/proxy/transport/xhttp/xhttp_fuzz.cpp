// The XHTTP layer over arbitrary input. The first byte picks what is fed:
//   0: "x-padding-bytes" texts; a range read must be ordered and read back
//      the same from its "low-high" form.
//   1: "extra" texts; XMUX ranges read must be ordered, and never all zero
//      (that is the defaults).
//   2: padding texts of a range, an upload count and random draws from the
//      input; the length must stay within the half of the range the count
//      selects, in letters and digits only.
//   3: the response side: arbitrary server bytes into the HTTP/2 client
//      with the XHTTP readers attached (the next byte even: stream-one,
//      odd: packet-up), then the cut sizes of the peer's writes, then the
//      server's bytes, played after the client's preface and request. Every
//      run must end (the peer ends its sending) and never read more than
//      the server sent.

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/proxy/transport/xhttp/xhttp_opts.hpp"
#include "engine/proxy/transport/xhttp/xhttp_transport.hpp"
#include "engine/testing/fuzz_support.hpp"

namespace asio = boost::asio;
namespace fuzz = vexo::engine::fuzz_support;
namespace xhttp = vexo::engine::proxy::transport::xhttp;
using vexo::engine::fuzz_support::Bytes;
using vexo::engine::fuzz_support::check;
using vexo::engine::fuzz_support::FuzzInput;

namespace {

std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::uint32_t u32(FuzzInput& in) {
  const std::uint32_t hi = in.u16();
  return hi << 16 | in.u16();
}

// 64-bit draws made of the input's bytes, cycled; 0 without any.
xhttp::RandomSource input_random(Bytes bytes) {
  auto state = std::make_shared<std::pair<Bytes, std::size_t>>(std::move(bytes), 0);
  return [state] {
    auto& [pool, at] = *state;
    std::uint64_t v = 0;
    if (pool.empty()) return v;
    for (int i = 0; i < 8; ++i) v = v << 8 | pool[at++ % pool.size()];
    return v;
  };
}

void padding_bytes(FuzzInput& in) {
  const auto range = xhttp::parse_x_padding_bytes(text_of(in.rest()));
  if (!range) return;
  check(range->low <= range->high);
  check(xhttp::parse_x_padding_bytes(fmt::format("{}-{}", range->low, range->high)) == range);
}

void xmux(FuzzInput& in) {
  const auto x = xhttp::xhttp_xmux_limits(text_of(in.rest()));
  if (!x) return;
  const xhttp::UintRange* ranges[] = {&x->max_concurrency, &x->max_connections, &x->c_max_reuse_times,
                                      &x->h_max_request_times, &x->h_max_reusable_secs};
  bool any = x->h_keep_alive_period != 0;
  for (const auto* r : ranges) {
    check(r->from <= r->to);
    any = any || r->to != 0;
  }
  check(any);
}

void padding(FuzzInput& in) {
  const std::uint32_t a = u32(in);
  const std::uint32_t b = u32(in);
  const xhttp::PaddingRange range{std::min(a, b), std::max(a, b)};
  // Up to about twice the switch, so that both halves are reached.
  const std::uint64_t sent = std::uint64_t{in.u16()} * 32;
  const std::string text = xhttp::xhttp_padding(range, sent, input_random(in.rest()));
  if (range.high == 0) {
    check(text.empty());
    return;
  }
  const std::uint32_t high = std::min(range.high, xhttp::kMaxPadding);
  const std::uint32_t low = std::min(range.low, high);
  const std::uint32_t mid = low + (high - low) / 2;
  const bool early = sent < xhttp::kPaddingHalfSwitch;
  check(text.size() >= (early ? mid : low) && text.size() <= (early ? high : mid));
  for (const char c : text) check((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'));
}

asio::awaitable<void> exercise(vexo::engine::stream::ProxyStreamPtr near, bool packet_up, std::size_t script_size) {
  xhttp::XhttpOptions options;
  options.mode = packet_up ? xhttp::XhttpMode::PacketUp : xhttp::XhttpMode::StreamOne;
  options.random = input_random(Bytes{7, 1, 3});
  // A POST the script never answers ends the uploader quickly.
  options.timing.post_answer_limit = std::chrono::milliseconds(20);
  auto opening = packet_up ? xhttp::xhttp_packet_up(options, std::move(near))
                           : xhttp::xhttp_stream_one(options, std::move(near));
  auto made = co_await std::move(opening);
  if (!made) co_return;
  auto& s = **made;
  const std::uint8_t hello[] = {'h', 'i'};
  (void)co_await s.write(hello);
  std::uint8_t buf[512];
  std::size_t total = 0;
  for (;;) {
    auto got = co_await s.read_some(buf);
    if (!got || *got == 0) break;
    total += *got;
    check(total <= script_size);
  }
  (void)co_await s.shutdown();
}

void response_side(FuzzInput& in) {
  const bool packet_up = (in.byte() & 1) != 0;
  Bytes cuts = in.field();
  Bytes script = in.rest();
  const std::size_t script_size = script.size();
  asio::io_context io;
  auto near = fuzz::scripted_reply_stream(io, std::move(script), std::move(cuts), 2);
  fuzz::run(io, exercise(std::move(near), packet_up, script_size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  switch (in.byte() % 4) {
    case 0:
      padding_bytes(in);
      break;
    case 1:
      xmux(in);
      break;
    case 2:
      padding(in);
      break;
    default:
      response_side(in);
      break;
  }
  return 0;
}
