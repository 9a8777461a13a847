// libFuzzer target: the answer head and body reader over arbitrary bytes
// in pieces the input chooses, with the sign-in limits (head and body) and
// the tunnel's (head only). Whatever it reads stays within the limits.

#include <cstddef>
#include <cstdint>

#include "engine/proxy/openconnect/http.hpp"
#include "engine/testing/fuzz_support.hpp"

using namespace vexo::engine::proxy::openconnect;
using vexo::engine::fuzz_support::check;
using vexo::engine::fuzz_support::FuzzInput;

namespace {

void read_one(const std::uint8_t* data, std::size_t size, bool with_body) {
  FuzzInput input(data, size);
  const AnswerLimits limits = with_body ? kSignInLimits : kZaviraLimits;
  AnswerReader reader(limits, with_body);
  for (;;) {
    const auto state = reader.poll();
    if (state == AnswerReader::State::Failed) {
      check(!reader.error().message().empty());
      return;
    }
    if (state == AnswerReader::State::Done || state == AnswerReader::State::Head) {
      check(state == (with_body ? AnswerReader::State::Done : AnswerReader::State::Head));
      const auto& head = reader.head();
      check(head.headers.size() <= limits.headers && head.head_length <= limits.head_size);
      check(head.status < 100 || head.status > 199 || head.status == 101);
      if (with_body) check(reader.take_answer().body.size() <= kMaxBody);
      return;
    }
    if (input.empty()) {
      reader.feed_end();
      continue;
    }
    const std::size_t piece = 1 + input.byte() % 64;
    const auto bytes = input.take(piece);
    if (!bytes.empty()) reader.feed(bytes);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  read_one(data, size, true);
  read_one(data, size, false);
  return 0;
}
