// libFuzzer target: the geosite category reader. The first byte chooses the
// category name's length; the rest is the file. A category found carries
// the name asked for (ASCII case aside) and stays within every limit; a
// failure is always the invalid-data "does not parse".

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/encoding/text.hpp"
#include "core/geoip_dat/geoip_dat.hpp"
#include "engine/testing/fuzz_support.hpp"

namespace {

using vexo::engine::fuzz_support::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace gd = vexo::core::geoip_dat;
  if (size == 0) return 0;
  const std::size_t name_len = std::min<std::size_t>(data[0] % 8, size - 1);
  const std::string name(reinterpret_cast<const char*>(data + 1), name_len);
  auto got = gd::load_geosite_category({data + 1 + name_len, size - 1 - name_len}, name);
  if (!got) {
    check(got.error().kind == vexo::core::records::IoErrorKind::InvalidData &&
          got.error().text == gd::kGeositeDoesNotParse);
    return 0;
  }
  if (!*got) return 0;
  check(vexo::encoding::ascii_iequals((*got)->name, name));
  check((*got)->domains.size() <= gd::kMaxCategoryDomains);
  for (const gd::GeositeDomain& d : (*got)->domains) {
    check(d.type <= 3 && d.attributes.size() <= gd::kMaxDomainAttributes);
  }
  return 0;
}
