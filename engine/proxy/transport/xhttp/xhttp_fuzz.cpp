// The XHTTP layer over arbitrary input. The first byte picks what is fed:
//   0: "x-padding-bytes" texts; a range read must be ordered and read back
//      the same from its "low-high" form.
//   1: "extra" texts; XMUX ranges read must be ordered, and never all zero
//      (that is the defaults).
//   2: padding texts of a range, an upload count and random draws from the
//      input; the length must stay within the half of the range the count
//      selects, in letters and digits only.
//   3: kept for the response side of the layer.

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/proxy/transport/xhttp/xhttp_opts.hpp"
#include "engine/testing/fuzz_support.hpp"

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
    // case 3: the response side, added with the layer
    default:
      break;
  }
  return 0;
}
