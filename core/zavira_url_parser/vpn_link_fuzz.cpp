// libFuzzer target: vpn:// links. Input that begins with "vpn://" is read
// as the link itself; any other input is the decoded payload, wrapped in
// base64 here, so that the fuzzer works on the length field and the zlib
// stream directly. Besides crashes it checks that a carried text is UTF-8
// and a refusal keeps its prefix; the proxy and name readers run on every
// link.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "base/encoding/base64.hpp"
#include "base/encoding/utf8.hpp"
#include "core/zavira_url_parser/vpn_link.hpp"
#include "engine/testing/fuzz_support.hpp"

namespace {

using namespace vexo::core::zavira_url_parser;
using vexo::engine::fuzz_support::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const std::string link = raw.starts_with("vpn://")
                               ? std::string(raw)
                               : "vpn://" + vexo::encoding::base64_encode(std::span<const std::uint8_t>(data, size));
  auto text = parse_vpn_link(link);
  if (text) {
    check(vexo::encoding::is_valid_utf8(*text));
  } else {
    check(text.error().text().starts_with("vpn: "));
  }
  (void)parse_config_text(link);
  (void)vpn_link_name(link);
  return 0;
}
