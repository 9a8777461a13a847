// libFuzzer target: every share-link reader through the one entry. Besides
// crashes it checks what callers rely on: a refusal is ProtocolUrlParse,
// and an accepted link's configuration reads back to a proxy named "PROXY".

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/zavira_url_parser/common/link_common.hpp"
#include "core/zavira_url_parser/share_link.hpp"
#include "engine/testing/fuzz_support.hpp"

namespace {

using namespace vexo::core;
using vexo::engine::fuzz_support::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view link(reinterpret_cast<const char*>(data), size);
  auto config = zavira_url_parser::parse_share_link(link);
  if (!config) {
    check(config.error().kind() == records::WgErrorKind::ProtocolUrlParse);
    return 0;
  }
  auto proxy = zavira_url_parser::proxy_mapping_of_config(*config);
  check(proxy.has_value());
  check(zavira_url_parser::mapping_text(*proxy, "name") == "PROXY");
  return 0;
}
