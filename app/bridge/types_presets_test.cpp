// The preset values' layouts, text forms and how a short or hostile reply
// fails.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/bridge/reply.hpp"
#include "app/bridge/testing/bridge_test_support.hpp"
#include "app/bridge/types_presets.hpp"

namespace vexo::app::bridge {
namespace {

using testing::decode;
using testing::encode;
using testing::hex;

// The value that kSmallPresetBytes spells out. Fields left unset here show up there as empty
// texts, empty lists or 00 flags, so a change to either one needs the same change in the other.
Preset small_preset() {
  Preset p;
  p.id = "p";
  p.last_updated = 5;
  p.default_action = "direct";
  p.resolve_unmatched = true;
  p.rules = {{"a", "block"}};
  p.dns_hosts = {{"h", "1"}};
  p.ai_via_comss = true;
  p.subscription_id = "s";
  return p;
}

// Fields in wire order: absent optionals are one 00, lists an i32 count.
const char* const kSmallPresetBytes =
    "01 00 00 00 70  00 00 00 00  00  01 05 00 00 00 00 00 00 00  00  00"
    "  06 00 00 00 64 69 72 65 63 74  00 00 00 00  00 00 00 00  00  01"
    "  01 00 00 00 01 00 00 00 61 05 00 00 00 62 6c 6f 63 6b"
    "  01 00 00 00 01 00 00 00 68 01 00 00 00 31"
    "  00 00 00 00  00 00 00 00  00  01  01 01 00 00 00 73";

TEST(PresetTypes, ByteLayouts) {
  const Preset p = small_preset();
  // Both directions are held against fixed bytes, not against each other, so the same mistake in
  // encoder and decoder cannot cancel out.
  EXPECT_EQ(encode(p), hex(kSmallPresetBytes));
  EXPECT_EQ(decode<Preset>(hex(kSmallPresetBytes)), p);

  Preset catalogued;
  catalogued.catalog_id = "c";
  catalogued.catalog_version = 0xffffffffu;
  // The slice below starts at 10 because two empty texts take 4 bytes each and two absent
  // optionals 1 each. Its 11 bytes are 6 for "c" (flag, length, letter) and 5 for the version
  // (flag, four ff).
  const Bytes cat = encode(catalogued);
  // id, description, source_url, last_updated, then catalog_id and version.
  EXPECT_EQ(Bytes(cat.begin() + 10, cat.begin() + 21), hex("01 01 00 00 00 63 01 ff ff ff ff"));
  EXPECT_EQ(decode<Preset>(cat), catalogued);

  PresetSummary s;
  s.id = "p";
  // Four different counts, so two swapped fields would change the bytes; each takes eight bytes,
  // low byte first.
  s.block_rules = 1;
  s.direct_rules = 2;
  s.proxy_rules = 3;
  s.dns_hosts = 4;
  s.catalog_id = "c";
  const char* const summary =
      "01 00 00 00 70  00 00 00 00  00  01 00 00 00 00 00 00 00  02 00 00 00 00 00 00 00"
      "  03 00 00 00 00 00 00 00  04 00 00 00 00 00 00 00  00  01 01 00 00 00 63  00";
  EXPECT_EQ(encode(s), hex(summary));
  EXPECT_EQ(decode<PresetSummary>(hex(summary)), s);
  // List elements follow the count back to back, with no separator or padding.
  EXPECT_EQ(decode<std::vector<PresetSummary>>(hex(std::string("02 00 00 00 ") + summary + summary)),
            (std::vector<PresetSummary>{s, s}));
  EXPECT_TRUE(decode<std::vector<PresetSummary>>(hex("00 00 00 00")).empty());

  const HappImportResult h{"Home", {"RouteOrder: x"}};
  const char* const happ = "04 00 00 00 48 6f 6d 65  01 00 00 00 0d 00 00 00 52 6f 75 74 65 4f 72 64 65 72 3a 20 78";
  EXPECT_EQ(encode(h), hex(happ));
  EXPECT_EQ(decode<HappImportResult>(hex(happ)), h);
}

TEST(PresetTypes, TextFormsNameTheFieldsAsTheApiDoes) {
  EXPECT_EQ(to_text(PresetRule{"a", "block"}), "PresetRule(entry: a, action: block)");
  EXPECT_EQ(to_text(PresetHostEntry{"h", "1"}), "PresetHostEntry(host: h, ip: 1)");
  const std::string preset = to_text(small_preset());
  // The C++ member is default_action, but the text form must carry the API's name, "default".
  EXPECT_NE(preset.find("default: direct"), std::string::npos) << preset;
  EXPECT_TRUE(preset.starts_with("Preset(id: p, ")) << preset;
  EXPECT_EQ(to_text(HappImportResult{"H", {}}), "HappImportResult(preset_id: H, notes: [])");
}

TEST(PresetTypes, EqualValuesHashEqual) {
  EXPECT_EQ(std::hash<Preset>{}(small_preset()), std::hash<Preset>{}(small_preset()));
  Preset other = small_preset();
  // Only a nested field changes, so the comparison has to reach into the rules list.
  other.rules[0].action = "proxy";
  EXPECT_NE(other, small_preset());
}

TEST(PresetTypes, AShortOrHostileReplyIsRefused) {
  const Bytes full = hex(kSmallPresetBytes);
  // The cuts leave nothing, the id's length without its letter, part of the rules count (44 of 89
  // bytes), and all but the last letter of subscription_id.
  for (std::size_t cut : {std::size_t{0}, std::size_t{4}, full.size() / 2, full.size() - 1}) {
    EXPECT_ANY_THROW(decode<Preset>(Bytes(full.begin(), full.begin() + cut))) << cut;
  }
  // A count far beyond the bytes fails; a negative one reads as no element.
  EXPECT_ANY_THROW(decode<std::vector<PresetSummary>>(hex("ff ff ff 7f 00")));
  // An empty preset_id, then fe ff ff ff, which is -2 as a count.
  EXPECT_EQ(decode<HappImportResult>(hex("00 00 00 00 fe ff ff ff")), (HappImportResult{"", {}}));
}

}  // namespace
}  // namespace vexo::app::bridge
