// libFuzzer target: salamander's receive path on what the network hands
// it. The first byte's bit 0 picks the mode:
//  0: raw — messages of the input's bytes with the input's length and
//     stride (a length above the buffer included) go through the unmasking
//     of single and coalesced datagrams; nothing may be read or written
//     outside a slot's buffer, and what is delivered fits its buffer.
//  1: sealed — the input's datagrams are masked as a sender would and
//     coalesced at a stride; the unmasked run must be their bytes back to
//     back.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/proxy/hysteria2/obfs/salamander.hpp"
#include "engine/testing/fuzz_support.hpp"

namespace {

using namespace vexo::engine::proxy::hysteria2::obfs;
using vexo::engine::fuzz_support::Bytes;
using vexo::engine::fuzz_support::check;
using vexo::engine::fuzz_support::FuzzInput;
namespace quic = vexo::engine::quic;

constexpr char kPassword[] = "fuzz-password";

void raw(FuzzInput& in) {
  const std::size_t count = 1 + in.byte() % 4;
  std::vector<Bytes> buffers;
  std::vector<quic::RecvSlot> slots(count);
  std::vector<std::size_t> lens;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t buf_len = in.u16() % 4096;
    auto bytes = in.take(buf_len);
    bytes.resize(buf_len);
    buffers.push_back(std::move(bytes));
  }
  for (std::size_t i = 0; i < count; ++i) {
    slots[i].buf = buffers[i];
    slots[i].len = in.u16() % 4200;
    slots[i].stride = in.u16() % 4200;
  }
  const std::size_t delivered = salamander_open(kPassword, slots);
  check(delivered <= count);
  for (std::size_t i = 0; i < delivered; ++i) {
    check(slots[i].len <= slots[i].buf.size());
    check(slots[i].len > 0);
  }
}

void sealed(FuzzInput& in) {
  const std::size_t stride = 9 + in.u16() % 2000;
  Bytes run;
  Bytes want;
  while (!in.empty()) {
    // Every datagram but the last fills its stride; the last may be shorter.
    std::size_t n = stride - kSalamanderSaltSize;
    const std::uint8_t shape = in.byte();
    if (shape & 1) n = 1 + in.u16() % n;
    const auto payload = in.take(n);
    if (payload.empty()) break;
    SalamanderSalt salt{};
    for (auto& b : salt) b = in.byte();
    const auto key = salamander_key(kPassword, salt);
    run.insert(run.end(), salt.begin(), salt.end());
    for (std::size_t i = 0; i < payload.size(); ++i) run.push_back(payload[i] ^ key[i % kSalamanderKeySize]);
    want.insert(want.end(), payload.begin(), payload.end());
    if (payload.size() + kSalamanderSaltSize < stride) break;
  }
  if (run.empty()) return;
  Bytes buf = run;
  quic::RecvSlot slot;
  slot.buf = buf;
  slot.len = run.size();
  slot.stride = stride;
  check(salamander_open(kPassword, std::span(&slot, 1)) == 1);
  check(slot.len == want.size());
  check(std::memcmp(buf.data(), want.data(), want.size()) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  if (in.byte() & 1) sealed(in);
  else raw(in);
  return 0;
}
