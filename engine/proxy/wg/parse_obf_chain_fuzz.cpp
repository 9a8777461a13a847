// libFuzzer target: the I-chain template parser. Any text either parses or
// is refused with a text; a parsed chain fits one UDP datagram, makes a
// datagram of exactly its announced size, and written back as a template of
// its items alone parses to the same items.

#include <cstddef>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "base/encoding/hex.hpp"
#include "engine/proxy/wg/obf_chain.hpp"
#include "engine/testing/fuzz_support.hpp"

namespace {

using namespace vexo::engine::proxy::wg;
using vexo::engine::fuzz_support::check;

std::string template_of(const ObfChain& chain) {
  using Kind = ObfChainItem::Kind;
  std::string out;
  for (const auto& item : chain.items) {
    switch (item.kind) {
      case Kind::Bytes:
        out += "<b 0x" + vexo::encoding::hex_encode(item.bytes) + ">";
        break;
      case Kind::Random:
        out += fmt::format("<r {}>", item.length);
        break;
      case Kind::RandomChars:
        out += fmt::format("<rc {}>", item.length);
        break;
      case Kind::RandomDigits:
        out += fmt::format("<rd {}>", item.length);
        break;
      case Kind::Zeros:
        out += fmt::format("<dz {}>", item.length);
        break;
      case Kind::Timestamp:
        out += "<t>";
        break;
      case Kind::Data:
        out += "<d>";
        break;
      case Kind::DataBase64:
        out += "<ds>";
        break;
    }
  }
  return out.empty() ? "no tags" : out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto chain = parse_obf_chain(text);
  if (!chain) {
    check(!chain.error().text().empty());
    return 0;
  }
  if (!*chain) return 0;
  const ObfChain& c = **chain;
  check(c.text == text);
  check(c.packet_size() <= kMaxUdpPayload);
  check(c.packet().size() == c.packet_size());
  auto again = parse_obf_chain(template_of(c));
  check(again && *again && (*again)->items == c.items);
  return 0;
}
