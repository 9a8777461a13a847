// libFuzzer target: the readers of the imported documents over arbitrary
// bytes, each input read as a Happ routing profile, a legacy vmess payload
// and a subscription header document. Besides crashes it checks that every
// refusal says something.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/records/imported_docs.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

template <class R>
void check_result(const R& r) {
  if (!r) check(!r.error().empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vexo::core::records;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check_result(decode_happ_json(text));
  check_result(decode_legacy_vmess(text));
  auto header = decode_header_doc(text);
  check_result(header);
  return 0;
}
