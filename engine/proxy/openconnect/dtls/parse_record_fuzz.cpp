// libFuzzer target: the record walk over an arbitrary datagram. Besides
// crashes it checks that the records it gives tile the datagram from its
// start, that each written back gives the same bytes, and that a bad record
// empties the rest.

#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

#include "engine/proxy/openconnect/dtls/record.hpp"
#include "engine/testing/fuzz_support.hpp"

namespace {
using namespace vexo::engine::proxy::openconnect::dtls;
using vexo::engine::fuzz_support::check;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> datagram(data, data + size);
  DatagramCursor cursor{datagram};
  std::vector<std::uint8_t> rewritten;
  for (;;) {
    const std::size_t before = cursor.rest.size();
    auto parsed = parse_record(cursor);
    if (std::holds_alternative<RecordsEnd>(parsed)) {
      check(before == 0);
      break;
    }
    if (std::holds_alternative<BadRecord>(parsed)) {
      check(cursor.rest.empty());
      break;
    }
    const auto& record = std::get<DtlsRecord>(parsed);
    check(record.body.size() == record.header.length);
    check(before - cursor.rest.size() == kRecordHeaderSize + record.body.size());
    check(write_record(record.header, record.body, rewritten).has_value());
  }
  check(rewritten.size() <= datagram.size());
  check(std::equal(rewritten.begin(), rewritten.end(), datagram.begin()));
  return 0;
}
